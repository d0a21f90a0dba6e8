import { spawn, type ChildProcess } from "node:child_process";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import type { CommandHandle, ExitResult } from "../bridge/exec";
import type { Starter } from "./boundedRun";
import {
  CHANGED,
  classifyKillFailure,
  compareProcessIdentity,
  countLine,
  filterRows,
  formatRss,
  GONE,
  INITIAL_SORT,
  killArgv,
  killProcess,
  killPrompt,
  nextSort,
  parseProcessRow,
  parseProcessTable,
  processName,
  psListArgv,
  psPidArgv,
  runProcessCommand,
  sortRows,
  verifyProcess,
  type ProcessRow,
} from "./processes";

// Recorded on this machine: `LC_ALL=C ps -ww -Ao pid,ppid,user,pcpu,pmem,rss,args`.
const PS = readFileSync(resolve(__dirname, "fixtures", "linux-ps.txt"), "utf8");

// Runs the argument vector for real on this machine, optionally as another
// user, speaking the exec handle's interface.
function realStarter(asUser?: string, ran: string[][] = []): Starter {
  return (_location, argv, options) => {
    ran.push(argv);
    const full = asUser ? ["setpriv", `--reuid=${asUser}`, `--regid=${asUser}`, "--clear-groups", ...argv] : argv;
    const child: ChildProcess = spawn(full[0], full.slice(1), { cwd: options.cwd, env: { ...process.env, ...options.env } });
    const exit = new Promise<ExitResult>((res, rej) => {
      child.on("error", rej);
      child.on("close", (code, signal) => res({ code, signal }));
    });
    return {
      execId: "real",
      onStdout: (l: (c: Uint8Array) => void) => child.stdout!.on("data", (b: Buffer) => l(new Uint8Array(b))),
      onStderr: (l: (c: Uint8Array) => void) => child.stderr!.on("data", (b: Buffer) => l(new Uint8Array(b))),
      onStdoutText: () => {},
      onStderrText: () => {},
      onExit: exit,
      write: async () => {},
      cancel: () => child.kill(),
    } as unknown as CommandHandle;
  };
}

describe("argument vectors", () => {
  it("builds ps and kill vectors and refuses unsafe pids", () => {
    expect(psListArgv("linux")).toEqual(["ps", "-ww", "-Ao", "pid,ppid,user,pcpu,pmem,rss,args"]);
    expect(psPidArgv(42, "linux")).toEqual(["ps", "-ww", "-o", "pid,ppid,user,pcpu,pmem,rss,args", "-p", "42"]);
    expect(killArgv(42, true)).toEqual(["kill", "-9", "42"]);
    for (const pid of [0, 1, 4_194_305, "12a", 2.5, -3]) {
      expect(() => killArgv(pid as number, false)).toThrow(`Unsafe pid: ${JSON.stringify(pid)}`);
    }
    expect(killArgv(4_194_304, false)).toEqual(["kill", "4194304"]);
    expect(() => psListArgv("windows")).toThrow(
      "Process monitor is not supported for a local target on Windows. Use an SSH or remote target instead.",
    );
  });
});

describe("rows", () => {
  it("reads this machine's listing without the header", () => {
    const rows = parseProcessTable(PS);
    expect(rows.length).toBe(PS.trim().split("\n").length - 1);
    const kthreadd = rows.find((r) => r.pid === 2)!;
    expect(kthreadd).toMatchObject({ ppid: 0, user: "root", rss: 0, args: "[kthreadd]", command: "[kthreadd]" });
  });

  it.each([
    ["  PID  PPID USER     %CPU %MEM   RSS COMMAND"],
    [""],
    ["garbage"],
    ["12a 1 root 0.0 0.0 10 x"],
    ["4194305 1 root 0.0 0.0 10 x"],
    ["10 1 root -1 0.0 10 x"],
    ["10 1 root 1.0 .5 10 x"],
    ["10 1 root 1.0 0.5 1e3 x"],
  ])("refuses %j", (line) => expect(parseProcessRow(line)).toBeUndefined());

  it("fails on output with no rows", () => {
    expect(() => parseProcessTable("PID PPID USER %CPU %MEM RSS COMMAND\nnonsense\n")).toThrow(
      "ps returned no readable process rows. Refresh to retry.",
    );
  });

  it.each([
    ["/usr/bin/node --test x", "node"],
    ["/opt/My App/bin/server --port 80", "server"],
    ["python3 script.py", "python3"],
    ["C:\\tools\\x.exe", "x.exe"],
    ["", "?"],
    ["/usr/lib/", "?"],
  ])("names %j as %j", (line, name) => expect(processName(line)).toBe(name));
});

const row = (pid: number, cpu: number, command: string, extra: Partial<ProcessRow> = {}): ProcessRow => ({
  pid, ppid: 1, user: "root", cpu, mem: 0, rss: pid * 10, command, args: command, ...extra,
});

describe("sort, filter and counts", () => {
  const rows = [row(30, 5, "beta"), row(10, 5, "alpha"), row(20, 9, "gamma", { user: "nobody" })];
  it("sorts by CPU descending first with pid ascending on ties", () => {
    expect(sortRows(rows, INITIAL_SORT).map((r) => r.pid)).toEqual([20, 10, 30]);
    const byName = nextSort(INITIAL_SORT, "name");
    expect(byName).toEqual({ key: "name", descending: false });
    expect(sortRows(rows, byName).map((r) => r.pid)).toEqual([10, 30, 20]);
    expect(nextSort(byName, "name").descending).toBe(true);
    expect(nextSort(byName, "rss").descending).toBe(true);
  });
  it("filters by name, user and pid digits", () => {
    expect(filterRows(rows, "NOBODY").map((r) => r.pid)).toEqual([20]);
    expect(filterRows(rows, "3").map((r) => r.pid)).toEqual([30]);
    expect(filterRows(rows, "").length).toBe(3);
  });
  it.each([
    [1, 1, false, "1 process total"],
    [3, 2, true, "3 processes total · 2 shown"],
    [2000, 2000, false, "2000 processes total (first 500 rendered)"],
    [2000, 600, true, "2000 processes total · 600 shown (first 500 rendered)"],
  ])("count line %d/%d", (total, shown, filtered, text) => expect(countLine(total, shown, filtered)).toBe(text));
  it.each([[-1, "—"], [NaN, "—"], [512, "512 KB"], [2048, "2.0 MB"], [3 * 1_048_576, "3.00 GB"]])("formatRss(%d)", (n, t) =>
    expect(formatRss(n)).toBe(t),
  );
  it("words the kill prompt", () => {
    const p = killPrompt(row(99, 0, "x", { args: "y".repeat(250) }), true);
    expect(p.title).toBe("Force kill process");
    expect(p.message).toBe(`Force kill process "x" (pid 99)?\n\n${"y".repeat(200)}…\n\nThis sends SIGKILL — unsaved work in that process is lost.`);
  });
});

describe("verification and failures", () => {
  const listed = row(50, 0, "sleep", { args: "sleep 600" });
  it.each([
    ["header only, exit 1", "  PID  PPID USER     %CPU %MEM   RSS COMMAND\n", "", { code: 1, signal: null }, undefined],
    ["blank, exit 1", "", "", { code: 1, signal: null }, undefined],
  ])("%s is gone", (_n, out, err, result, expected) => expect(verifyProcess(out, err, result, 50)).toBe(expected));

  it.each([
    ["exit 1 with stderr", "", "ps: bad\n", { code: 1, signal: null }, "ps: bad"],
    ["signal", "", "", { code: null, signal: "SIGKILL" }, "ps verification failed (SIGKILL)."],
    ["exit 2", "", "", { code: 2, signal: null }, "ps verification failed (exit 2)."],
    ["exit 0 garbage", "garbage\n", "", { code: 0, signal: null }, "ps returned no readable process rows during verification."],
  ])("%s fails", (_n, out, err, result, message) => expect(() => verifyProcess(out, err, result, 50)).toThrow(message));

  it("compares identity", () => {
    expect(compareProcessIdentity(listed, undefined)).toBe("gone");
    expect(compareProcessIdentity(listed, { ...listed, args: "sleep 601" })).toBe("changed");
    expect(compareProcessIdentity(listed, { ...listed, user: "nobody" })).toBe("changed");
    expect(compareProcessIdentity(listed, { ...listed, cpu: 9 })).toBe("ok");
  });

  it.each([
    [null, "kill: (5) - No such process", "no-such-process"],
    [null, "kill: (5) - Operation not permitted", "permission"],
    [null, "sh: kill: command not found", "not-installed"],
    ["spawn kill ENOENT", "", "not-installed"],
    ["Connection reset", "", "transport"],
    [null, "", "unknown"],
  ])("classifies %j %j", (launch, stderr, kind) => expect(classifyKillFailure(launch, stderr).kind).toBe(kind));
});

describe("real runs on this machine", () => {
  const children: ChildProcess[] = [];
  afterEach(() => {
    for (const c of children.splice(0)) if (c.exitCode === null && c.signalCode === null) c.kill("SIGKILL");
  });
  const local = { kind: "local" } as const;
  const signal = () => new AbortController().signal;

  async function listed(pid: number, starter: Starter): Promise<ProcessRow> {
    const out = await runProcessCommand(local, psListArgv("linux"), null, signal(), starter);
    expect(out.result.code).toBe(0);
    const found = parseProcessTable(out.stdout).find((r) => r.pid === pid);
    expect(found).toBeDefined();
    return found!;
  }

  function sleeper(asUser?: string): ChildProcess {
    const argv = asUser ? ["setpriv", `--reuid=${asUser}`, `--regid=${asUser}`, "--clear-groups", "sleep", "600"] : ["sleep", "600"];
    const child = spawn(argv[0], argv.slice(1), { stdio: "ignore" });
    children.push(child);
    return child;
  }

  it("kills a listed sleep after verifying it", async () => {
    const child = sleeper();
    const starter = realStarter();
    const target = await listed(child.pid!, starter);
    expect(target.command).toBe("sleep");
    const gone = new Promise((r) => child.on("exit", r));
    await killProcess(local, target, false, null, signal(), "linux", starter);
    await gone;
    const after = await runProcessCommand(local, psPidArgv(child.pid!, "linux"), null, signal(), starter);
    expect(verifyProcess(after.stdout, after.stderr, after.result, child.pid!)).toBeUndefined();
  });

  it("runs no kill for a pid that exited meanwhile or changed", async () => {
    const child = sleeper();
    const ran: string[][] = [];
    const starter = realStarter(undefined, ran);
    const target = await listed(child.pid!, starter);
    await expect(killProcess(local, { ...target, args: "sleep 601" }, false, null, signal(), "linux", starter)).rejects.toThrow(CHANGED);
    const exited = new Promise((r) => child.on("exit", r));
    child.kill("SIGKILL");
    await exited;
    await expect(killProcess(local, target, true, null, signal(), "linux", starter)).rejects.toThrow(GONE);
    expect(ran.filter((a) => a[0] === "kill")).toEqual([]);
  });

  it("says permission denied when another user's process is not ours", async () => {
    const child = sleeper();
    const nobody = realStarter("65534");
    const target = await listed(child.pid!, nobody);
    await expect(killProcess(local, target, false, null, signal(), "linux", nobody)).rejects.toThrow(
      "Permission denied — you don't own that process.",
    );
    expect(child.exitCode).toBeNull();
  });
});
