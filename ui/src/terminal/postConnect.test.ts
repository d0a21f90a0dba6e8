import { spawnSync } from "node:child_process";
import { expect, test, vi } from "vitest";
import type { Settings } from "../settings/defaults";
import { cdLine, injectVaultReferences, REMOTE_LINE_REFUSED, replaceVaultReferences, startPostConnect, STARTUP_DELAY_MS } from "./postConnect";
import type { TerminalPane } from "./workspace";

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

test.each(["telnet", "serial"] as const)("a %s pane refuses vault references and types nothing", async (kind) => {
  const calls: string[] = [];
  (globalThis as Record<string, unknown>).__PELKO_INTERNALS__ = {
    invoke: async (cmd: string) => void calls.push(cmd),
    listen: () => () => {},
  };
  vi.useFakeTimers();
  try {
    const errors: string[] = [];
    const pane = { paneId: "p", sessionId: 7, title: "", kind, status: "open", host: { host: "h", onConnect: "ls\nlogin ${vault:PW}" } } as unknown as TerminalPane;
    startPostConnect(pane, {} as Settings, 7, { disposed: () => false, onError: (m) => errors.push(m) });
    await vi.advanceTimersByTimeAsync(STARTUP_DELAY_MS + 10);
    expect(errors).toEqual([`Vault secret injection failed: ${REMOTE_LINE_REFUSED}`]);
    expect(calls).toEqual([]);
  } finally {
    vi.useRealTimers();
    delete (globalThis as Record<string, unknown>).__PELKO_INTERNALS__;
  }
});

// Each way of writing a reference gives the value back as one word, in a real shell.
test.each([
  ["printf '[%s]' ${vault:T}", "[a 'b'  c]"],
  ['printf \'[%s]\' "${vault:T}"', "[a 'b'  c]"],
  ['printf \'[%s]\' "x${vault:T}y"', "[xa 'b'  cy]"],
  ["printf '[%s]' 'x${vault:T}y'", "[xa 'b'  cy]"],
  ["printf '[%s]' \\\"${vault:T}", "[\"a 'b'  c]"],
])("%s", (line, printed) => {
  const replaced = replaceVaultReferences(line);
  for (const shell of ["sh", "bash", "zsh"]) {
    const r = spawnSync(shell, ["-c", `PELKO_VAULT_T="a 'b'  c"; ${replaced}`], { encoding: "utf8" });
    expect(r.stdout, `${shell}: ${replaced}`).toBe(printed);
  }
});
