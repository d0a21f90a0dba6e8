// The client against a real server process: the fault server of the tests,
// run with Node over real pipes through a handle shaped like the exec one.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterEach, expect, test } from "vitest";
import type { CommandHandle, ExitResult } from "../../bridge/exec";
import type { Location } from "../../bridge/backend";
import type { Project } from "../../projects/model";
import { LspClient } from "./client";
import { LanguageServerRegistry, type RunCommand } from "./registry";

const SERVER = path.resolve(__dirname, "../../../../tests/lsp/fault_server.mjs");

interface Proc extends CommandHandle {
  argv: string[];
  written: string[];
  alive(): boolean;
}

const procs: Proc[] = [];

function processHandle(argv: string[]): Proc {
  const child = spawn(argv[0], argv.slice(1), { stdio: ["pipe", "pipe", "ignore"] });
  let alive = true;
  child.stdin!.on("error", () => {});
  const onExit = new Promise<ExitResult>((resolve, reject) => {
    child.on("exit", (code, signal) => {
      alive = false;
      resolve({ code, signal });
    });
    child.on("error", (e) => {
      alive = false;
      reject(e);
    });
  });
  onExit.catch(() => {});
  const written: string[] = [];
  const handle: Proc = {
    execId: String(child.pid),
    argv,
    written,
    alive: () => alive,
    onStdout: (l) => child.stdout!.on("data", (b: Buffer) => l(new Uint8Array(b))),
    onStderr: () => {},
    onStdoutText: () => {},
    onStderrText: () => {},
    onExit,
    write: (text) =>
      new Promise<void>((resolve, reject) => {
        if (!alive) return reject(new Error("exec stdin is busy or closed"));
        written.push(text);
        child.stdin!.write(text, (e) => (e ? reject(e) : resolve()));
      }),
    cancel: () => child.kill("SIGKILL"),
  };
  procs.push(handle);
  return handle;
}

afterEach(() => {
  for (const p of procs.splice(0)) p.cancel();
});

const until = async (check: () => boolean) => {
  while (!check()) await new Promise((r) => setTimeout(r, 10));
};

function client(mode: string, over: { requestTimeoutMs?: number } = {}) {
  const events = { exits: 0, diagnostics: [] as unknown[] };
  let proc!: Proc;
  const c = new LspClient({
    spawn: () => (proc = processHandle([process.execPath, SERVER, mode])),
    onDiagnostics: (uri, d) => events.diagnostics.push([uri, d]),
    onExit: () => events.exits++,
    ...over,
  });
  return { c, proc, events };
}

test("initialize announces the capabilities and reads the server's; configuration gets one null per item", async () => {
  const { c, proc } = client("ok");
  expect(await c.initialize("file:///p")).toBe("utf-16");
  expect([c.completionProvider, c.completionTriggerCharacters, c.completionResolveProvider, c.renameProvider, c.renamePrepareProvider]).toEqual([true, ["."], true, true, true]);
  const init = JSON.parse(proc.written[0].split("\r\n\r\n")[1]);
  expect(init).toMatchObject({ id: 1, method: "initialize", params: { processId: null, clientInfo: { name: "Pelko", version: "0.9" }, rootUri: "file:///p", workspaceFolders: [{ uri: "file:///p", name: "root" }] } });
  expect(init.params.capabilities.general).toEqual({ positionEncodings: ["utf-16"] });
  await until(() => proc.written.length >= 3);
  expect(await c.request("test/configuration", null)).toEqual([null, null, null]);
  await expect(c.request("test/fail", null)).rejects.toThrow("it failed on purpose");
  expect(await c.request("test/echo", { a: "ü" })).toEqual({ a: "ü" });
});

test("a request never answered times out while later requests still work; a cancel tells the server", async () => {
  const { c, proc } = client("ok");
  await c.initialize(null);
  c.requestTimeoutMs = 400;
  await expect(c.hover("file:///p/a.ts", { line: 0, character: 0 })).rejects.toThrow('LSP request "textDocument/hover" timed out.');
  expect(await c.request("test/echo", 7)).toBe(7);
  const pending = c.requestC("textDocument/hover", {});
  pending.cancel();
  await expect(pending.promise).rejects.toThrow('LSP request "textDocument/hover" cancelled.');
  await until(() => proc.written.some((w) => w.includes("$/cancelRequest")));
});

test.each([
  ["header", "65,537 header bytes"],
  ["length", "a declared length of 33,554,433"],
])("%s: %s end the client and its process", async (mode) => {
  const { c, proc } = client(mode);
  await c.initialize(null).catch(() => {});
  await until(() => !proc.alive());
  await expect(c.request("test/echo", 1)).rejects.toThrow(/LSP client is not running\.|Language server exited\./);
});

test("a process that ends fails what is pending; dispose sends shutdown and exit", async () => {
  const { c, proc, events } = client("ok", { requestTimeoutMs: 60000 });
  await c.initialize(null);
  const hover = c.hover("file:///a", { line: 0, character: 0 });
  proc.cancel();
  await expect(hover).rejects.toThrow("Language server exited.");
  expect(events.exits).toBe(1);
  const second = client("ok");
  await second.c.initialize(null);
  await second.c.dispose();
  expect(second.proc.written.some((w) => w.includes('"method":"shutdown"'))).toBe(true);
  expect(second.proc.written.some((w) => w.includes('"method":"exit"'))).toBe(true);
  await until(() => !second.proc.alive());
});

// ---- the registry -----------------------------------------------------------

let dir = "";
afterEach(() => {
  if (dir) rmSync(dir, { recursive: true, force: true });
  dir = "";
});

function registry(project: Project, candidateFor: (argv: string[]) => string[] | null, over: Partial<{ lspEnabled: boolean }> = {}) {
  const started: Proc[] = [];
  const run: RunCommand = (_l: Location, argv) => {
    const real = candidateFor(argv);
    const p = processHandle(real ?? ["/nonexistent/server"]);
    started.push(p);
    return p;
  };
  const state = { project: project as Project | null, enabled: over.lspEnabled ?? true };
  const reg = new LanguageServerRegistry({
    resolveLocationHost: async () => null,
    getProject: (id) => (state.project?.id === id ? state.project : null),
    sshBlocked: () => false,
    lspEnabled: () => state.enabled,
    run,
  });
  return { reg, started, state };
}

const ts = (root: string) => path.join(root, "a.ts");

test("one server per kind and root; a failed kind is not tried again until disposed; utf-8 moves to the next candidate", async () => {
  dir = mkdtempSync(path.join(tmpdir(), "pelko-lsp-"));
  writeFileSync(ts(dir), "x");
  const project: Project = { id: "p", name: "p", location: { kind: "local" }, root: dir, trust: "trusted" };
  // The project's own server negotiates utf-8; the one on PATH is fine.
  const { reg, started } = registry(project, (argv) =>
    argv[0].includes("node_modules") ? [process.execPath, SERVER, "encoding"] : [process.execPath, SERVER, "ok"]);
  const open = () => reg.openDocument({ project, path: ts(dir), languageId: "typescript", text: "x", onDiagnostics: () => {} });
  const a = await open();
  expect(a).not.toBeNull();
  expect(started.length).toBe(2);
  await until(() => !started[0].alive());
  const b = await open();
  expect(b!.uri).toBe(a!.uri);
  expect(started.length).toBe(2);
  reg.disposeAll();

  const none = registry(project, () => null);
  expect(await none.reg.openDocument({ project, path: ts(dir), languageId: "typescript", text: "", onDiagnostics: () => {} })).toBeNull();
  const tries = none.started.length;
  expect(await none.reg.openDocument({ project, path: ts(dir), languageId: "typescript", text: "", onDiagnostics: () => {} })).toBeNull();
  expect(none.started.length).toBe(tries);
  none.reg.disposeForProject(project);
  await none.reg.openDocument({ project, path: ts(dir), languageId: "typescript", text: "", onDiagnostics: () => {} });
  expect(none.started.length).toBe(tries * 2);
});

test("untrusted, off, outside the root: no server starts; changes are debounced and flushed before a request", async () => {
  dir = mkdtempSync(path.join(tmpdir(), "pelko-lsp-"));
  const project: Project = { id: "p", name: "p", location: { kind: "local" }, root: dir, trust: "trusted" };
  const ok = () => [process.execPath, SERVER, "ok"];
  const req = (p: Project, file: string) => ({ project: p, path: file, languageId: "typescript", text: "", onDiagnostics: () => {} });
  for (const [p, file, enabled] of [
    [{ ...project, trust: "untrusted" as const }, ts(dir), true],
    [project, ts(dir), false],
    [project, path.join(dir, "..", "outside.ts"), true],
  ] as const) {
    const r = registry(p, ok, { lspEnabled: enabled });
    expect(await r.reg.openDocument(req(p, file))).toBeNull();
    expect(r.started.length).toBe(0);
  }
  const { reg, started } = registry(project, ok);
  const h = (await reg.openDocument(req(project, ts(dir))))!;
  const changes = () => started[0].written.filter((w) => w.includes("didChange"));
  for (let i = 0; i < 10; i++) h.didChange(() => `text ${i}`);
  await until(() => changes().length === 1);
  expect(changes()[0]).toContain('"version":2');
  expect(changes()[0]).toContain("text 9");
  h.didChange(() => "typed");
  void h.hover({ line: 0, character: 0 }).catch(() => {});
  await until(() => started[0].written.some((w) => w.includes("textDocument/hover")));
  const hoverAt = started[0].written.findIndex((w) => w.includes("textDocument/hover"));
  expect(started[0].written.slice(0, hoverAt).some((w) => w.includes('"typed"'))).toBe(true);
  h.close();
  await until(() => started[0].written.some((w) => w.includes("didClose")));
  reg.disposeAll();
  await until(() => !started[0].alive());
});
