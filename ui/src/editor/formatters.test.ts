import { execFileSync } from "node:child_process";
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { HostRecord } from "../bridge/backend";
import { projectTargetKey, type Project } from "../projects/model";
import { hostIdentity } from "./documents";
import {
  canFormat, formatterCandidates, formatterCommand, HOST_CHANGED_TEXT, runFormatter, SAVED_CHANGED_TEXT, SSH_MISMATCH_TEXT,
  timedOutText, type FormatterRun,
} from "./formatters";
import { realStarter } from "./realExec.testkit";

test.each([
  ["/p/a.ts", ["prettier", "--write", "--", "/p/a.ts"]],
  ["/p/a.yml", ["prettier", "--write", "--", "/p/a.yml"]],
  ["/p/README.md", ["prettier", "--write", "--", "/p/README.md"]],
  ["/p/main.go", ["gofmt", "-w", "/p/main.go"]],
  ["-x.go", ["gofmt", "-w", "./-x.go"]],
  ["/p/lib.rs", ["rustfmt", "--", "/p/lib.rs"]],
  ["/p/a.py", ["black", "--", "/p/a.py"]],
  ["/p/a.h", ["clang-format", "-i", "--", "/p/a.h"]],
  ["/p/a.HPP", ["clang-format", "-i", "--", "/p/a.HPP"]],
  ["/p/Dockerfile", null],
  ["/p/notes.txt", null],
  ["", null],
  ["/p/a\0.go", null],
])("formatterCommand(%j)", (p, argv) => expect(formatterCommand(p)).toEqual(argv));

test("the program found replaces the first word", () => {
  expect(formatterCommand("/p/a.c", "/p/bin/clang-format")).toEqual(["/p/bin/clang-format", "-i", "--", "/p/a.c"]);
});

test.each([
  ["/p/a.ts", "/p/", false, ["/p/node_modules/.bin/prettier", "/p/bin/prettier", "prettier"]],
  ["/p/a.py", "/p", false, ["/p/node_modules/.bin/black", "/p/.venv/bin/black", "/p/venv/bin/black", "/p/bin/black", "black"]],
  ["C:/p/a.py", "C:/p", true, [
    "C:/p/.venv/Scripts/black.exe", "C:/p/venv/Scripts/black.exe", "C:/p/node_modules/.bin/black.exe", "C:/p/node_modules/.bin/black.cmd",
    "C:/p/bin/black.exe", "black.exe", "black.cmd",
  ]],
  ["/p/Dockerfile", "/p", false, []],
])("formatterCandidates(%s)", (p, root, windows, list) => expect(formatterCandidates(p, root, windows)).toEqual(list));

describe("canFormat", () => {
  const project: Project = { id: "p", name: "P", location: { kind: "local" }, root: "/p", trust: "trusted" };
  const base = {
    project, token: projectTargetKey(project), location: project.location, path: "/p/a.go", formatOnSave: true, manual: false, saved: true,
    formatterExists: true,
  };
  test.each([
    ["all hold", {}, true],
    ["manual with the setting off", { formatOnSave: false, manual: true }, true],
    ["neither manual nor the setting", { formatOnSave: false }, false],
    ["an untrusted project", { project: { ...project, trust: "untrusted" } }, false],
    ["no project", { project: null }, false],
    ["a changed project key", { token: "other" }, false],
    ["a path outside the root", { path: "/q/a.go" }, false],
    ["a path through '..'", { path: "/p/../q/a.go" }, false],
    ["not saved", { saved: false }, false],
    ["no formatter", { formatterExists: false }, false],
  ])("%s", (_n, fields, yes) => expect(canFormat({ ...base, ...fields } as never)).toBe(yes));
});

describe("running real formatters", () => {
  let root: string;
  let whichOnly: string;
  const goSource = "package main\nfunc main(){\nx:=1\n_ = x}\n";
  const project = (): Project => ({ id: "p", name: "P", location: { kind: "local" }, root, trust: "trusted" });
  const file = (name: string, body: string) => {
    const p = path.join(root, name);
    writeFileSync(p, body);
    return p;
  };
  const input = (p: string, fields: Partial<FormatterRun> = {}): FormatterRun => ({
    project: project(), path: p, contents: readFileSync(p, "utf8"), cwd: root, profile: null, eligible: () => true,
    readSaved: async () => readFileSync(p, "utf8"), exec: realStarter(), ...fields,
  });
  const script = (name: string, body: string) => {
    mkdirSync(path.join(root, "node_modules", ".bin"), { recursive: true });
    const p = path.join(root, "node_modules", ".bin", name);
    writeFileSync(p, `#!/bin/sh\n${body}\n`);
    chmodSync(p, 0o755);
    return () => rmSync(p);
  };
  beforeAll(() => {
    root = mkdtempSync(path.join(tmpdir(), "pelko-format-"));
    whichOnly = mkdtempSync(path.join(tmpdir(), "pelko-format-path-"));
    symlinkSync("/usr/bin/which", path.join(whichOnly, "which"));
  });
  afterAll(() => {
    rmSync(root, { recursive: true, force: true });
    rmSync(whichOnly, { recursive: true, force: true });
  });

  test("gofmt on the search path formats the file like gofmt run by hand", async () => {
    const p = file("main.go", goSource);
    const copy = path.join(root, "copy.go");
    copyFileSync(p, copy);
    execFileSync("gofmt", ["-w", copy]);
    const ran: { argv: string[]; cwd?: string; env?: Record<string, string> | null }[] = [];
    expect(await runFormatter(input(p, { exec: realStarter(ran) }))).toBe("formatted");
    expect(readFileSync(p, "utf8")).toBe(readFileSync(copy, "utf8"));
    expect(ran.map((r) => r.argv)).toEqual([
      ["which", `${root}/node_modules/.bin/gofmt`], ["which", `${root}/bin/gofmt`], ["which", "gofmt"], ["gofmt", "-w", p],
    ]);
    expect(ran.every((r) => r.cwd === root && r.env?.RUSTUP_AUTO_INSTALL === "0")).toBe(true);
  });

  // Debian's own programs, found on the search path as a user's login would find them.
  test.each([
    ["black", "tool.py", "def f( a,b ):\n  return {'a':a,'b':b}\n", ["black", "-q", "--"]],
    ["rustfmt", "lib.rs", "fn main(){let x=1;println!(\"{}\",x);}\n", ["rustfmt", "--"]],
    ["clang-format", "tool.cpp", "int  main( ){return 0;}\n", ["clang-format", "-i", "--"]],
  ])("%s formats the file like the same program run by hand", async (program, name, source, byHand) => {
    // black keeps a cache: in the test's folder, not the user's.
    const env = { ...process.env, PATH: "/usr/bin:/bin", BLACK_CACHE_DIR: path.join(root, ".cache"), XDG_CACHE_HOME: path.join(root, ".cache") };
    const p = file(name, source);
    const copy = path.join(root, `by-hand-${name}`);
    copyFileSync(p, copy);
    execFileSync(byHand[0], [...byHand.slice(1), copy], { env, stdio: "ignore" });
    const start = realStarter();
    const debian: typeof start = (l, argv, o, h) =>
      start(l, argv, { ...o, env: { ...o.env, PATH: env.PATH, BLACK_CACHE_DIR: env.BLACK_CACHE_DIR, XDG_CACHE_HOME: env.XDG_CACHE_HOME } }, h);
    expect(await runFormatter(input(p, { exec: debian }))).toBe("formatted");
    expect(readFileSync(p, "utf8")).toBe(readFileSync(copy, "utf8"));
    expect(readFileSync(p, "utf8")).not.toBe(source);
    expect(program).toBe(formatterCommand(p)![0]);
  });

  test("the project's own copy comes before the search path", async () => {
    const done = script("gofmt", 'echo formatted-by-project > "$2"');
    try {
      const p = file("own.go", goSource);
      expect(await runFormatter(input(p))).toBe("formatted");
      expect(readFileSync(p, "utf8")).toBe("formatted-by-project\n");
    } finally {
      done();
    }
  });

  test("no formatter anywhere is missing, not an error", async () => {
    const p = file("a.go", goSource);
    const start = realStarter();
    const noPath: typeof start = (l, argv, o, h) => start(l, argv, { ...o, env: { ...o.env, PATH: whichOnly } }, h);
    expect(await runFormatter(input(p, { exec: noPath }))).toBe("missing");
    expect(readFileSync(p, "utf8")).toBe(goSource);
  });

  test.each([
    ["exits non-zero with output", "echo 'syntax error at 3:1' >&2; exit 3", "syntax error at 3:1"],
    ["exits non-zero silently", "exit 4", "Formatter failed (4)."],
    ["is killed", "kill -9 $$", "Formatter failed (SIGKILL)."],
  ])("a formatter that %s fails with its output", async (_n, body, message) => {
    const done = script("gofmt", body);
    try {
      const p = file("fail.go", goSource);
      await expect(runFormatter(input(p))).rejects.toThrow(message);
      expect(readFileSync(p, "utf8")).toBe(goSource);
    } finally {
      done();
    }
  });

  test("a formatter that hangs is cancelled at the deadline", async () => {
    const done = script("gofmt", "exec sleep 30");
    try {
      const p = file("hang.go", goSource);
      await expect(runFormatter(input(p, { timeoutMs: 1500 }))).rejects.toThrow(timedOutText(2));
    } finally {
      done();
    }
  });

  test("no run once not eligible; a file changed since the save is not formatted", async () => {
    const p = file("e.go", goSource);
    const ran: { argv: string[] }[] = [];
    expect(await runFormatter(input(p, { eligible: () => false, exec: realStarter(ran) }))).toBe("skipped");
    let calls = 0;
    expect(await runFormatter(input(p, { eligible: () => ++calls < 3, exec: realStarter(ran) }))).toBe("skipped");
    expect(ran.map((r) => r.argv[0])).toEqual(["which"]);
    await expect(runFormatter(input(p, { readSaved: async () => "other" }))).rejects.toThrow(SAVED_CHANGED_TEXT);
    expect(readFileSync(p, "utf8")).toBe(goSource);
  });

  test("an SSH project needs its own host's profile, unchanged since the file was opened", async () => {
    const host: HostRecord = { id: "h1", host: "srv", port: 22, username: "u", auth: "agent" };
    const ssh: Project = { ...project(), location: { kind: "ssh", hostId: "h1" } };
    const p = file("x.go", goSource);
    const ran: { argv: string[] }[] = [];
    const base = input(p, { project: ssh, contents: "", exec: realStarter(ran) });
    await expect(runFormatter({ ...base, profile: null })).rejects.toThrow(SSH_MISMATCH_TEXT);
    await expect(runFormatter({ ...base, profile: { ...host, id: "h2" } })).rejects.toThrow(SSH_MISMATCH_TEXT);
    await expect(runFormatter({ ...base, profile: host, savedHostIdentity: hostIdentity({ ...host, port: 2222 }) })).rejects.toThrow(HOST_CHANGED_TEXT);
    expect(ran).toEqual([]);
  });
});
