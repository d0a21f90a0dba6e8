import { describe, expect, test } from "vitest";
import {
  applySyncPlan, buildSyncPlan, isSyncIgnored, openSftpForSync, parseSyncConflict, parseSyncIgnores, planRows,
  scanSyncTree, SYNC_APPLY_IN_FLIGHT, SYNC_LIST_AHEAD, watchAndPush, WATCH_STOPPED_TEXT, type SyncApi, type SyncEntry,
  type SyncLister, type SyncRow,
} from "./folderSync";

const f = (path: string, size: number, mtime: number): SyncEntry => ({ path, size, mtime });
const d = (path: string): SyncEntry => ({ path, kind: "directory", size: 0, mtime: 1_000 });
const u = (path: string): SyncEntry => ({ path, kind: "unsupported", size: 0, mtime: 1_000 });

describe("ignore list", () => {
  test.each([
    ["node_modules\n  build/out/ \n\nnode_modules\r\n.git", ["node_modules", "build/out", ".git"]],
    ["", []],
  ])("%j parses to %j", (text, want) => expect(parseSyncIgnores(text)).toEqual(want));

  test.each([
    ["*.log", "Ignore entries use literal names or relative paths, without glob patterns."],
    ["a/[b]", "Ignore entries use literal names or relative paths, without glob patterns."],
    ["!keep", "Ignore entries use literal names or relative paths, without glob patterns."],
    ["../up", "Unsafe relative sync path: ../up"],
    ["a//b", "Unsafe relative sync path: a//b"],
    ["a\\b", "Unsafe relative sync path: a\\b"],
  ])("%j is refused", (text, message) => expect(() => parseSyncIgnores(text)).toThrow(message));

  test.each([
    ["node_modules", "a/b/node_modules/x.js", true],
    ["node_modules", "node_modules", true],
    ["node_modules", "my_node_modules/x", false],
    ["build/out", "build/out/x/y", true],
    ["build/out", "build/out", true],
    ["build/out", "src/build/out", false],
    ["build/out", "build/outer", false],
  ])("%s hides %s: %s", (entry, path, hidden) => expect(isSyncIgnored(path, [entry])).toBe(hidden));
});

describe("plan", () => {
  const S = 1_700_000_000_000;
  // [name, local, remote, direction, deletes, path, action, reason]
  const cases: [string, SyncEntry[], SyncEntry[], "push" | "pull", boolean, string, string, string][] = [
    ["new file", [f("a", 3, S)], [], "push", false, "a", "upload", "New file"],
    ["pull new", [], [f("a", 3, S)], "pull", false, "a", "download", "New file"],
    ["destination a second newer", [f("a", 3, S)], [f("a", 3, S + 1000)], "push", false, "a", "conflict", "Destination is newer; review both copies"],
    ["same second, other size", [f("a", 3, S + 900)], [f("a", 4, S)], "push", false, "a", "upload", "Size changed"],
    ["same second within it", [f("a", 3, S)], [f("a", 3, S + 999)], "push", false, "a", "skip", "Unchanged"],
    ["source newer", [f("a", 3, S + 5000)], [f("a", 3, S)], "push", false, "a", "upload", "Mtime changed"],
    ["source mtime unknown", [f("a", 3, 0)], [], "push", false, "a", "conflict", "Unknown mtime; cannot safely compare"],
    ["destination mtime unknown", [f("a", 3, S)], [f("a", 3, 0)], "push", false, "a", "conflict", "Unknown mtime; cannot safely compare"],
    ["parent is a file elsewhere", [d("x"), f("x/y", 1, S)], [f("x", 1, S)], "push", false, "x/y", "conflict", "A parent path is not a directory"],
    ["link", [u("l")], [], "push", false, "l", "conflict", "Symlinks and special files are not synced"],
    ["collision", [d("c")], [f("c", 1, S)], "push", false, "c", "conflict", "File/directory collision"],
    ["folder", [d("c")], [], "push", true, "c", "skip", "Directory (created as needed; never deleted)"],
    ["folder only on destination", [], [d("c")], "push", true, "c", "skip", "Directory (created as needed; never deleted)"],
    ["extra, deletes off", [], [f("e", 1, S)], "push", false, "e", "skip", "Only on destination; deletes disabled"],
    ["extra, deletes on", [], [f("e", 1, S)], "push", true, "e", "delete", "Only on destination"],
    ["extra with unknown mtime", [], [f("e", 1, 0)], "push", true, "e", "conflict", "Unknown destination mtime"],
    ["pull extra", [f("e", 1, S)], [], "pull", true, "e", "delete", "Only on destination"],
    ["ignored", [f("x/node_modules/m", 1, S)], [], "push", false, "x/node_modules/m", "skip", "Ignored"],
  ];
  test.each(cases)("%s", (_name, local, remote, direction, deleteExtraneous, path, action, reason) => {
    const plan = buildSyncPlan(local, remote, { direction, deleteExtraneous });
    expect(plan.items.find((i) => i.path === path)).toMatchObject({ action, reason });
  });

  test("paths in code-unit order, a summary with the bytes of copies, rows by action", () => {
    const plan = buildSyncPlan([f("b", 10, S), f("B", 5, S), f("a", 7, 0)], [f("z", 1, S)], { direction: "push", deleteExtraneous: true });
    expect(plan.items.map((i) => i.path)).toEqual(["B", "a", "b", "z"]);
    expect(plan.summary).toEqual({ upload: 2, download: 0, skip: 0, conflict: 1, delete: 1, bytes: 15 });
    expect(planRows(plan).map((r) => r.status)).toEqual(["pending", "conflict", "pending", "pending"]);
  });

  test.each([
    [[f("a", -1, S)], "Invalid metadata: a"],
    [[f("a", 1, 1.5)], "Invalid metadata: a"],
    [[f("a", 1, S), f("a", 2, S)], "Duplicate sync path: a"],
  ])("bad metadata %j is refused", (local, message) =>
    expect(() => buildSyncPlan(local, [], { direction: "push", deleteExtraneous: false })).toThrow(message));
});

// A listing over an in-memory tree of folders, the shape the core answers.
function treeLister(tree: Record<string, SyncEntry[]>): SyncLister {
  return async (_id, _root, relative) => tree[relative] ?? [];
}

describe("scan", () => {
  test("listings of known folders are asked for ahead, the result is that of one at a time", async () => {
    const tree: Record<string, SyncEntry[]> = { "": [] };
    for (let i = 0; i < 20; i++) {
      tree[""].push(d(`d${i}`));
      tree[`d${i}`] = [f(`d${i}/x`, 1, 5), ...(i % 5 === 0 ? [d(`d${i}/sub`)] : [])];
      if (i % 5 === 0) tree[`d${i}/sub`] = [f(`d${i}/sub/y`, 1, 5)];
    }
    let open = 0, most = 0;
    const asked: string[] = [];
    const lister: SyncLister = async (_id, _root, relative) => {
      asked.push(relative);
      most = Math.max(most, ++open);
      await new Promise((r) => setTimeout(r, 0));
      open--;
      return tree[relative];
    };
    const one: string[] = [];
    for (const e of await scanSyncTree(treeLister(tree), null, "/r", [])) one.push(e.path);
    const ahead = (await scanSyncTree(lister, null, "/r", [])).map((e) => e.path);
    expect(ahead).toEqual(one);
    expect(most).toBe(SYNC_LIST_AHEAD);
    expect(new Set(asked).size).toBe(asked.length);
  });

  test("breadth first, ignored folders not entered, everything kept listed", async () => {
    const listed: string[] = [];
    const tree = { "": [d("a"), d("node_modules"), f("top", 1, 5)], a: [f("a/x", 1, 5)], node_modules: [f("node_modules/m", 1, 5)] };
    const lister: SyncLister = (id, root, rel) => (listed.push(rel), treeLister(tree)(id, root, rel));
    const entries = await scanSyncTree(lister, null, "/r", ["node_modules"]);
    expect(entries.map((e) => e.path)).toEqual(["a", "top", "a/x"]);
    expect(listed).toEqual(["", "a"]);
  });

  test.each([
    [{ "": [f("a/b", 1, 5)] }, "Invalid directory listing"],
    [{ "": [f("../a", 1, 5)] }, "Invalid directory listing"],
    [{ "": [f("a", 1, 5), f("a", 1, 5)] }, "Invalid directory listing"],
    [{ "": [f("x", 1, 5)], x: [] , y: [] } as Record<string, SyncEntry[]>, null],
  ])("listing %j", async (tree, message) => {
    const scan = scanSyncTree(treeLister(tree), 1, "/r", []);
    if (message) await expect(scan).rejects.toThrow(message);
    else await expect(scan).resolves.toHaveLength(1);
  });

  test("100,001 entries, ignored ones counted, or 65 levels fail the scan", async () => {
    const many = Array.from({ length: 100_001 }, (_, i) => f(i === 0 ? "node_modules" : `f${i}`, 1, 5));
    await expect(scanSyncTree(treeLister({ "": many }), null, "/r", ["node_modules"])).rejects.toThrow(
      "Folder exceeds sync scan limits (100,000 entries / 64 levels)",
    );
    await expect(scanSyncTree(treeLister({ "": many.slice(1) }), null, "/r", [])).resolves.toHaveLength(100_000);
    const deep: Record<string, SyncEntry[]> = {};
    let at = "";
    for (let level = 1; level <= 65; level++) {
      const path = at ? `${at}/d` : "d";
      deep[at] = [d(path)];
      at = path;
    }
    await expect(scanSyncTree(treeLister(deep), null, "/r", [])).rejects.toThrow("64 levels");
    // Headroom for a busy machine: this is no speed check.
  }, 60_000);

  test("a cancel before a listing stops the scan", async () => {
    const ctl = new AbortController();
    ctl.abort();
    await expect(scanSyncTree(treeLister({}), null, "/r", [], ctl.signal)).rejects.toThrow("Sync cancelled");
  });
});

// The apply command answered from a table of outcomes by path.
function applyApi(outcomes: Record<string, string | null>, onApply?: (path: string) => void): SyncApi & { applied: string[] } {
  const applied: string[] = [];
  return {
    applied,
    sftpConnect: async () => 7,
    sftpDisconnect: async () => {},
    sftpSyncList: async () => [],
    async sftpSyncApply(_id, request) {
      const path = (request as { path: string }).path;
      applied.push(path);
      onApply?.(path);
      const failure = outcomes[path];
      if (failure) throw failure;
    },
  };
}

describe("apply", () => {
  const S = 1_700_000_000_000;
  const roots = { local: "/l", remote: "/r" };
  test("file by file: done, conflict with its message, failed with its text; skipped rows never sent", async () => {
    const plan = buildSyncPlan([f("a", 1, S), f("b", 1, S), f("c", 1, S), f("s", 1, S)], [f("s", 1, S)], { direction: "push", deleteExtraneous: false });
    const api = applyApi({ b: "SFTP_SYNC_CONFLICT:1700000005000:1700000000000:File changed since preview", c: "Permission denied (os error 13)" });
    const seen: string[][] = [];
    const rows = await applySyncPlan({ id: 7, roots, plan, api, onRows: (r) => seen.push(r.map((x) => x.status)) });
    expect(api.applied).toEqual(["a", "b", "c"]);
    expect(rows.map((r) => [r.status, r.detail])).toEqual([
      ["done", undefined], ["conflict", "File changed since preview"], ["failed", "Permission denied (os error 13)"], ["skipped", undefined],
    ]);
    expect(seen[0]).toEqual(["pending", "pending", "pending", "skipped"]);
    expect(seen[1]).toEqual(["transferring", "pending", "pending", "skipped"]);
  });

  test("a large plan's reports hand over the apply's own rows, each report showing every change so far", async () => {
    // 2,000 files to send among 20,000 rows: a copy of every row for each
    // report was the apply's largest cost.
    const local = Array.from({ length: 20_000 }, (_, i) => f(`r${i}`, 1, i % 10 === 0 ? S + 60_000 : S));
    const remote = Array.from({ length: 20_000 }, (_, i) => f(`r${i}`, 1, S));
    const plan = buildSyncPlan(local, remote, { direction: "push", deleteExtraneous: false });
    const api = applyApi({});
    const given = new Set<SyncRow[]>();
    let reports = 0, doneSeen = 0;
    const rows = await applySyncPlan({
      id: 7, roots, plan, api,
      onRows: (r) => {
        given.add(r);
        // Files done only grow, and never outrun the reports made.
        if (++reports % 500 === 1) {
          const done = r.reduce((n, x) => n + (x.status === "done" ? 1 : 0), 0);
          expect(done).toBeGreaterThanOrEqual(doneSeen);
          expect(done).toBeLessThanOrEqual((reports - 1) / 2);
          doneSeen = done;
        }
      },
    });
    expect(api.applied).toHaveLength(2_000);
    expect(reports).toBe(1 + 2 * 2_000);
    expect([...given]).toEqual([rows]);
    expect(rows.filter((r) => r.status === "done")).toHaveLength(2_000);
    expect(rows.filter((r) => r.status === "skipped")).toHaveLength(18_000);
  });

  test("a cancel lets the file in flight finish and marks the rest cancelled", async () => {
    const ctl = new AbortController();
    const plan = buildSyncPlan([f("a", 1, S), f("b", 1, S), f("c", 1, S)], [], { direction: "push", deleteExtraneous: false });
    const api = applyApi({}, () => ctl.abort());
    const rows = await applySyncPlan({ id: 7, roots, plan, api, signal: ctl.signal });
    expect(rows.map((r) => r.status)).toEqual(["done", "cancelled", "cancelled"]);
  });

  // The core's answers held back until the test lets them go, to see what
  // is on its way at once.
  function heldApi(refuse: (path: string) => string | null) {
    const started: string[] = [];
    const waiting: { path: string; answer: () => void }[] = [];
    let most = 0;
    const api: SyncApi = {
      ...applyApi({}),
      sftpSyncApply: (_id, request) => {
        const path = (request as { path: string }).path;
        started.push(path);
        return new Promise<void>((resolve, reject) => {
          waiting.push({ path, answer: () => { const why = refuse(path); if (why) reject(why); else resolve(); } });
          most = Math.max(most, waiting.length);
        });
      },
    };
    const answerOne = () => waiting.shift()?.answer();
    return { api, started, waiting, answerOne, most: () => most };
  }
  const settle = () => new Promise((r) => setTimeout(r, 0));
  const files = (n: number) => Array.from({ length: n }, (_, i) => f(`f${String(i).padStart(2, "0")}`, 1, S));

  test("up to the limit of files are on their way; each answer starts the next, in plan order", async () => {
    const plan = buildSyncPlan(files(20), [], { direction: "push", deleteExtraneous: false });
    // A server refusing every third file: those are reported, the rest applied.
    const held = heldApi((p) => (Number(p.slice(1)) % 3 === 2 ? "Permission denied (os error 13)" : null));
    const applying = applySyncPlan({ id: 7, roots, plan, api: held.api });
    await settle();
    expect(held.started).toHaveLength(SYNC_APPLY_IN_FLIGHT);
    while (held.waiting.length > 0) {
      held.answerOne();
      await settle();
    }
    const rows = await applying;
    expect(held.most()).toBe(SYNC_APPLY_IN_FLIGHT);
    expect(held.started).toEqual(plan.items.map((i) => i.path));
    expect(rows.map((r) => r.status)).toEqual(files(20).map((_, i) => (i % 3 === 2 ? "failed" : "done")));
    expect(rows.filter((r) => r.status === "failed").every((r) => r.detail === "Permission denied (os error 13)")).toBe(true);
  });

  test("a cancel with files on their way lets each of them finish and starts no other", async () => {
    const ctl = new AbortController();
    const plan = buildSyncPlan(files(20), [], { direction: "push", deleteExtraneous: false });
    const held = heldApi(() => null);
    const seen: string[][] = [];
    const applying = applySyncPlan({ id: 7, roots, plan, api: held.api, signal: ctl.signal, onRows: (r) => seen.push(r.map((x) => x.status)) });
    await settle();
    expect(held.waiting).toHaveLength(8);
    ctl.abort();
    while (held.waiting.length > 0) {
      held.answerOne();
      await settle();
    }
    const rows = await applying;
    expect(held.started).toHaveLength(8);
    expect(rows.map((r) => r.status)).toEqual([...Array(8).fill("done"), ...Array(12).fill("cancelled")]);
    expect(seen.at(-1)).toEqual(rows.map((r) => r.status));
  });

  test("conflict texts parse into the overwrite conflict", () => {
    const c = parseSyncConflict("SFTP_SYNC_CONFLICT:2000:1000:Destination is newer");
    expect(c?.message).toBe("Destination is newer");
    expect(c?.error).toMatchObject({ name: "OverwriteConflictError", currentMtimeMs: 2000, expectedMtimeMs: 1000 });
    expect(parseSyncConflict("SFTP_SYNC_CONFLICT:x:1:m")).toBeNull();
  });

  test.each([
    [null, "no such folder", "no such folder"],
    ["socket closed", "no such folder", "no such folder; could not close SFTP session: socket closed"],
  ])("a failing first step closes the connection (close fails: %s)", async (closeFailure, initFailure, message) => {
    const api = applyApi({});
    let closed = 0;
    api.sftpDisconnect = async () => {
      closed++;
      if (closeFailure) throw closeFailure;
    };
    await expect(openSftpForSync({ host: "h", port: 22, username: "u", auth: "agent" }, async () => { throw new Error(initFailure); }, api)).rejects.toThrow(message);
    expect(closed).toBe(1);
  });
});

describe("watch", () => {
  const S = 1_700_000_000_000;
  const roots = { local: "/l", remote: "/r" };
  test("a stop during the wait ends the watch at once", async () => {
    const ctl = new AbortController();
    const watching = watchAndPush({ id: 1, roots, ignores: [], localEntries: [], remoteEntries: [], rows: [], signal: ctl.signal, api: applyApi({}), intervalMs: 60_000 });
    ctl.abort();
    await expect(watching).resolves.toBeUndefined();
  });

  test("a changed local file is uploaded; a remote file changed since the last upload stops the watch", async () => {
    let local = [f("a", 1, S), f("b", 1, S)];
    let remote = [f("a", 1, S), f("b", 1, S)];
    const api = applyApi({});
    api.sftpSyncList = async (id) => (id === null ? local : remote);
    const ctl = new AbortController();
    const passes: string[][] = [];
    const watching = watchAndPush({
      id: 1, roots, ignores: [], localEntries: local, remoteEntries: remote, rows: [], signal: ctl.signal, api, intervalMs: 5,
      onPass: (rows) => {
        passes.push(rows.map((r) => `${r.path}:${r.action}:${r.status}`));
        // The upload lands; then someone edits b on the host, and b changes locally too.
        remote = [f("a", 2, S + 4000), f("b", 9, S + 9000)];
        local = [f("a", 2, S + 4000), f("b", 3, S + 20000)];
      },
    });
    local = [f("a", 2, S + 4000), f("b", 1, S)];
    await expect(watching).rejects.toThrow(WATCH_STOPPED_TEXT);
    expect(passes).toEqual([["a:upload:done"]]);
    expect(api.applied).toEqual(["a"]);
  });
});
