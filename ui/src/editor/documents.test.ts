import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, utimesSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../tests/support/fake-bridge";
import { backend, type HostRecord } from "../bridge/backend";
import { createFiles } from "../bridge/files";
import type { Project } from "../projects/model";
import {
  EditorDocuments, FORMAT_RELOAD_TEXT, FORMAT_TRUST_TEXT, formatFailedText, isInsideProjectRoot, relativeEditorPath, resolveEditorPath,
  UNLOCK_HOST_TEXT, UNLOCK_REMOTE_TEXT,
} from "./documents";
import { realStarter } from "./realExec.testkit";
import { createTextState, readOut } from "./editorState";

let fake: FakeBridge;
let dir: string;
let blocked = false;
let confirmAnswer = true;
const host: HostRecord = { id: "h1", host: "srv", port: 22, username: "u", auth: "agent" };

// The local file commands answer from real files in a temp folder.
beforeEach(() => {
  fake = installFakeBridge();
  dir = mkdtempSync(join(tmpdir(), "editor-docs-"));
  blocked = false;
  confirmAnswer = true;
  fake.handle("local_stat", ({ path }) => {
    const s = statSync(String(path));
    return { isDir: s.isDirectory(), size: s.size, mtimeMs: Math.trunc(s.mtimeMs) };
  });
  fake.handle("local_read_text", ({ path }) => readFileSync(String(path), "utf8"));
  fake.handle("local_write_text", ({ path, contents }) => writeFileSync(String(path), String(contents)));
  fake.handle("local_file_digest", ({ path, maxBytes }) => {
    const bytes = readFileSync(String(path));
    const s = statSync(String(path));
    const limit = Number(maxBytes);
    return {
      sha256: createHash("sha256").update(bytes.subarray(0, limit)).digest("hex"),
      truncated: bytes.length > limit, size: s.size, mtimeMs: Math.trunc(s.mtimeMs),
    };
  });
  fake.handle("sftp_disconnect", () => null);
  fake.handle("local_path_parent", ({ path }) => String(path).replace(/\/[^/]*$/, "") || "/");
});
afterEach(() => rmSync(dir, { recursive: true, force: true }));

const project = (): Project => ({ id: "p1", name: "P", location: { kind: "local" }, root: dir, trust: "trusted" });

let formatOnSave = false;
function docs(active: Project | null = project()) {
  return new EditorDocuments({
    formatOnSave: () => formatOnSave,
    formatExec: realStarter(),
    files: createFiles(() => host),
    remote: backend,
    resolveLocationHost: async () => host,
    sshBlocked: () => blocked,
    project: () => active,
    confirm: async () => confirmAnswer,
    makeState: (_tab, text) => createTextState(text ?? ""),
  });
}

const until = async (check: () => boolean) => {
  while (!check()) await new Promise((r) => setTimeout(r, 1));
};

async function openLocal(d: EditorDocuments, name: string, contents: string | Buffer) {
  writeFileSync(join(dir, name), contents);
  const id = d.openProjectFile(name)!;
  await until(() => d.tab(id)!.status !== "loading");
  return id;
}

function type(d: EditorDocuments, id: string, from: number, to: number, insert: string) {
  const state = d.states.get(id)!.update({ changes: { from, to, insert } }).state;
  d.states.set(id, state);
  d.updateDirty(id, state);
}

describe("project files on real files", () => {
  test("editing one line of a CR LF file keeps CR LF and changes only that line", async () => {
    const d = docs();
    const id = await openLocal(d, "a.txt", "one\r\ntwo\r\nthree\r\n");
    const line = d.states.get(id)!.doc.line(2);
    type(d, id, line.from, line.to, "TWO");
    expect(d.tab(id)!.dirty).toBe(true);
    await d.saveTab(id);
    expect(readFileSync(join(dir, "a.txt"), "utf8")).toBe("one\r\nTWO\r\nthree\r\n");
    expect(d.tab(id)).toMatchObject({ dirty: false, error: undefined });
  });

  test.each([["a later time", 60], ["an earlier time (put back from a backup)", -86400]])(
    "a file touched to %s since it was read asks first; Overwrite writes it",
    async (_name, shift) => {
      const d = docs();
      const id = await openLocal(d, "b.txt", "x\n");
      const file = join(dir, "b.txt");
      const t = statSync(file).mtimeMs / 1000 + shift;
      utimesSync(file, t, t);
      type(d, id, 0, 1, "y");
      await d.saveTab(id);
      expect(d.prompt).toEqual({ tabId: id, manualFormat: false });
      expect(readFileSync(file, "utf8")).toBe("x\n");
      await d.answerSavePrompt("overwrite");
      expect(readFileSync(file, "utf8")).toBe("y\n");
      expect(d.prompt).toBeNull();
      expect(d.tab(id)!.dirty).toBe(false);
    },
  );

  test.each([
    ["a NUL byte", "a\0b", undefined, "This looks like a binary file — opened read-only to avoid corrupting it on save."],
    ["mixed endings", "a\r\nb\n", undefined, "This file mixes line endings — opened read-only to avoid changing unrelated bytes. Normalize its line endings before editing."],
    ["no usable modification time", "plain", 0, "This file's size/modification time couldn't be read, so it was opened read-only — saving without a change-guard could clobber concurrent edits. Reload to try again."],
  ])("a file with %s opens read only and is never saved", async (_name, contents, time, banner) => {
    const d = docs();
    const file = join(dir, "r.txt");
    writeFileSync(file, contents);
    if (time !== undefined) utimesSync(file, time, time);
    const id = d.openProjectFile(file)!;
    await until(() => d.tab(id)!.status !== "loading");
    expect(d.tab(id)).toMatchObject({ readOnly: true, banner });
    await d.saveTab(id);
    expect(fake.callsOf("local_write_text")).toHaveLength(0);
  });

  test("typing during a save leaves the tab dirty", async () => {
    const d = docs();
    const id = await openLocal(d, "c.txt", "a\n");
    type(d, id, 0, 1, "b");
    const save = d.saveTab(id);
    type(d, id, 0, 0, "typed ");
    await save;
    expect(readFileSync(join(dir, "c.txt"), "utf8")).toBe("b\n");
    expect(d.tab(id)!.dirty).toBe(true);
  });

  test("a file deleted between open and save asks, and the buffer stays", async () => {
    const d = docs();
    const id = await openLocal(d, "gone.txt", "a\n");
    rmSync(join(dir, "gone.txt"));
    type(d, id, 0, 1, "b");
    await d.saveTab(id);
    expect(d.prompt?.tabId).toBe(id);
    expect(readOut(d.states.get(id)!)).toBe("b\n");
  });

  test("closing a dirty tab asks; a refusal keeps it; the next tab becomes active", async () => {
    const d = docs();
    const a = await openLocal(d, "1.txt", "1");
    const b = await openLocal(d, "2.txt", "2");
    d.activate(a);
    type(d, a, 0, 1, "x");
    confirmAnswer = false;
    await d.closeTab(a);
    expect(d.tabs.map((t) => t.id)).toEqual([a, b]);
    confirmAnswer = true;
    await d.closeTab(a);
    expect(d.tabs.map((t) => t.id)).toEqual([b]);
    expect(d.activeId).toBe(b);
  });

  test("opening the same file again activates its tab and keeps the line", async () => {
    const d = docs();
    const a = await openLocal(d, "1.txt", "1");
    expect(d.openProjectFile(join(dir, "1.txt"), 12.7)).toBe(a);
    expect(d.tabs).toHaveLength(1);
    expect(d.pendingLines.get(a)).toBe(12);
    // The tab's shown buffer, typed into, stays what the tab shows.
    const typed = d.states.get(a)!.update({ changes: { from: 0, insert: "typed " } }).state;
    d.liveState = (id) => (id === a ? typed : undefined);
    let replaced = "";
    d.onStateReplaced = (id) => (replaced = readOut(d.states.get(id)!));
    d.openProjectFile("1.txt");
    expect(replaced).toBe("typed 1");
  });
});

describe("formatting after a save, with real formatters", () => {
  const goSource = "package main\nfunc main(){\nx:=1\n_ = x}\n";
  const fakeGofmt = (body: string) => {
    mkdirSync(join(dir, "node_modules", ".bin"), { recursive: true });
    const p = join(dir, "node_modules", ".bin", "gofmt");
    writeFileSync(p, `#!/bin/sh\n${body}\n`);
    chmodSync(p, 0o755);
  };
  const edit = (d: EditorDocuments, id: string) => type(d, id, 0, 0, "// note\n");
  afterEach(() => {
    formatOnSave = false;
  });

  test("with formatOnSave the file is what gofmt makes of it by hand, and so is the buffer", async () => {
    formatOnSave = true;
    const d = docs();
    const id = await openLocal(d, "main.go", goSource);
    edit(d, id);
    await d.saveTab(id);
    copyFileSync(join(dir, "main.go"), join(dir, "copy.go"));
    const formatted = readFileSync(join(dir, "main.go"), "utf8");
    execFileSync("gofmt", ["-w", join(dir, "copy.go")]);
    expect(formatted).toBe(readFileSync(join(dir, "copy.go"), "utf8"));
    expect(formatted).not.toBe("// note\n" + goSource);
    expect(readOut(d.states.get(id)!)).toBe(formatted);
    expect(d.tab(id)).toMatchObject({ dirty: false, formatStatus: "Formatted", error: undefined });
  });

  test("with formatOnSave off a save runs no formatter and shows no status", async () => {
    const d = docs();
    const id = await openLocal(d, "off.go", goSource);
    edit(d, id);
    await d.saveTab(id);
    expect(readFileSync(join(dir, "off.go"), "utf8")).toBe("// note\n" + goSource);
    expect(d.tab(id)!.formatStatus).toBeUndefined();
  });

  test("Format document on an untrusted project refuses before saving", async () => {
    const d = docs({ ...project(), trust: "untrusted" });
    const id = await openLocal(d, "u.go", goSource);
    edit(d, id);
    await d.saveTab(id, true);
    expect(readFileSync(join(dir, "u.go"), "utf8")).toBe(goSource);
    expect(d.tab(id)).toMatchObject({ dirty: true, error: FORMAT_TRUST_TEXT });
  });

  test("Format document on a Dockerfile says it has no formatter", async () => {
    const d = docs();
    const id = await openLocal(d, "Dockerfile", "FROM x\n");
    await d.saveTab(id, true);
    expect(d.tab(id)).toMatchObject({ formatStatus: "No formatter for this file type", error: undefined });
  });

  test("typing while the formatter runs keeps the typed text", async () => {
    fakeGofmt(`touch "${dir}/running"; while [ ! -e "${dir}/go-on" ]; do sleep 0.05; done; exec gofmt "$@"`);
    const d = docs();
    const id = await openLocal(d, "t.go", goSource);
    const saving = d.saveTab(id, true);
    await until(() => existsSync(join(dir, "running")));
    edit(d, id);
    writeFileSync(join(dir, "go-on"), "");
    await saving;
    expect(readOut(d.states.get(id)!)).toBe("// note\n" + goSource);
    expect(readFileSync(join(dir, "t.go"), "utf8")).not.toBe(goSource);
    expect(d.tab(id)).toMatchObject({ dirty: true, formatStatus: "Formatted on disk; newer edits kept" });
  });

  test("a formatter that leaves mixed line endings: the reload refuses and the buffer is kept", async () => {
    fakeGofmt(`printf 'a\\r\\nb\\n' > "$2"`);
    const d = docs();
    const id = await openLocal(d, "m.go", goSource);
    edit(d, id);
    await d.saveTab(id, true);
    expect(readFileSync(join(dir, "m.go"), "utf8")).toBe("a\r\nb\n");
    expect(readOut(d.states.get(id)!)).toBe("// note\n" + goSource);
    expect(d.tab(id)).toMatchObject({ dirty: true, formatStatus: undefined, error: formatFailedText(FORMAT_RELOAD_TEXT) });
  });
});

describe("remote files", () => {
  const snapshot = { size: 2, mtime: 100, hash: "h-a" };
  let retains = 0;
  beforeEach(() => {
    retains = 0;
    fake.handle("sftp_editor_retain", () => 50 + ++retains);
    fake.handle("sftp_editor_read", () => ({ contents: "a\n", snapshot }));
  });

  test("a conflict asks; Overwrite sends the same snapshot with overwrite set", async () => {
    fake.handle("sftp_editor_save", ({ overwrite, contents }) =>
      overwrite ? { contents, snapshot: { size: 2, mtime: 200, hash: "h-b" } } : Promise.reject("REMOTE_EDITOR_CONFLICT: changed"));
    const d = docs(null);
    await d.openRemoteFile(7, host, "/etc/x");
    const id = d.activeId!;
    expect(d.tab(id)).toMatchObject({ rel: "u@srv:22:/etc/x", status: "ready", readOnly: false });
    type(d, id, 0, 1, "b");
    await d.saveTab(id);
    expect(d.prompt?.tabId).toBe(id);
    await d.answerSavePrompt("overwrite");
    const saves = fake.callsOf("sftp_editor_save").map((c) => c.args);
    expect(saves).toEqual([
      { id: 51, path: "/etc/x", contents: "b\n", expected: snapshot, overwrite: false },
      { id: 51, path: "/etc/x", contents: "b\n", expected: snapshot, overwrite: true },
    ]);
    expect(d.tab(id)).toMatchObject({ dirty: false, baselineMtime: 200000 });
  });

  test("the same pane opens one tab; another pane gets its own connection; closing drops only the editor's", async () => {
    const d = docs(null);
    await d.openRemoteFile(7, host, "/x");
    await d.openRemoteFile(7, host, "/x");
    await d.openRemoteFile(8, host, "/x");
    expect(d.tabs.map((t) => t.remote?.connectionId)).toEqual([51, 52]);
    await d.closeTab(d.tabs[0].id);
    expect(fake.callsOf("sftp_disconnect").map((c) => c.args.id)).toEqual([51]);
  });

  test("a declared size over 2 MiB is refused", async () => {
    fake.handle("sftp_editor_read", () => ({ contents: "a", snapshot: { size: 2_097_153, mtime: 1, hash: "h" } }));
    const d = docs(null);
    await d.openRemoteFile(7, host, "/big");
    expect(d.tab(d.activeId!)).toMatchObject({ status: "error", error: "Remote file exceeds the 2 MiB editor limit." });
  });

  test("with the vault locked nothing is resolved or retained", async () => {
    blocked = true;
    let resolved = 0;
    const d = new EditorDocuments({
      files: createFiles(() => host), remote: backend, resolveLocationHost: async () => (resolved++, host),
      sshBlocked: () => blocked, project: () => null, confirm: async () => true, makeState: () => createTextState(""),
    });
    await expect(d.openRemoteFile(7, host, "/x")).rejects.toThrow(UNLOCK_REMOTE_TEXT);
    await expect(d.ensureHostAccess({ kind: "ssh", hostId: "h1" })).rejects.toThrow(UNLOCK_HOST_TEXT);
    expect(resolved).toBe(0);
    expect(fake.callsOf("sftp_editor_retain")).toHaveLength(0);
  });
});

test.each([
  ["/r", "a/b", "/r/a/b"], ["/r/", "/x", "/x"], ["/r", "/r", "/r"], ["/r", "\\a", "/r/a"], ["C:\\r", "C:\\x", "C:\\x"],
])("resolveEditorPath(%s, %s) is %s", (root, p, out) => expect(resolveEditorPath(root, p)).toBe(out));

test.each([["/r", "/r/a/b", "a/b"], ["/r/", "/r", "r"], ["/r", "/other", "/other"]])(
  "relativeEditorPath(%s, %s) is %s", (root, p, out) => expect(relativeEditorPath(root, p)).toBe(out),
);

test.each([
  ["/r/a", true], ["/r", false], ["/r/../x", false], ["/r/./a", false], ["r/a", false], ["/rx/a", false],
])("isInsideProjectRoot(/r, %s) is %s", (p, inside) => {
  const pr: Project = { id: "p", name: "p", location: { kind: "local" }, root: "/r/", trust: "trusted" };
  expect(isInsideProjectRoot(pr, { kind: "local" }, p)).toBe(inside);
  expect(isInsideProjectRoot(pr, { kind: "ssh", hostId: "h" }, p)).toBe(false);
});
