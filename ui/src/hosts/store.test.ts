// The store's rules over a secret store that can be made to fail, which the
// real keyring cannot be on demand.
import { describe, expect, test } from "vitest";
import type { HostRecord } from "../bridge/backend";
import { LEFT_OUT_NOTICE, LOCKED_SAVE, loadSavedHosts, MOVE_FAILED_NOTICE, persistHosts, type HostStoreDeps } from "./store";

function world(doc: HostRecord[], failFor: string[] = []) {
  const stored: Record<string, string> = {};
  const writes: { where: string; hosts: HostRecord[] }[] = [];
  const deps: HostStoreDeps = {
    loadHosts: async () => structuredClone(doc),
    vaultLoadHosts: async () => structuredClone(doc),
    saveHosts: async (hosts) => void writes.push({ where: "plain", hosts }),
    vaultSaveHosts: async (hosts) => void writes.push({ where: "vault", hosts }),
    secretSet: async (id, s) => {
      if (failFor.includes(id)) throw "Couldn't access platform secure storage: no service";
      stored[id] = s;
    },
    secretGet: async (id) => stored[id] ?? null,
    secretDelete: async (id) => void delete stored[id],
  };
  return { deps, stored, writes };
}

const h = (id: string, extra: Partial<HostRecord> = {}): HostRecord => ({ id, host: `${id}.test`, port: 22, username: "u", auth: "password", ...extra });
const PLAIN = { enabled: false, unlocked: false };
const OPEN = { enabled: true, unlocked: true };

describe("loadSavedHosts", () => {
  test("every secret moved: the clean list is written back where it came from", async () => {
    const w = world([h("a", { password: "pa", passphrase: "x" }), h("b", { auth: "key", passphrase: "pb" }), h("c")]);
    const out = await loadSavedHosts(w.deps, OPEN);
    expect(w.stored).toEqual({ a: "pa", b: "pb" });
    expect(w.writes).toEqual([{ where: "vault", hosts: [h("a"), h("b", { auth: "key" }), h("c")] }]);
    expect(out).toEqual({ hosts: [h("a"), h("b", { auth: "key" }), h("c")], notice: null });
  });

  test("a failed move writes nothing, so the document keeps every secret, and says so", async () => {
    const w = world([h("a", { password: "pa" }), h("b", { password: "pb" })], ["b"]);
    const out = await loadSavedHosts(w.deps, PLAIN);
    expect(w.writes).toEqual([]);
    expect(out.notice).toBe(MOVE_FAILED_NOTICE);
    expect(out.hosts).toEqual([h("a"), h("b", { password: "pb" })]);
  });

  test("nothing to move writes nothing; a superseded load changes nothing", async () => {
    const w = world([h("a")]);
    expect((await loadSavedHosts(w.deps, PLAIN)).hosts).toEqual([h("a")]);
    const late = world([h("a", { password: "pa" })]);
    expect(await loadSavedHosts(late.deps, PLAIN, () => false)).toEqual({ hosts: [], notice: null });
    expect([w.writes, late.writes, late.stored]).toEqual([[], [], {}]);
  });
});

describe("persistHosts", () => {
  test("a secret that cannot be moved is left out of what is written, and the notice says so", async () => {
    const w = world([], ["b"]);
    const notice = await persistHosts(w.deps, PLAIN, [h("a", { password: "pa" }), h("b", { password: "pb", jump: h("j", { password: "pj" }) })]);
    expect(notice).toBe(LEFT_OUT_NOTICE);
    expect(w.stored).toEqual({ a: "pa" });
    expect(JSON.stringify(w.writes)).not.toMatch(/"p[abj]"/);
  });

  test("a locked vault refuses before anything is stored or written", async () => {
    const w = world([]);
    await expect(persistHosts(w.deps, { enabled: true, unlocked: false }, [h("a", { password: "pa" })])).rejects.toThrow(LOCKED_SAVE);
    expect([w.writes, w.stored]).toEqual([[], {}]);
  });
});
