import { describe, expect, test } from "vitest";
import type { HostRecord, VaultStatus } from "../bridge/backend";
import { createSecretResolver, passphraseTarget, shownConnectError, type SecretDeps } from "./secrets";

function world(hosts: HostRecord[], secrets: Record<string, string> = {}) {
  const errors: string[] = [];
  const stored: Record<string, string> = {};
  let vault: VaultStatus = { enabled: false, unlocked: false };
  let answer: { secret: string; remember: boolean } | null = null;
  let asked = 0;
  const deps: SecretDeps = {
    savedHosts: () => hosts,
    vaultStatus: () => vault,
    secretGet: async (id) => secrets[id] ?? null,
    secretSet: async (id, s) => {
      stored[id] = s;
    },
    askPassword: async () => {
      asked++;
      return answer;
    },
    showError: (t) => errors.push(t),
  };
  return {
    resolve: createSecretResolver(deps),
    errors,
    stored,
    asked: () => asked,
    answer: (a: typeof answer) => (answer = a),
    lock: () => (vault = { enabled: true, unlocked: false }),
    deps,
  };
}

const h = (id: string, extra: Partial<HostRecord> = {}): HostRecord => ({
  id, label: id.toUpperCase(), host: `${id}.test`, port: 22, username: "u", auth: "password", ...extra,
});

describe("resolveHostSecrets", () => {
  test("agent hosts need nothing; key hosts take a saved passphrase; password hosts a saved password", async () => {
    const w = world([], { k: "pp", p: "pw" });
    expect(await w.resolve(h("a", { auth: "agent" }))).toMatchObject({ id: "a" });
    expect((await w.resolve(h("k", { auth: "key" })))?.passphrase).toBe("pp");
    expect((await w.resolve(h("k2", { auth: "key" })))?.passphrase).toBeUndefined();
    expect((await w.resolve(h("p")))?.password).toBe("pw");
    expect(w.asked()).toBe(0);
  });

  test("a password host with nothing saved asks once; cancel yields null quietly; remember saves it", async () => {
    const w = world([]);
    w.answer(null);
    expect(await w.resolve(h("p"))).toBeNull();
    expect(w.errors).toEqual([]);
    w.answer({ secret: "typed", remember: true });
    const out = await w.resolve(h("p"));
    expect(out?.password).toBe("typed");
    // Kept only once the login worked.
    expect(w.stored).toEqual({});
    await w.resolve.authenticated(out!);
    expect(w.stored).toEqual({ p: "typed" });
    expect(w.asked()).toBe(2);
  });

  test("a refused password is never stored; a refused stored one is asked for again and replaced once the new one works", async () => {
    const secrets: Record<string, string> = {};
    const w = world([], secrets);
    const refusals: (boolean | undefined)[] = [];
    const ask = w.deps.askPassword;
    w.deps.askPassword = (host, refused) => {
      refusals.push(refused);
      return ask(host, refused);
    };
    const resolve = createSecretResolver(w.deps);
    w.answer({ secret: "typo", remember: true });
    const first = (await resolve(h("p")))!;
    expect(resolve.failed(first, "auth failed for u@p.test: authentication failed")).toBe(true);
    await resolve.authenticated(first);
    expect(w.stored).toEqual({});

    // A stored password the server refuses: the next resolution asks, saying so.
    secrets.p = "old";
    const withStored = (await resolve(h("p")))!;
    expect(withStored.password).toBe("old");
    expect(resolve.failed(withStored, "auth failed for u@p.test: authentication failed")).toBe(true);
    w.answer({ secret: "new", remember: true });
    const again = (await resolve(h("p")))!;
    expect(again.password).toBe("new");
    expect(refusals).toEqual([false, true]);
    expect(w.stored).toEqual({});
    await resolve.authenticated(again);
    expect(w.stored).toEqual({ p: "new" });
    secrets.p = "new";
    expect((await resolve(h("p")))?.password).toBe("new");
    expect(refusals).toHaveLength(2);
  });

  test("only the chain host the failure names gives up its stored password", async () => {
    const jump = h("j");
    const w = world([jump, h("t", { jump })], { j: "jump-pw", t: "target-pw" });
    const resolve = createSecretResolver(w.deps);
    const out = (await resolve(h("t", { jump })))!;
    expect(resolve.failed(out, "connection refused")).toBe(false);
    expect(resolve.failed(out, "auth failed for u@t.test: authentication failed")).toBe(true);
    w.answer({ secret: "fresh", remember: false });
    const again = (await resolve(h("t", { jump })))!;
    expect(again.password).toBe("fresh");
    expect(again.jump?.password).toBe("jump-pw");
    expect(w.asked()).toBe(1);
  });

  test("the saved version of each chain host is used, and the jump host is filled too", async () => {
    const jump = h("j", { auth: "key" });
    const w = world([jump, h("x", { host: "saved.test", auth: "agent", jump: { ...jump, host: "stale" } })], { j: "jp" });
    const out = await w.resolve(h("x", { host: "stale.test" }));
    expect(out?.host).toBe("saved.test");
    expect(out?.jump?.passphrase).toBe("jp");
  });

  test("a typed jump-host password is saved under the jump host's id, not the target's", async () => {
    const jump = h("j");
    const w = world([jump, h("t", { auth: "agent", jump })]);
    w.answer({ secret: "jump-pw", remember: true });
    const out = await w.resolve(h("t", { auth: "agent", jump }));
    expect(out?.jump?.password).toBe("jump-pw");
    await w.resolve.authenticated(out!);
    expect(w.stored).toEqual({ j: "jump-pw" });
  });

  test("a jump host edited while its prompt is open yields nothing", async () => {
    const jump = h("j");
    const hosts = [jump, h("t", { auth: "agent", jump })];
    const w = world(hosts);
    w.deps.askPassword = async () => {
      hosts[0] = { ...jump, host: "moved.test" };
      return { secret: "pw", remember: true };
    };
    const resolve = createSecretResolver(w.deps);
    expect(await resolve(hosts[1])).toBeNull();
  });

  test("loops and deep chains are refused with their texts", async () => {
    const a = h("a", { auth: "agent" });
    const b = h("b", { auth: "agent", jump: a });
    a.jump = b;
    const w = world([a, b]);
    expect(await w.resolve(a)).toBeNull();
    expect(w.errors).toEqual(['Jump host chain loops back to "A". Fix the jump configuration before connecting.']);

    let chain: HostRecord = h("end", { auth: "agent" });
    for (let i = 0; i < 33; i++) chain = h(`n${i}`, { auth: "agent", jump: chain });
    const deep = world([]);
    expect(await deep.resolve(chain)).toBeNull();
    expect(deep.errors).toEqual(["Jump host chain is too deep. Fix the jump configuration before connecting."]);

    // 32 jump hosts pass and 33 do not, whether the saved record itself or
    // a copy of it is resolved.
    for (const jumps of [32, 33]) {
      let top: HostRecord = h("end", { auth: "agent" });
      const saved: HostRecord[] = [top];
      for (let i = 0; i < jumps; i++) saved.push((top = h(`s${i}`, { auth: "agent", jump: top })));
      for (const given of [top, { ...top }]) {
        const w2 = world(saved);
        const out = await w2.resolve(given);
        expect(out === null, `${jumps} jumps, ${given === top ? "saved" : "copy"}`).toBe(jumps > 32);
      }
    }
  });

  test("a prompt answered after the vault locked yields null", async () => {
    const w = world([]);
    w.deps.askPassword = async () => {
      w.lock();
      return { secret: "late", remember: false };
    };
    expect(await w.resolve(h("p"))).toBeNull();
  });

  test("a failing secret read is reported and stops the connection", async () => {
    const w = world([]);
    w.deps.secretGet = async () => Promise.reject("keyring locked");
    expect(await w.resolve(h("p"))).toBeNull();
    expect(w.errors).toEqual(["Could not read the saved secret for P: keyring locked"]);
  });
});

describe("passphrase recovery", () => {
  const jump = h("j", { auth: "key", username: "ops", host: "bastion" });
  const pane = h("p", { auth: "key", username: "me", host: "app", jump });

  test.each([
    ["KEY_PASSPHRASE_REQUIRED: key is encrypted (ops@bastion:22)", "key is encrypted (ops@bastion:22)"],
    [
      "auth failed for ops@db1: no auth sock variable",
      "No SSH agent is running (SSH_AUTH_SOCK is not set). Save the host with a key or a password to connect. " +
        "auth failed for ops@db1: no auth sock variable",
    ],
    ["auth failed for ops@db1: connection refused", "auth failed for ops@db1: connection refused"],
  ])("the error %j is shown as %j", (message, shown) => expect(shownConnectError(message)).toBe(shown));

  test("the target is the chain host the message names, else the first key host", () => {
    expect(passphraseTarget(pane, "KEY_PASSPHRASE_REQUIRED: encrypted key (ops@bastion:22)")?.id).toBe("j");
    expect(passphraseTarget(pane, "KEY_PASSPHRASE_REQUIRED: encrypted key")?.id).toBe("p");
    expect(passphraseTarget(pane, "connection refused")).toBeNull();
  });
});
