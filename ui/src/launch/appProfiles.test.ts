import { beforeEach, describe, expect, it } from "vitest";
import { profileStoreFor, refusedProfilesKey, resetProfiles } from "./appProfiles";
import { profilesKey, PROFILE_TEXT } from "./profiles";

const data = new Map<string, string>();
beforeEach(() => {
  data.clear();
  (globalThis as { localStorage?: unknown }).localStorage = {
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
    removeItem: (k: string) => void data.delete(k),
  };
});

describe("the application's profile stores", () => {
  it("reports a refused stored value and resets it only after keeping it aside", () => {
    const old = "x".repeat(262145);
    data.set(profilesKey("bad"), old);
    const opened = profileStoreFor("bad");
    expect(opened).toEqual({ error: PROFILE_TEXT.tooBig });
    // Asking again gives the same answer; nothing was written.
    expect(profileStoreFor("bad")).toBe(opened);
    expect(data.get(profilesKey("bad"))).toBe(old);
    const reset = resetProfiles("bad");
    expect(reset.store?.getProfiles()).toEqual([]);
    expect(data.get(refusedProfilesKey("bad"))).toBe(old);
    expect(data.has(profilesKey("bad"))).toBe(false);
  });

  it("shares one store per project, and __none__ without one", () => {
    expect(profileStoreFor("p").store).toBe(profileStoreFor("p").store);
    expect(profileStoreFor(null).store?.projectId).toBe("__none__");
  });
});
