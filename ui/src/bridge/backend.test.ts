import { beforeEach, describe, expect, test } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../tests/support/fake-bridge";
import {
  backend,
  base64ToBytes,
  bytesToBase64,
  normalizeTags,
  onLoggedIn,
  onSessionOutput,
  SETTINGS_DEFAULTS,
  toSshProfile,
  type HostRecord,
} from "./backend";

let fake: FakeBridge;
beforeEach(() => {
  fake = installFakeBridge();
});

const host = (extra: Partial<HostRecord> = {}): HostRecord => ({
  id: "id", label: "L", host: "h", port: 22, username: "u", auth: "key", tags: ["x"], ...extra,
});

describe("list loaders", () => {
  test.each([
    ["loadHosts", "load_hosts"],
    ["loadSnippets", "load_snippets"],
    ["historyLoad", "history_load"],
    ["vaultListSecretNames", "vault_list_secret_names"],
  ] as const)("%s turns a null document into an empty list and keeps failures", async (method, cmd) => {
    fake.handle(cmd, () => null);
    await expect(backend[method]()).resolves.toEqual([]);
    fake.handle(cmd, () => [{ a: 1 }]);
    await expect(backend[method]()).resolves.toEqual([{ a: 1 }]);
    fake.handle(cmd, () => Promise.reject("disk on fire"));
    await expect(backend[method]()).rejects.toBe("disk on fire");
  });
});

describe("loadSettings", () => {
  test("overlays the stored document on the defaults", async () => {
    fake.handle("load_settings", () => ({ fontSize: 20, somethingElse: "kept" }));
    expect(await backend.loadSettings()).toEqual({ ...SETTINGS_DEFAULTS, fontSize: 20, somethingElse: "kept" });
    fake.handle("load_settings", () => null);
    expect(await backend.loadSettings()).toEqual(SETTINGS_DEFAULTS);
    fake.handle("load_settings", () => Promise.reject("bad json"));
    await expect(backend.loadSettings()).rejects.toBe("bad json");
  });
});

describe("toSshProfile", () => {
  test("sends only connection fields, empty texts as null, false kept", () => {
    expect(toSshProfile(host({ key_path: "", strict: false }))).toEqual({
      host: "h", port: 22, username: "u", auth: "key", key_path: null, certificate_path: null,
      passphrase: null, password: null, strict: false, jump: null, forward_agent: null, persistent: null,
    });
  });

  test("maps jump hosts recursively with forwardAgent renamed", () => {
    const p = toSshProfile(host({ jump: host({ host: "j1", forwardAgent: true, jump: host({ host: "j2" }) }) }));
    expect(p.jump?.host).toBe("j1");
    expect(p.jump?.forward_agent).toBe(true);
    expect(p.jump?.jump?.host).toBe("j2");
    expect(p.jump?.jump?.jump).toBeNull();
  });
});

describe("argument rules", () => {
  beforeEach(() => {
    fake.fallback = () => null;
  });

  test("sftpUpload without a token sends 0", async () => {
    await backend.sftpUpload(1, "/a", "/b");
    expect(fake.calls[0].args.token).toBe(0);
  });

  test("execRun with only cwd", async () => {
    await backend.execRun({ kind: "local" }, ["ls"], { cwd: "/tmp" });
    expect(fake.calls[0].args).toEqual({
      location: { kind: "local" }, argv: ["ls"], cwd: "/tmp", env: null, profile: null, interactive: true, stdinOpen: false,
      text: false, keepLast: null,
    });
  });

  test("an empty folder is null for a local session and kept for an SSH one", async () => {
    await backend.createLocalSession(80, 24, "");
    await backend.createSshSession(host(), 80, 24, undefined, "");
    expect(fake.calls[0].args.cwd).toBeNull();
    expect(fake.calls[1].args.cwd).toBe("");
    expect(fake.calls[1].args.argv).toBeNull();
  });
});

describe("conversions", () => {
  test("Base64 round trip of every byte value", () => {
    const bytes = Uint8Array.from({ length: 256 }, (_, i) => i);
    const text = bytesToBase64(bytes);
    expect(text).toBe(Buffer.from(bytes).toString("base64"));
    expect(base64ToBytes(text)).toEqual(bytes);
    expect(bytesToBase64(new Uint8Array(0))).toBe("");
  });

  test("normalizeTags", () => {
    expect(normalizeTags("  Web, db ,web,,PROD  ")).toEqual(["web", "db", "prod"]);
  });
});

describe("subscriptions", () => {
  test("hand the handler the payload alone and end on unsubscribe", async () => {
    const seen: unknown[] = [];
    const off = await onSessionOutput((p) => seen.push(p));
    fake.emit("session-output", { id: 1, data: "QQ==" });
    off();
    fake.emit("session-output", { id: 1, data: "Qg==" });
    expect(seen).toEqual([{ id: 1, data: "QQ==" }]);
  });
});

describe("notify", () => {
  test("asks once when refused and shows nothing", async () => {
    fake.handle("plugin:notification|is_permission_granted", () => false);
    fake.handle("plugin:notification|request_permission", () => "denied");
    await expect(backend.notify("t", "b")).resolves.toBeUndefined();
    expect(fake.callsOf("plugin:notification|notify")).toHaveLength(0);
    expect(fake.callsOf("plugin:notification|request_permission")).toHaveLength(1);
  });

  test("shows the notice when allowed and swallows failures", async () => {
    fake.handle("plugin:notification|is_permission_granted", () => true);
    fake.handle("plugin:notification|notify", () => Promise.reject("no daemon"));
    await expect(backend.notify("t", "b")).resolves.toBeUndefined();
    expect(fake.callsOf("plugin:notification|notify")[0].args).toEqual({ options: { title: "t", body: "b" } });
  });
});

describe("logins of connecting commands", () => {
  test.each([
    ["sftp_connect", (h: HostRecord) => backend.sftpConnect(h)],
    ["start_local_forward", (h: HostRecord) => backend.startLocalForward(h, 1, "x", 2)],
    ["start_remote_forward", (h: HostRecord) => backend.startRemoteForward(h, 1, "x", 2)],
    ["start_dynamic_forward", (h: HostRecord) => backend.startDynamicForward(h, 1)],
    ["remote_desktop_open", (h: HostRecord) => backend.remoteDesktopOpen(h, "x", 5900)],
  ] as const)("%s reports its host once it succeeded, never on a failure", async (cmd, run) => {
    const seen: HostRecord[] = [];
    onLoggedIn((h) => seen.push(h));
    const target = host({ auth: "password", password: "pw" });
    fake.handle(cmd, (args) => {
      expect((args as { profile: { host: string } }).profile.host).toBe("h");
      return Promise.reject("auth failed for u@h: bad");
    });
    await expect(run(target)).rejects.toBe("auth failed for u@h: bad");
    expect(seen).toEqual([]);
    fake.handle(cmd, () => 7);
    await run(target);
    expect(seen).toEqual([target]);
    onLoggedIn(() => {});
  });
});
