import { expect, test } from "vitest";
import { cdLine, injectVaultReferences } from "./postConnect";

test.each([
  ["~", 'cd -- "$HOME"'],
  ["~/my projects/it's", `cd -- "$HOME"/'my projects/it'\\''s'`],
  ["/srv/app", "cd -- '/srv/app'"],
  ["/srv/a\nb", null],
])("cdLine %j", (folder, line) => {
  expect(cdLine(folder)).toBe(line);
});

test("vault references resolve once each, are staged, and are never typed", async () => {
  const resolved: string[] = [];
  let stagedText = "";
  const lines = await injectVaultReferences(
    ["export A=${vault:TOKEN}", "login ${vault:TOKEN} ${vault:_pw2}", "plain"],
    async (name) => {
      resolved.push(name);
      return name === "TOKEN" ? "s3cr'et" : "pw";
    },
    async (text) => {
      stagedText = text;
      return "/tmp/.pelko-vault-x/env";
    },
  );
  expect(resolved).toEqual(["TOKEN", "_pw2"]);
  expect(stagedText).toBe("export PELKO_VAULT_TOKEN='s3cr'\\''et'\nexport PELKO_VAULT__pw2='pw'\n");
  expect(lines).toEqual([
    ". '/tmp/.pelko-vault-x/env' && rm -f -- '/tmp/.pelko-vault-x/env'",
    'export A="$PELKO_VAULT_TOKEN"',
    'login "$PELKO_VAULT_TOKEN" "$PELKO_VAULT__pw2"',
    "plain",
  ]);
  expect(lines.join("\n")).not.toContain("s3cr");
  expect(await injectVaultReferences(["ls"], async () => "", async () => "")).toEqual(["ls"]);
});
