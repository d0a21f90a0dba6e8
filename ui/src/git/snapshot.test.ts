import { describe, expect, test, vi } from "vitest";

// Each git run as a handle the test ends: the words it was started with,
// in start order, and its output once ended.
const runs = vi.hoisted(() => [] as { words: string[]; end(out: string, code?: number): void }[]);
vi.mock("../bridge/exec", () => ({
  runCommand: (_location: unknown, argv: string[]) => {
    let out: ((c: Uint8Array) => void) | null = null;
    let finish!: (r: { code: number; signal: null }) => void;
    const onExit = new Promise<{ code: number; signal: null }>((r) => (finish = r));
    runs.push({
      words: argv,
      end(text, code = 0) {
        out?.(new TextEncoder().encode(text));
        finish({ code, signal: null });
      },
    });
    return { onStdout: (l: (c: Uint8Array) => void) => (out = l), onStderr: () => {}, onExit, cancel: () => {} };
  },
}));

import { repoSnapshot, type GitContext } from "./gitLayer";

const ctx = (kind: "local" | "ssh"): GitContext => ({
  project: { id: "p", name: "p", root: "/r", trust: "trusted", location: kind === "local" ? { kind } : { kind, hostId: "h" } } as GitContext["project"],
  root: "/r",
  host: null,
});
const verb = (argv: string[]) => argv.find((w) => ["status", "for-each-ref", "worktree"].includes(w));
const tick = () => new Promise((r) => setTimeout(r, 0));

describe("repoSnapshot", () => {
  test("locally the three reads start together; a failure is the first in order", async () => {
    runs.length = 0;
    const snap = repoSnapshot(ctx("local"));
    await tick();
    expect(runs.map((r) => verb(r.words))).toEqual(["status", "for-each-ref", "worktree"]);
    runs[2].end("worktree /r\0HEAD 0123456789abcdef0123456789abcdef01234567\0branch refs/heads/main\0\0");
    runs[1].end("main\0*\x000123456789abcdef0123456789abcdef01234567\0\n", 1);
    runs[0].end("# branch.oid 0123456789abcdef0123456789abcdef01234567\0# branch.head main\0", 128);
    // The status's failure, not the branch listing's that ended first.
    await expect(snap).rejects.toThrow(/^Git exited 128/);
  });

  test("over SSH each read starts once the one before has ended", async () => {
    runs.length = 0;
    const snap = repoSnapshot(ctx("ssh"));
    await tick();
    expect(runs.map((r) => verb(r.words))).toEqual(["status"]);
    runs[0].end("# branch.oid 0123456789abcdef0123456789abcdef01234567\0# branch.head main\0");
    await tick();
    expect(runs.map((r) => verb(r.words))).toEqual(["status", "for-each-ref"]);
    runs[1].end("main\0*\x000123456789abcdef0123456789abcdef01234567\0\n");
    await tick();
    runs[2].end("worktree /r\0HEAD 0123456789abcdef0123456789abcdef01234567\0branch refs/heads/main\0\0");
    const s = await snap;
    expect(s.branches.map((b) => b.name)).toEqual(["main"]);
    expect(s.worktrees).toHaveLength(1);
  });
});
