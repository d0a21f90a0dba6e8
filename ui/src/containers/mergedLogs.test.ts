import { describe, expect, it } from "vitest";
import type { CommandHandle, ExitResult } from "../bridge/exec";
import { mergedLineFilter, type LineFilter } from "../monitoring/logBuffer";
import { LIMIT_TEXT, MergedLogSession, filterRecords, sourceColour, sourceColourClass, sourceKey, sourceLabel, sourceTailArgv, type LogSource } from "./mergedLogs";

const ID = (n: number) => String(n).padStart(64, "a");
const docker = (n: number, name = `c${n}`): LogSource => ({ kind: "docker", id: ID(n), name });

interface Fake {
  out(t: string): void;
  err(t: string): void;
  end(r: ExitResult): void;
  cancelled: boolean;
}

// Runs whose output and end the test drives; a cancel ends the run as the
// core does, after the cancel arrives.
function harness() {
  const runs = new Map<string, Fake>();
  const launch = async (source: LogSource) => {
    let out: (t: string) => void = () => {};
    let err: (t: string) => void = () => {};
    let end!: (r: ExitResult) => void;
    const fake: Fake = { out: (t) => out(t), err: (t) => err(t), end: (r) => end(r), cancelled: false };
    runs.set(sourceKey(source), fake);
    const handle: Partial<CommandHandle> = {
      onStdoutText: (f) => void (out = f),
      onStderrText: (f) => void (err = f),
      onExit: new Promise<ExitResult>((r) => (end = r)),
      cancel: () => void (fake.cancelled = true),
    };
    return handle as CommandHandle;
  };
  const session = new MergedLogSession(launch, () => {});
  const settle = () => new Promise((r) => setTimeout(r, 0));
  const texts = () => session.ring.snapshot().map((r) => `[${r.label}] ${r.text}`);
  return { session, runs, settle, texts };
}

describe("sources", () => {
  it("labels without control or bidirectional characters, keys and colours stably", () => {
    expect(sourceLabel({ kind: "docker", id: ID(1), name: "we\u0007b\u202e1" })).toBe("docker/web1");
    expect(sourceLabel({ kind: "docker", id: ID(1), name: "" })).toBe(`docker/${ID(1)}`);
    expect(sourceLabel({ kind: "k8s", context: "kind-a", namespace: "ns", pod: "p", container: "c" })).toBe("k8s/kind-a/ns/p/c");
    expect(sourceKey({ kind: "k8s", context: "kind-a", namespace: "ns", pod: "p" })).toBe('["k8s","kind-a","ns","p",""]');
    // 31-hash of "ab" is 97 * 31 + 98 = 3105, and 3105 % 5 = 0.
    expect(sourceColour("ab")).toBe("var(--accent)");
    expect(sourceTailArgv(docker(1), 9_999)).toContain("5000");
    expect(sourceTailArgv(docker(1), -1)).toContain("200");
  });
});

describe("a merged session", () => {
  it("tags lines by source in arrival order, flushes partial lines at the end and says how the stream ended", async () => {
    const { session, runs, settle, texts } = harness();
    session.select(docker(1, "web"));
    session.select(docker(2, "db"));
    await settle();
    runs.get(sourceKey(docker(1)))!.out("one\ntw");
    runs.get(sourceKey(docker(2)))!.err("Error: No such container\n");
    runs.get(sourceKey(docker(1)))!.out("o\n");
    runs.get(sourceKey(docker(2)))!.end({ code: 1, signal: null });
    runs.get(sourceKey(docker(1)))!.out("tail");
    runs.get(sourceKey(docker(1)))!.end({ code: 0, signal: null });
    await settle();
    expect(texts()).toEqual([
      "[docker/web] one",
      "[docker/db] Error: No such container",
      "[docker/web] two",
      "[docker/db] Stream exited with code 1. See source output above.",
      "[docker/web] tail",
      "[docker/web] Stream ended (the source may have stopped).",
    ]);
    expect([...session.entries.values()].map((e) => e.status)).toEqual(["ended", "error"]);
  });

  it("refuses a ninth source until a deselected one has really stopped", async () => {
    const { session, runs, settle } = harness();
    for (let i = 1; i <= 8; i++) session.select(docker(i));
    await settle();
    expect(() => session.select(docker(9))).toThrow(LIMIT_TEXT);
    session.deselect(sourceKey(docker(1)));
    expect(runs.get(sourceKey(docker(1)))!.cancelled).toBe(true);
    expect(session.occupied).toBe(8);
    expect(() => session.select(docker(9))).toThrow(LIMIT_TEXT);
    runs.get(sourceKey(docker(1)))!.end({ code: null, signal: "SIGTERM" });
    await settle();
    expect(session.entries.has(sourceKey(docker(1)))).toBe(false);
    session.select(docker(9));
    expect(session.occupied).toBe(8);
  });

  it("ignores output after a deselect, retries an ended source and keeps 5,000 records", async () => {
    const { session, runs, settle, texts } = harness();
    const s = docker(1, "web");
    session.select(s);
    await settle();
    runs.get(sourceKey(s))!.end({ code: 0, signal: null });
    await settle();
    session.retry(sourceKey(s));
    await settle();
    const again = runs.get(sourceKey(s))!;
    for (let i = 0; i < 5_010; i++) again.out(`l${i}\n`);
    expect(session.ring.size).toBe(5_000);
    expect(session.ring.droppedTotal).toBeGreaterThanOrEqual(10);
    session.deselect(sourceKey(s));
    again.out("late\n");
    expect(texts().at(-1)).toBe("[docker/web] Stopped following.");
    session.dispose();
    expect(session.entries.size).toBe(0);
  });
});

it("every source colour has its class in the page's styles; another colour has none", async () => {
  const { readFileSync } = await import("node:fs");
  const css = readFileSync(new URL("../styles/logs.css", import.meta.url), "utf8");
  for (const key of ["docker/a", "docker/b", "k8s/c/n/p", "k8s/c/n/p/x", "docker/e", "docker/f", "docker/g"]) {
    const colour = sourceColour(key);
    const cls = sourceColourClass(colour);
    expect(cls).toMatch(/^mlogs-tag-\d$/);
    expect(css).toContain(`.${cls} { color: ${colour}; }`);
  }
  expect(sourceColourClass("red")).toBeNull();
});

describe("filterRecords", () => {
  it("tests a record once per filter: later frames test only what arrived since, another filter tests all again", async () => {
    const { session, runs, settle } = harness();
    session.select(docker(1, "web"));
    await settle();
    runs.get(sourceKey(docker(1)))!.out("GET /a 200\nGET /b 500\n");
    // Counts the lines each filter was asked about.
    const counting = (query: string) => {
      const inner = mergedLineFilter(query);
      const seen: string[] = [];
      const filter: LineFilter = { ...inner, test: (line) => (seen.push(line), inner.test(line)) };
      return { filter, seen };
    };
    const five = counting("500|web] get /a");
    const frame = (f: LineFilter) => filterRecords(session.ring.snapshot(), f).map((r) => r.line);
    expect(frame(five.filter)).toEqual(["[docker/web] GET /a 200", "[docker/web] GET /b 500"]);
    expect(five.seen).toHaveLength(2);
    runs.get(sourceKey(docker(1)))!.out("GET /c 500\nGET /d 200\n");
    expect(frame(five.filter)).toEqual(["[docker/web] GET /a 200", "[docker/web] GET /b 500", "[docker/web] GET /c 500"]);
    expect(five.seen).toEqual(["[docker/web] GET /a 200", "[docker/web] GET /b 500", "[docker/web] GET /c 500", "[docker/web] GET /d 200"]);
    const two = counting("200");
    expect(frame(two.filter)).toEqual(["[docker/web] GET /a 200", "[docker/web] GET /d 200"]);
    expect(two.seen).toHaveLength(4);
    // Back to the first filter: the records were last tested with another, so all are tested again.
    expect(frame(five.filter)).toHaveLength(3);
  });
});
