import { execFileSync } from "node:child_process";
import { describe, expect, test } from "vitest";
import {
  collectVaultRefs,
  injectStartupVaultRefs,
  isVaultSecretName,
  POWERSHELL_QUOTE_MESSAGE,
  posixVaultWord,
  powershellVaultCommand,
  redactErrorText,
  resolveVaultRefs,
  SECRET_MASK,
} from "./references";

const values: Record<string, string> = { TOKEN: "t0k'en $x", Token: "other", A: "a" };
const resolver = async (name: string) => {
  if (!(name in values)) throw `no vault secret named '${name}'`;
  return values[name];
};

describe("reference syntax", () => {
  test.each([
    ["${vault:TOKEN} and ${vault:_a1} and ${vault:TOKEN}", ["TOKEN", "_a1"]],
    ["${vault:1X} ${vault:A-B} ${ vault:A } ${vault:A", []],
  ])("%s", (text, names) => expect(collectVaultRefs([text])).toEqual(names));

  test.each([
    ["A".repeat(128), true],
    ["A".repeat(129), false],
    ["_x9", true],
    ["9x", false],
    ["", false],
  ])("name %s", (name, ok) => expect(isVaultSecretName(name)).toBe(ok));

  test.each([
    ["Authorization: Bearer ${vault:TOKEN}", `'Authorization: Bearer '"$PELKO_VAULT_TOKEN"`],
    ["${vault:TOKEN}", `"$PELKO_VAULT_TOKEN"`],
    ["", "''"],
    ["it's", `'it'\\''s'`],
  ])("posix word %j", (arg, word) => expect(posixVaultWord(arg)).toBe(word));
});

describe("resolveVaultRefs", () => {
  test("an argument vector runs through sh with the values in the environment only", async () => {
    const out = await resolveVaultRefs({ argv: ["curl", "-H", "Authorization: Bearer ${vault:TOKEN}"], env: { K: "v" } }, resolver);
    expect(out.argv).toEqual(["sh", "-c", `exec 'curl' '-H' 'Authorization: Bearer '"$PELKO_VAULT_TOKEN"`]);
    expect(out.env).toEqual({ K: "v", PELKO_VAULT_TOKEN: values.TOKEN });
    // What a real shell makes of it: the value whole, as one argument.
    const printed = execFileSync("sh", ["-c", posixWordsCommand(["printf", "[%s]", "x${vault:TOKEN}y", ""])], {
      env: { PATH: process.env.PATH, PELKO_VAULT_TOKEN: values.TOKEN },
      encoding: "utf8",
    });
    expect(printed).toBe(`[x${values.TOKEN}y][]`);
  });

  test("references only in the environment are inlined and leave the vector alone", async () => {
    const argv = ["env"];
    const out = await resolveVaultRefs({ argv, env: { API: "k=${vault:A};${vault:Token}" } }, resolver);
    expect(out.argv).toBe(argv);
    expect(out.env).toEqual({ API: "k=a;other" });
  });

  test("failures: a case collision in the vector, an unknown name", async () => {
    await expect(resolveVaultRefs({ argv: ["${vault:Token}", "${vault:TOKEN}"], env: {} }, resolver)).rejects.toThrow(
      `Vault references "Token" and "TOKEN" differ only in case and would collide in one environment variable; rename one.`,
    );
    await expect(resolveVaultRefs({ argv: ["x"], env: { a: "${vault:Token}", b: "${vault:TOKEN}" } }, resolver)).resolves.toBeTruthy();
    await expect(resolveVaultRefs({ argv: ["${vault:NOPE}"], env: {} }, resolver)).rejects.toBe("no vault secret named 'NOPE'");
  });

  test("PowerShell words escape and refuse Unicode quotes", async () => {
    expect(powershellVaultCommand(["echo", "a`$\"${vault:A}"])).toBe(
      '& "echo" "a```$`"${env:PELKO_VAULT_A}"; if ($null -ne $LASTEXITCODE) { exit $LASTEXITCODE }',
    );
    await expect(resolveVaultRefs({ argv: ["\u201cx\u201d ${vault:A}"], env: {} }, resolver, "windows")).rejects.toThrow(
      POWERSHELL_QUOTE_MESSAGE,
    );
  });
});

test("startup commands source a staged file and remove it", async () => {
  let staged = "";
  const lines = await injectStartupVaultRefs(["echo ${vault:TOKEN}", "ls"], {
    resolve: resolver,
    stageEnvFile: async (text) => ((staged = text), "/tmp/it's"),
  });
  expect(staged).toBe(`export PELKO_VAULT_TOKEN='t0k'\\''en $x'\n`);
  expect(lines).toEqual([`. '/tmp/it'\\''s' && rm -f -- '/tmp/it'\\''s'`, `echo "$PELKO_VAULT_TOKEN"`, "ls"]);
  expect(await injectStartupVaultRefs(["ls"], { resolve: resolver, stageEnvFile: async () => "x" })).toEqual(["ls"]);
});

test("masking", () => {
  expect(redactErrorText(new Error("bad value s3cret near s3cret"), "s3cret")).toBe(`bad value ${SECRET_MASK} near ${SECRET_MASK}`);
  expect(redactErrorText("plain", "")).toBe("plain");
});

const posixWordsCommand = (argv: string[]) => argv.map(posixVaultWord).join(" ");
