import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startSyncServer, type SyncServer } from "../../../tests/support/sync_server.mjs";
import {
  getSharedDoc,
  NO_ETAG_ERROR,
  putSharedDoc,
  RESPONSE_TOO_LARGE,
  SharedDocConflictError,
  syncRequest,
  type KeyValue,
  type SyncLink,
} from "./transport";

let server: SyncServer;
let link: SyncLink;
const creds = { syncId: "ab".repeat(32), authToken: "cd".repeat(32) };
const memory = (): KeyValue & { map: Map<string, string> } => {
  const map = new Map<string, string>();
  return { map, get: (k) => map.get(k) ?? null, set: (k, v) => void map.set(k, v), remove: (k) => void map.delete(k) };
};

beforeAll(async () => {
  server = await startSyncServer();
  link = { baseUrl: `${server.url}//`, credentials: creds };
});
afterAll(() => server.close());

describe("sync transport", () => {
  it("creates only when no tag is known, then writes only over the version it names", async () => {
    expect((await syncRequest(link, "GET", "hosts")).status).toBe(404);
    const created = await syncRequest(link, "PUT", "hosts", "v1", null);
    expect(created.status).toBe(201);
    expect(server.requests.at(-1)).toMatchObject({ ifNoneMatch: "*", ifMatch: null });
    expect((await syncRequest(link, "PUT", "hosts", "again", null)).status).toBe(412);
    expect((await syncRequest(link, "PUT", "hosts", "stale", '"0"')).status).toBe(412);
    const next = await syncRequest(link, "PUT", "hosts", "v2", created.etag);
    expect(next.status).toBe(200);
    expect(await syncRequest(link, "GET", "hosts")).toEqual({ status: 200, body: "v2", etag: next.etag });
    expect(server.blob(creds.syncId, "hosts")).toBe("v2");
  });

  it("sends the bearer token the service first saw for the sync id", async () => {
    const other = { ...link, credentials: { ...creds, authToken: "ee".repeat(32) } };
    expect((await syncRequest(other, "GET", "hosts")).status).toBe(403);
    await expect(syncRequest({ ...link, credentials: null }, "GET", "hosts")).rejects.toThrow("sync not enabled");
  });

  it.each([
    ["announced", { bytes: 2_097_153 }, RESPONSE_TOO_LARGE],
    ["streamed", { bytes: 2_097_153, chunked: true }, RESPONSE_TOO_LARGE],
    ["at the limit", { bytes: 2_097_152, chunked: true }, null],
  ])("refuses an answer over 2 MiB (%s)", async (_name, oversize, error) => {
    server.faults = { oversize };
    const read = syncRequest(link, "GET", "hosts");
    try {
      if (error) await expect(read).rejects.toThrow(error);
      else expect((await read).body).toHaveLength(oversize.bytes);
    } finally {
      server.faults = {};
    }
  });

  it("fails a write whose connection the service drops", async () => {
    server.faults = { dropMidWrite: 1 };
    await expect(syncRequest(link, "PUT", "snippets", "x".repeat(200_000), null)).rejects.toThrow();
    expect(server.blob(creds.syncId, "snippets")).toBeUndefined();
  });

  it("team documents: tags kept, a newer version refused, a missing tag refused", async () => {
    const store = memory();
    expect(await getSharedDoc(link, "sharing-members", store)).toBeNull();
    await putSharedDoc(link, "sharing-members", "m1", store);
    const other = memory();
    expect(await getSharedDoc(link, "sharing-members", other)).toBe("m1");
    await putSharedDoc(link, "sharing-members", "m2", other);
    await expect(putSharedDoc(link, "sharing-members", "m3", store)).rejects.toBeInstanceOf(SharedDocConflictError);
    await putSharedDoc(link, "sharing-members", "m3", store);
    expect(server.blob(creds.syncId, "sharing-members")).toBe("m3");
    server.faults = { noEtag: true };
    try {
      await expect(getSharedDoc(link, "sharing-members", store)).rejects.toThrow(NO_ETAG_ERROR);
    } finally {
      server.faults = {};
    }
  });
});
