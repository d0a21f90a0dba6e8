import { afterAll, beforeAll, describe, expect, test, vi } from "vitest";
import { installFakeBridge, settle, type FakeBridge } from "../../tests/support/fake-bridge";
import { MAX_HELD_STREAM_BYTES, runCommand, runCommandBytes, runCommandText } from "./exec";

// Output of known Base64 texts is decoded once, ahead of the test: the held
// output bound needs more than 16 MiB, and decoding that much again in the
// test took seconds on a loaded machine, past the test's time limit. Every
// other text goes through the real decoder.
const known = vi.hoisted(() => new Map<string, Uint8Array>());
vi.mock("./backend", async (importOriginal) => {
  const real = await importOriginal<typeof import("./backend")>();
  return { ...real, base64ToBytes: (text: string) => known.get(text) ?? real.base64ToBytes(text) };
});

// The handle's routing tables and subscriptions live for the whole page, so
// one bridge serves every test; each test uses its own run ids.
let fake: FakeBridge;
beforeAll(() => {
  fake = installFakeBridge();
});

const b64 = (text: string | Uint8Array) => Buffer.from(text as never).toString("base64");
const local = { kind: "local" } as const;
let counter = 0;

// exec_run answers with a fresh id once `release` is called, so a test can
// emit events before the page knows the id.
function deferredRun() {
  const id = `run-${++counter}`;
  let release!: () => void;
  const answered = new Promise<void>((r) => (release = r));
  fake.handle("exec_run", async () => {
    await answered;
    return id;
  });
  return { id, release };
}

const output = (execId: string, stream: string, data: string | Uint8Array) =>
  fake.emit("exec-output", { execId, stream, data: b64(data) });
const exit = (execId: string, code: number | null = 0, error: string | null = null) =>
  fake.emit("exec-exit", { execId, code, signal: null, error });

describe("runCommand", () => {
  test("output and the exit that arrive before the id are delivered in order", async () => {
    const { id, release } = deferredRun();
    const run = runCommand(local, ["echo"]);
    const seen: string[] = [];
    run.onStdoutText((t) => seen.push(`out:${t}`));
    run.onStderrText((t) => seen.push(`err:${t}`));
    await settle();
    output(id, "stdout", "one ");
    output(id, "stderr", "oops");
    output(id, "stdout", "two");
    exit(id, 3);
    expect(seen).toEqual([]);
    release();
    await expect(run.onExit).resolves.toEqual({ code: 3, signal: null });
    expect(seen).toEqual(["out:one ", "err:oops", "out:two"]);
    expect(run.execId).toBe(id);
  });

  test("once the events are subscribed, a run reaches the core in the turn that started it", async () => {
    const first = deferredRun();
    const warm = runCommand(local, ["true"]);
    first.release();
    exit(first.id);
    await warm.onExit;
    const { id, release } = deferredRun();
    const before = fake.callsOf("exec_run").length;
    const run = runCommand(local, ["echo", "now"], { cwd: "/tmp" });
    // Nothing awaited yet: a redraw queued in this turn cannot go first.
    const calls = fake.callsOf("exec_run");
    expect(calls).toHaveLength(before + 1);
    expect(calls[calls.length - 1].args).toMatchObject({ location: local, argv: ["echo", "now"], cwd: "/tmp" });
    release();
    exit(id, 0);
    await expect(run.onExit).resolves.toEqual({ code: 0, signal: null });
  });

  test("cancel before the id is known is sent once the id arrives", async () => {
    const { id, release } = deferredRun();
    fake.handle("exec_cancel", () => null);
    const run = runCommand(local, ["sleep", "9"]);
    run.cancel();
    await settle();
    expect(fake.callsOf("exec_cancel").filter((c) => c.args.execId === id)).toHaveLength(0);
    release();
    await settle();
    expect(fake.callsOf("exec_cancel").filter((c) => c.args.execId === id)).toHaveLength(1);
    await expect(run.write("x")).rejects.toThrow("Exec stdin is closed.");
    exit(id);
    await run.onExit;
  });

  test("write needs standard input open and not cancelled", async () => {
    const { id, release } = deferredRun();
    fake.handle("exec_write", () => null);
    const closed = runCommand(local, ["cat"]);
    const before = fake.callsOf("exec_write").length;
    await expect(closed.write("data")).rejects.toThrow("Exec stdin is closed.");
    expect(fake.callsOf("exec_write")).toHaveLength(before);
    release();
    exit(id);
    await closed.onExit;

    const second = deferredRun();
    const open = runCommand(local, ["cat"], { stdinOpen: true });
    second.release();
    await open.write("hello");
    expect(fake.callsOf("exec_write").at(-1)?.args).toEqual({ execId: second.id, data: "hello" });
    open.cancel();
    await expect(open.write("more")).rejects.toThrow("Exec cancelled.");
    exit(second.id);
    await open.onExit;
  });

  test("a character split across chunks reaches text listeners whole", async () => {
    const { id, release } = deferredRun();
    release();
    const run = runCommand(local, ["x"]);
    const text: string[] = [];
    run.onStdoutText((t) => text.push(t));
    await settle();
    const euro = new TextEncoder().encode("€"); // three bytes
    output(id, "stdout", euro.subarray(0, 1));
    output(id, "stdout", euro.subarray(1));
    output(id, "stdout", new Uint8Array([0xe2, 0x82])); // an unfinished character at the end
    exit(id);
    await run.onExit;
    expect(text.join("")).toBe("€\uFFFD");
  });

  test("held bytes go to the first byte listener only", async () => {
    const { id, release } = deferredRun();
    release();
    const run = runCommand(local, ["x"]);
    await settle();
    output(id, "stdout", "early");
    const first: string[] = [];
    const second: string[] = [];
    run.onStdout((c) => first.push(Buffer.from(c).toString()));
    run.onStdout((c) => second.push(Buffer.from(c).toString()));
    output(id, "stdout", "late");
    exit(id);
    await run.onExit;
    expect(first).toEqual(["early", "late"]);
    expect(second).toEqual(["late"]);
  });

  test("output held for a stream nobody reads is bounded", async () => {
    const { id, release } = deferredRun();
    release();
    const run = runCommand(local, ["x"]);
    await settle();
    const chunk = new Uint8Array(4 * 1024 * 1024);
    const data = b64(chunk);
    known.set(data, chunk);
    for (let i = 0; i < 6; i++) fake.emit("exec-output", { execId: id, stream: "stdout", data });
    known.delete(data);
    let held = 0;
    run.onStdout((c) => (held += c.length));
    expect(held).toBeLessThanOrEqual(MAX_HELD_STREAM_BYTES);
    expect(held).toBeGreaterThan(0);
    exit(id);
    await run.onExit;
  });

  test("what reaches the run's listeners, or is held for none, is acknowledged to the core", async () => {
    const { id, release } = deferredRun();
    fake.handle("ack_output", () => null);
    const run = runCommand(local, ["x"]);
    run.onStdout(() => {});
    await settle();
    output(id, "stdout", "early"); // before the id: held until the run attaches
    release();
    await settle();
    output(id, "stdout", "abc");
    output(id, "stderr", "nobody listens"); // held for a listener that may never come
    exit(id);
    await run.onExit;
    const want = "early".length + "abc".length + "nobody listens".length;
    await vi.waitFor(() => expect(ackedBytes(id)).toBe(want), { timeout: 10000 });
  });

  test("a failed start rejects the exit, writes and collectors with the core's text", async () => {
    fake.handle("exec_run", () => Promise.reject("argv must not be empty"));
    const run = runCommand(local, [], { stdinOpen: true });
    await expect(run.onExit).rejects.toBe("argv must not be empty");
    await expect(run.write("x")).rejects.toBe("argv must not be empty");
    await expect(runCommandText(local, [])).rejects.toBe("argv must not be empty");
  });
});

// The bytes of run `id` acknowledged to the core so far (acknowledgements
// leave in batches, a turn or a frame later).
const ackedBytes = (id: string) =>
  fake
    .callsOf("ack_output")
    .flatMap((c) => c.args.runs as [string, number][])
    .filter(([execId]) => execId === id)
    .reduce((n, [, bytes]) => n + bytes, 0);

// Output of a run started with `text`, as the core sends it.
const textOutput = (execId: string, stream: string, text: string, bytes: number) =>
  fake.emit("exec-output", { execId, stream, text, bytes });

describe("runs read as text", () => {
  test("the core is asked for text, and its text reaches listeners as sent, acknowledged by its bytes", async () => {
    const { id, release } = deferredRun();
    fake.handle("ack_output", () => null);
    const run = runCommand(local, ["x"], { text: true });
    expect(fake.callsOf("exec_run").at(-1)?.args).toMatchObject({ text: true });
    const out: string[] = [];
    const err: string[] = [];
    run.onStdoutText((t) => out.push(t));
    run.onStderrText((t) => err.push(t));
    release();
    await settle();
    // A byte order mark only where the stream starts is dropped, as a decoder drops it.
    textOutput(id, "stdout", "\uFEFFa\u0000\uFFFD", 6);
    textOutput(id, "stdout", "\uFEFFb", 4);
    textOutput(id, "stderr", "\uFFFDwarn", 5);
    exit(id);
    await run.onExit;
    expect(out).toEqual(["a\u0000\uFFFD", "\uFEFFb"]);
    expect(err).toEqual(["\uFFFDwarn"]);
    await vi.waitFor(() => expect(ackedBytes(id)).toBe(15), { timeout: 10000 });
  });

  test("text held for a listener still to come goes to it; a byte listener gets its UTF-8", async () => {
    const { id, release } = deferredRun();
    release();
    const run = runCommand(local, ["x"], { text: true });
    await settle();
    textOutput(id, "stdout", "é", 2);
    textOutput(id, "stdout", "€", 3);
    textOutput(id, "stderr", "x", 1);
    const text: string[] = [];
    run.onStdoutText((t) => text.push(t));
    const bytes: number[] = [];
    run.onStderr((c) => bytes.push(...c));
    textOutput(id, "stderr", "ü", 2);
    exit(id);
    await run.onExit;
    expect(text).toEqual(["é€"]);
    expect(bytes).toEqual([...new TextEncoder().encode("xü")]);
  });

  test("a run that keeps its last output asks for it, and hears of what was dropped in order", async () => {
    const { id, release } = deferredRun();
    const run = runCommand(local, ["x"], { text: true, keepLast: 600 });
    expect(fake.callsOf("exec_run").at(-1)?.args).toMatchObject({ text: true, keepLast: 600 });
    const seen: string[] = [];
    run.onStdoutText((t) => seen.push(t));
    run.onDropped!((stream, bytes) => seen.push(`dropped ${stream} ${bytes}`));
    release();
    await settle();
    textOutput(id, "stdout", "a", 1);
    fake.emit("exec-output", { execId: id, stream: "stdout", dropped: 5000 });
    textOutput(id, "stdout", "b", 1);
    exit(id);
    await run.onExit;
    expect(seen).toEqual(["a", "dropped stdout 5000", "b"]);
  });

  test("runCommandText asks for text", async () => {
    const { id, release } = deferredRun();
    const pending = runCommandText(local, ["x"]);
    await settle();
    expect(fake.callsOf("exec_run").at(-1)?.args).toMatchObject({ text: true });
    textOutput(id, "stdout", "h\u00e9", 3);
    textOutput(id, "stdout", "llo", 3);
    exit(id, 0);
    release();
    expect(await pending).toEqual({ stdout: "héllo", stderr: "", result: { code: 0, signal: null } });
  });
});

describe("collectors", () => {
  test("join each stream and decode it once", async () => {
    const { id, release } = deferredRun();
    const pending = runCommandText(local, ["x"]);
    await settle();
    const bytes = new TextEncoder().encode("héllo");
    output(id, "stdout", bytes.subarray(0, 2));
    output(id, "stdout", bytes.subarray(2));
    output(id, "stderr", "warn");
    exit(id, 0);
    release();
    expect(await pending).toEqual({ stdout: "héllo", stderr: "warn", result: { code: 0, signal: null } });
  });

  test("an exit carrying an error rejects with exactly that text", async () => {
    const { id, release } = deferredRun();
    release();
    const bytes = runCommandBytes(local, ["x"]);
    await settle();
    exit(id, null, "process killed by signal KILL");
    await expect(bytes).rejects.toThrow(new Error("process killed by signal KILL"));
  });
});

describe("text sent apart from the deliveries", () => {
  // The web process's holder of pieces, as the page sees it: each token's
  // text once.
  const pieces = new Map<string, string>();
  beforeAll(() => {
    vi.stubGlobal("window", { __PELKO_OUTPUT__: {
      take(token: string) {
        const text = pieces.get(token);
        if (text === undefined) throw new Error("Unknown output piece.");
        pieces.delete(token);
        return text;
      },
    } });
  });
  afterAll(() => vi.unstubAllGlobals());
  const piece = (execId: string, stream: string, token: string, text: string, bytes: number) => {
    pieces.set(token, text);
    fake.emit("exec-output", { execId, stream, bulk: token, bytes });
  };

  test("a piece, inline text and the exit reach listeners in order, each piece taken once", async () => {
    const { id, release } = deferredRun();
    fake.handle("ack_output", () => null);
    const run = runCommand(local, ["x"], { text: true });
    const seen: string[] = [];
    run.onStdoutText((t) => seen.push(t));
    await settle();
    piece(id, "stdout", "t1", "\uFEFFbig", 6); // before the id: taken at once, held
    release();
    await settle();
    textOutput(id, "stdout", "small", 5);
    piece(id, "stdout", "t2", "again", 5);
    exit(id, 0);
    await expect(run.onExit).resolves.toEqual({ code: 0, signal: null });
    expect(seen.join("")).toBe("bigsmallagain");
    expect(pieces.size).toBe(0);
    await vi.waitFor(() => expect(ackedBytes(id)).toBe(16));
  });

  test("a piece that cannot be had ends the run with the reason, acknowledged, and the run is cancelled", async () => {
    const { id, release } = deferredRun();
    fake.handle("ack_output", () => null);
    fake.handle("exec_cancel", () => null);
    release();
    const run = runCommand(local, ["x"], { text: true });
    const seen: string[] = [];
    run.onStdoutText((t) => seen.push(t));
    await settle();
    textOutput(id, "stdout", "before ", 7);
    fake.emit("exec-output", { execId: id, stream: "stdout", bulk: "never-sent", bytes: 9 });
    textOutput(id, "stdout", "after", 5);
    await expect(run.onExit).rejects.toThrow(
      new Error("Part of the output of the command was lost: Unknown output piece."),
    );
    expect(seen).toEqual(["before "]);
    await vi.waitFor(() => expect(fake.callsOf("exec_cancel").filter((c) => c.args.execId === id)).toHaveLength(1));
    exit(id, null, null);
    await vi.waitFor(() => expect(ackedBytes(id)).toBe(21));
  });
});
