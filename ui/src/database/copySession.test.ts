import { describe, expect, test, vi } from "vitest";
import type { HostRecord } from "../bridge/backend";
import type { CommandHandle } from "../bridge/exec";
import type { DbConnection } from "./client";
import { COPY_DRIVER_SCRIPT, COPY_TEXTS, openCopySession, resolveCopySshProfile } from "./copySession";

// A worker that answers what `reply` says for each request line.
function fakeWorker(reply: (request: Record<string, unknown>) => string | null) {
  let emit: (t: string) => void = () => {};
  let exit: (r: { code: number | null; signal: string | null }) => void = () => {};
  const written: string[] = [];
  const handle: CommandHandle = {
    execId: "w",
    onStdout() {},
    onStderr() {},
    onStdoutText: (l) => void (emit = l),
    onStderrText() {},
    onExit: new Promise((r) => (exit = r)),
    write: async (text) => {
      written.push(text);
      const answer = reply(JSON.parse(text));
      if (answer !== null) queueMicrotask(() => emit(answer));
    },
    cancel: vi.fn(),
  };
  return { handle, written, emit: (t: string) => emit(t), exit: () => exit({ code: 1, signal: null }) };
}

const conn: DbConnection = { id: "c", name: "c", engine: "sqlite", location: { kind: "local" }, filePath: "/tmp/x.db" };
const ok = (value: unknown = null) => JSON.stringify({ ok: true, value }) + "\n";

async function sessionWith(reply: (r: Record<string, unknown>) => string | null, timeoutMs?: number) {
  const w = fakeWorker(reply);
  const s = await openCopySession(conn, true, false, false, { run: () => w.handle, requestTimeoutMs: timeoutMs });
  return { s, w };
}

describe("the copy worker's script", () => {
  test("stays under 96 KiB, and under 128 KiB as one single-quoted shell word; no NUL in the argument", () => {
    expect(COPY_DRIVER_SCRIPT.includes("\0")).toBe(false);
    const bytes = new TextEncoder().encode(COPY_DRIVER_SCRIPT).length;
    expect(bytes).toBeLessThan(96 * 1024);
    const quoted = `'${COPY_DRIVER_SCRIPT.replace(/'/g, `'\\''`)}'`;
    expect(new TextEncoder().encode(quoted).length).toBeLessThan(128 * 1024);
    // The SSH exec request is one packet, and the SSH library refuses one
    // whose payload is 35000 - 256 bytes or more: the working folder, the
    // other words of the command and the request's own fields (about 55
    // bytes) go beside the script.
    expect(new TextEncoder().encode(quoted).length).toBeLessThan(34400);
  });
});

describe("the copy session", () => {
  test("open sends the connection and the stored password; argv is python3 -u -c script", async () => {
    const w = fakeWorker(() => ok());
    let argv: string[] = [];
    const secrets = { get: async (id: string) => (id === "db:p" ? "pw" : null), set: async () => {}, delete: async () => {} };
    const pgc: DbConnection = { ...conn, id: "p", engine: "postgres", hasStoredPassword: true };
    await openCopySession(pgc, true, true, true, { run: (_l, a, o) => ((argv = a), expect(o).toEqual({ cwd: "/", stdinOpen: true, interactive: false }), w.handle), secrets });
    expect(argv).toEqual(["python3", "-u", "-c", COPY_DRIVER_SCRIPT]);
    expect(JSON.parse(w.written[0])).toEqual({ op: "open", connection: pgc, readOnly: true, writableTarget: true, crossEngine: true, password: "pw" });
    await expect(openCopySession(pgc, true, false, false, { run: () => w.handle, secrets: { ...secrets, get: async () => null } })).rejects.toThrow(
      COPY_TEXTS.dbPassword,
    );
  });

  test("one request at a time; an error answer sticks; close is idempotent", async () => {
    const { s, w } = await sessionWith((r) => (r.op === "bad" ? JSON.stringify({ ok: false, error: "No active write transaction" }) + "\n" : r.op === "slow" ? null : ok(r.op)));
    expect(await s.request({ op: "identity" })).toBe("identity");
    const slow = s.request({ op: "slow" });
    await expect(s.request({ op: "identity" })).rejects.toThrow(COPY_TEXTS.sequential);
    w.emit(ok("late"));
    expect(await slow).toBe("late");
    await expect(s.request({ op: "bad" })).rejects.toThrow("No active write transaction");
    await expect(s.request({ op: "identity" })).rejects.toThrow("No active write transaction");
    await s.close();
    expect(w.handle.cancel).toHaveBeenCalled();
  });

  test.each([
    ["not JSON", "nope\n", COPY_TEXTS.invalidResponse],
    ["ok not a boolean", '{"ok": 1}\n', COPY_TEXTS.invalidResponse],
    ["an error that is not text", '{"ok": false, "error": 5}\n', COPY_TEXTS.workerFailed],
  ])("a reply that is %s fails the session", async (_what, reply, message) => {
    const { s } = await sessionWith((r) => (r.op === "open" ? ok() : reply));
    await expect(s.request({ op: "identity" })).rejects.toThrow(message);
    await expect(s.request({ op: "identity" })).rejects.toThrow(message);
  });

  test("an oversized request is refused on this side; a time-out and an early exit fail the session", async () => {
    const { s } = await sessionWith((r) => (r.op === "open" ? ok() : null), 50);
    await expect(s.request({ op: "insert", rows: ["x".repeat(8 * 1024 * 1024)] })).rejects.toThrow(COPY_TEXTS.tooLarge);
    await expect(s.request({ op: "identity" })).rejects.toThrow(COPY_TEXTS.timedOut);
    await expect(s.request({ op: "identity" })).rejects.toThrow(COPY_TEXTS.timedOut);
    const second = await sessionWith((r) => (r.op === "open" ? ok() : null));
    const pending = second.s.request({ op: "identity" });
    second.w.exit();
    await expect(pending).rejects.toThrow(COPY_TEXTS.exited);
    const third = await sessionWith((r) => (r.op === "open" ? ok() : null));
    const waiting = third.s.request({ op: "identity" });
    third.w.emit("x".repeat(8 * 1024 * 1024 + 1));
    await expect(waiting).rejects.toThrow(COPY_TEXTS.responseTooLarge);
  });
});

describe("the SSH profile for a copy", () => {
  const host = (id: string, over: Partial<HostRecord> = {}): HostRecord => ({ id, host: id, port: 22, username: "u", auth: "password", ...over });
  const deps = (hosts: HostRecord[], secrets: Record<string, string>, statuses = [{ enabled: false, unlocked: false }]) => {
    let n = 0;
    return {
      vaultStatus: async () => statuses[Math.min(n++, statuses.length - 1)],
      loadHosts: async () => hosts,
      secrets: { get: async (id: string) => secrets[id] ?? null, set: async () => {}, delete: async () => {} },
    };
  };

  test("fills the password and the jump host's passphrase", async () => {
    const hosts = [host("a", { jump: host("j", { auth: "key" }) }), host("j", { auth: "key" })];
    const r = await resolveCopySshProfile("a", deps(hosts, { a: "pw", j: "phrase" }));
    expect([r.password, r.jump?.passphrase, r.jump?.password]).toEqual(["pw", "phrase", null]);
  });

  test.each([
    ["a locked vault", "a", [host("a")], {}, [{ enabled: true, unlocked: false }], COPY_TEXTS.vaultLocked],
    ["a missing host", "b", [host("a")], {}, undefined, COPY_TEXTS.hostUnavailable],
    ["a telnet host", "a", [host("a", { protocol: "telnet" })], {}, undefined, COPY_TEXTS.hostUnavailable],
    ["a cycle", "a", [host("a", { auth: "agent", jump: host("b", { auth: "agent" }) }), host("b", { auth: "agent", jump: host("a") })], {}, undefined, COPY_TEXTS.cyclicJump],
    ["no stored password", "a", [host("a")], {}, undefined, COPY_TEXTS.sshSecret],
    ["locked meanwhile", "a", [host("a")], { a: "pw" }, [{ enabled: true, unlocked: true }, { enabled: true, unlocked: false }], COPY_TEXTS.lockedDuring],
  ])("%s is refused", async (_what, id, hosts, secrets, statuses, message) => {
    await expect(resolveCopySshProfile(id, deps(hosts, secrets, statuses))).rejects.toThrow(message);
  });
});
