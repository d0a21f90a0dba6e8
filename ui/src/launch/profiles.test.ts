import { describe, expect, it } from "vitest";
import { createEnvironmentProfileStore, PROFILE_TEXT as T, profilesKey, type TargetCatalog } from "./profiles";

const memory = (init: Record<string, string> = {}) => {
  const data = new Map(Object.entries(init));
  return { data, getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v) };
};
const targets = (over: Record<string, unknown> = {}) => ({ sshHostId: null, apiEnvironmentId: null, dockerContext: null, kubernetes: null, ...over });
const profile = (id: string, name = id, over: Record<string, unknown> = {}) => ({ id, name, targets: targets(over) });
const file = (...profiles: unknown[]) => ({ version: 1, profiles });
const catalog: TargetCatalog = { sshHostIds: ["h1"], apiEnvironmentIds: ["staging"], dockerContexts: {}, kubernetesContexts: {} };

describe("environment profiles", () => {
  it("keys the store by the encoded project id, or __none__", () => {
    expect(profilesKey("a/b c")).toBe("pelko.environment-profiles.v1.a%2Fb%20c");
    expect(profilesKey(null)).toBe("pelko.environment-profiles.v1.__none__");
  });

  it.each([
    ["not version 1", { version: 2, profiles: [] }, T.file],
    ["101 profiles", file(...Array.from({ length: 101 }, (_, i) => profile(`p${i}`))), T.file],
    ["an unknown file key", { ...file(), extra: 1 }, T.unknown],
    ["names dev and ' dev '", file(profile("a", "dev"), profile("b", " dev ")), T.unique],
    ["a repeated id", file(profile("a", "x"), profile("a", "y")), T.unique],
    ["an unknown profile key", file({ ...profile("a"), note: "" }), T.unknown],
    ["targets missing sshHostId", file({ id: "a", name: "a", targets: { apiEnvironmentId: null, dockerContext: null, kubernetes: null } }), T.targets],
    ["a docker context with a space", file(profile("a", "a", { dockerContext: "my ctx" })), T.targets],
    ["an unknown target key", file(profile("a", "a", { region: null })), T.unknown],
    ["a missing kubernetes key", file({ id: "a", name: "a", targets: { sshHostId: null, apiEnvironmentId: null, dockerContext: null } }), T.kubernetes],
    ["an upper-case namespace", file(profile("a", "a", { kubernetes: { context: "k", namespace: "Dev" } })), T.kubernetes],
    ["an unknown kubernetes key", file(profile("a", "a", { kubernetes: { context: "k", namespace: "dev", user: "x" } })), T.unknown],
  ])("refuses %s and keeps the stored value", (_l, raw, message) => {
    const storage = memory();
    const store = createEnvironmentProfileStore("p", storage);
    store.setProfiles(file(profile("ok")));
    const before = storage.data.get(profilesKey("p"));
    expect(() => store.setProfiles(raw)).toThrow(message);
    expect(storage.data.get(profilesKey("p"))).toBe(before);
  });

  it("applies with the previewed revision, refuses a stale one and shows the diff", () => {
    const storage = memory();
    const store = createEnvironmentProfileStore("p", storage);
    store.setProfiles(file(profile("dev", " Dev ", { sshHostId: "h1", apiEnvironmentId: "staging" }), profile("kube", "Kube", { kubernetes: null })));
    expect(store.getProfiles()[0].name).toBe("Dev");
    const rev = store.getSnapshot().revision;
    expect(rev).toBe(1);
    expect(() => store.apply("dev", rev - 1, catalog)).toThrow(T.stale);
    expect(() => store.apply("nope", rev, catalog)).toThrow(T.gone);
    const { selection, diff } = store.apply("dev", rev, catalog);
    expect(selection).toMatchObject({ revision: 2, activeProfileId: "dev" });
    expect(diff).toEqual([
      { tool: "SSH", before: "Local", after: "h1" },
      { tool: "API environment", before: "None", after: "staging" },
      { tool: "Docker context", before: "Default", after: "Default" },
      { tool: "Kubernetes context", before: "None", after: "None" },
      { tool: "Kubernetes namespace", before: "None", after: "None" },
    ]);
    expect(Object.isFrozen(store.getSnapshot().targets)).toBe(true);
    // Reopened: the same selection at revision 0.
    const again = createEnvironmentProfileStore("p", storage);
    expect(again.getSnapshot()).toEqual({ revision: 0, activeProfileId: "dev", targets: selection.targets });
    // Saving without changing the active profile keeps it; changing its targets makes the selection custom.
    again.setProfiles(again.getFile());
    expect(again.getSnapshot().activeProfileId).toBe("dev");
    again.setProfiles(file(profile("dev", "Dev", { sshHostId: null })));
    expect(again.getSnapshot()).toMatchObject({ activeProfileId: null, targets: { sshHostId: "h1" } });
  });

  it.each([
    [{ sshHostId: "h9" }, T.sshMissing],
    [{ apiEnvironmentId: "prod" }, T.apiMissing],
    [{ dockerContext: "default" }, T.dockerMissing],
    [{ kubernetes: { context: "kind", namespace: "default" } }, T.kubeMissing],
  ])("refuses to apply targets the catalog lacks: %j", (over, message) => {
    const storage = memory();
    const store = createEnvironmentProfileStore("p", storage);
    store.setProfiles(file(profile("x", "X", over)));
    const before = storage.data.get(profilesKey("p"));
    expect(() => store.apply("x", store.getSnapshot().revision, catalog)).toThrow(message);
    expect(() => store.selectTargets(targets(over), catalog)).toThrow(message);
    expect(storage.data.get(profilesKey("p"))).toBe(before);
  });

  it("saves custom selections and refuses a save over 256 KiB", () => {
    const storage = memory();
    const store = createEnvironmentProfileStore("p", storage);
    expect(store.selectTargets(targets({ sshHostId: "h1" }), catalog)).toMatchObject({ revision: 1, activeProfileId: null });
    const big = file(...Array.from({ length: 100 }, (_, i) => profile(`p${i}`.padEnd(200, "x"), `n${i}`.padEnd(200, "y"), { dockerContext: "c".repeat(1024), apiEnvironmentId: "a".repeat(200), kubernetes: { context: "k".repeat(1024), namespace: "n".repeat(253) } })));
    expect(() => store.setProfiles(big)).toThrow(T.tooBig);
    expect(store.getProfiles()).toHaveLength(0);
  });

  it.each([
    ["262145 characters", "x".repeat(262145), T.tooBig],
    ["not JSON", "{", "JSON"],
    ["no selection", JSON.stringify({ file: file() }), T.selection],
    ["an active id without its targets", JSON.stringify({ file: file(profile("a", "a", { sshHostId: "h1" })), selection: { revision: 3, activeProfileId: "a", targets: targets() } }), T.activeMismatch],
  ])("refuses to open %s", (_l, text, message) => {
    expect(() => createEnvironmentProfileStore("p", memory({ [profilesKey("p")]: text }))).toThrow(message);
  });
});
