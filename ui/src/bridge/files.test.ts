import { beforeEach, describe, expect, test } from "vitest";
import { installFakeBridge, settle, type FakeBridge } from "../../tests/support/fake-bridge";
import type { HostRecord } from "./backend";
import { createFiles, isChangedMtime, OverwriteConflictError, remoteJoin, remoteParent, sha256OfText } from "./files";

let fake: FakeBridge;
const hosts: Record<string, HostRecord> = { h1: { id: "h1", host: "srv", port: 22, username: "u", auth: "agent" } };
const ssh = { kind: "ssh", hostId: "h1" } as const;
const local = { kind: "local" } as const;
let connects = 0;

beforeEach(() => {
  fake = installFakeBridge();
  connects = 0;
  fake.handle("sftp_connect", () => ++connects);
});

const files = () => createFiles((id) => hosts[id]);

describe("connections", () => {
  test("two operations started together open one connection", async () => {
    fake.handle("sftp_read_text", () => "text");
    fake.handle("sftp_stat", () => ({ isDir: false, size: 4, mtimeMs: 1000 }));
    const f = files();
    await Promise.all([f.read(ssh, "/a", 100), f.read(ssh, "/b", 100)]);
    expect(fake.callsOf("sftp_connect")).toHaveLength(1);
    expect(fake.calls[0].args.profile).toMatchObject({ host: "srv", forward_agent: null });
  });

  test("a lost session is opened again once; a second loss reaches the caller", async () => {
    let lost = 1;
    fake.handle("sftp_list", ({ id }) => (lost-- > 0 ? Promise.reject(`no such sftp session: ${id}`) : ["ok", id]));
    const f = files();
    await expect(f.list(ssh, "/")).resolves.toEqual(["ok", 2]);
    fake.handle("sftp_list", () => Promise.reject("no such sftp session"));
    await expect(f.list(ssh, "/")).rejects.toBe("no such sftp session");
    expect(connects).toBe(3);
  });

  test("a failed connect is not kept; an unknown host is named", async () => {
    fake.handle("sftp_connect", () => (++connects === 1 ? Promise.reject("auth failed") : connects));
    fake.handle("sftp_home", () => "/home/u");
    const f = files();
    await expect(f.home(ssh)).rejects.toBe("auth failed");
    await expect(f.home(ssh)).resolves.toBe("/home/u");
    await expect(f.home({ kind: "ssh", hostId: "nope" })).rejects.toThrow("Unknown host: nope");
  });

  test("disconnect waits for a pending connect; a failed connect sends nothing", async () => {
    let finish!: (id: number) => void;
    fake.handle("sftp_connect", () => new Promise((r) => (finish = r)));
    fake.handle("sftp_disconnect", () => null);
    fake.handle("sftp_home", () => "/");
    const f = files();
    const op = f.home(ssh);
    await settle();
    f.disconnect("h1");
    expect(fake.callsOf("sftp_disconnect")).toHaveLength(0);
    finish(7);
    await op;
    await settle();
    expect(fake.callsOf("sftp_disconnect").map((c) => c.args)).toEqual([{ id: 7 }]);

    fake.handle("sftp_connect", () => Promise.reject("refused"));
    const failing = f.home(ssh).catch(() => {});
    f.disconnect("h1");
    await failing;
    await settle();
    expect(fake.callsOf("sftp_disconnect")).toHaveLength(1);
  });
});

describe("read", () => {
  test("reports truncation from the stat and caps the limit", async () => {
    fake.handle("local_stat", () => ({ isDir: false, size: 5_000_000, mtimeMs: 42 }));
    fake.handle("local_read_text", () => "head");
    expect(await files().read(local, "/f", 2_097_152)).toEqual({
      contents: "head", truncated: true, size: 5_000_000, mtimeMs: 42,
    });
    expect(fake.callsOf("local_read_text")[0].args).toEqual({ path: "/f", maxBytes: 2_097_152 });
  });

  test("a failed stat leaves zeros; a failed read fails", async () => {
    fake.handle("local_stat", () => Promise.reject("gone"));
    fake.handle("local_read_text", () => "x");
    expect(await files().read(local, "/f", 10)).toEqual({ contents: "x", truncated: false, size: 0, mtimeMs: 0 });
    fake.handle("local_read_text", () => Promise.reject("denied"));
    await expect(files().read(local, "/f", 10)).rejects.toBe("denied");
  });
});

describe("read-back", () => {
  test("a local file is compared by digests, the text never read; a remote one by its text", async () => {
    const written = "é\r\nline\n";
    // The digest of the UTF-8 bytes, as `sha256sum` gives it.
    expect(await sha256OfText(written)).toBe("29cca42f1acf2d64beec892e0c1bd796f74b0b6552bcb26e718ae2ac47d15f4d");
    fake.handle("local_file_digest", () => ({ sha256: "d1sk", truncated: false, size: 9, mtimeMs: 7 }));
    expect(await files().readBack(local, "/f", written, 2_097_152)).toEqual({
      written: await sha256OfText(written), readBack: "d1sk", truncated: false, mtimeMs: 7,
    });
    expect(fake.callsOf("local_file_digest")[0].args).toEqual({ path: "/f", maxBytes: 2_097_152 });
    expect(fake.callsOf("local_read_text")).toEqual([]);
    fake.handle("sftp_stat", () => ({ isDir: false, size: 3, mtimeMs: 9000 }));
    fake.handle("sftp_read_text", () => "abc");
    expect(await files().readBack(ssh, "/r", "abd", 100)).toEqual({ written: "abd", readBack: "abc", truncated: false, mtimeMs: 9000 });
    await expect(files().readBack(ssh, "r", "x", 100)).rejects.toThrow("Remote path must be absolute.");
  });
});

describe("guarded write", () => {
  const stat = (mtimeMs: number, size = 3) => fake.handle("sftp_stat", () => ({ isDir: false, size, mtimeMs }));

  test.each([
    ["same time", 5000, 3, undefined, true],
    ["earlier time (put back from a backup)", 4000, 3, undefined, false],
    ["one second later", 6000, 3, undefined, false],
    ["same second, other size", 5000, 9, 3, false],
    ["same second, same size", 5000, 3, 3, true],
  ])("%s", async (_name, current, size, expectedSize, writes) => {
    stat(current, size);
    fake.handle("sftp_write_text", () => null);
    const result = files().write(ssh, "/f", "new", { ifUnmodifiedSinceMs: 5000, expectedSize });
    if (writes) await result;
    else await expect(result).rejects.toBeInstanceOf(OverwriteConflictError);
    expect(fake.callsOf("sftp_write_text")).toHaveLength(writes ? 1 : 0);
  });

  test("a file that no longer exists is a conflict with time 0", async () => {
    fake.handle("local_stat", () => Promise.reject("No such file or directory (os error 2)"));
    fake.handle("local_write_text", () => null);
    const e = await files().write(local, "/f", "x", { ifUnmodifiedSinceMs: 10 }).catch((e) => e);
    expect(e).toBeInstanceOf(OverwriteConflictError);
    expect(e).toMatchObject({
      name: "OverwriteConflictError", message: "File changed on disk since it was opened.",
      currentMtimeMs: 0, expectedMtimeMs: 10,
    });
    expect(fake.callsOf("local_write_text")).toHaveLength(0);
  });

  test("no guard writes at once", async () => {
    fake.handle("local_write_text", () => null);
    await files().write(local, "/f", "x");
    expect(fake.calls.map((c) => c.cmd)).toEqual(["local_write_text"]);
  });
});

describe("remote paths", () => {
  test.each([
    ["/", null],
    ["/srv", "/"],
    ["/srv/app/", "/srv"],
  ])("parent of %s", (path, parent) => {
    expect(remoteParent(path)).toBe(parent);
  });

  test("relative paths are refused before anything is sent", async () => {
    expect(() => remoteParent("srv/app")).toThrow("Remote path must be absolute.");
    await expect(files().write(ssh, "notes.txt", "x")).rejects.toThrow("Remote path must be absolute.");
    await expect(files().rename(ssh, "/a", "b")).rejects.toThrow("Remote path must be absolute.");
    expect(fake.calls).toHaveLength(0);
  });

  test("join", () => {
    expect(remoteJoin("/", "notes")).toBe("/notes");
    expect(remoteJoin("/srv//", "a")).toBe("/srv/a");
    for (const bad of ["a/b", "..", ".", "", "a\\b", "a\0b"]) {
      expect(() => remoteJoin("/srv", bad)).toThrow(
        "Enter a single file or folder name, without path separators, '.' or '..'.",
      );
    }
  });

  test("local join and parent are the core's", async () => {
    fake.handle("local_path_join", ({ directory, name }) => `${directory}/${name}`);
    expect(await files().join(local, "/a", "b")).toBe("/a/b");
  });
});

test.each([
  [2, 1, true],
  [1, 2, true],
  [1, 1, false],
  [NaN, 1, false],
  [5, 0, false],
])("isChangedMtime(%s, %s) is %s", (current, expected, changed) => {
  expect(isChangedMtime(current, expected)).toBe(changed);
});
