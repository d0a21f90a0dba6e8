import { spawn, type ChildProcess } from "node:child_process";
import { chmodSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import {
  MANUAL_TUNNEL_TEXT,
  connectAddress,
  dedupeListeners,
  discoverListeners,
  isReadableSocketTable,
  isWebPort,
  parseSocketTable,
  serviceUrl,
  splitHostPort,
  type Listener,
} from "./ports";
import { spawnStarter } from "./spawnStarter.testkit";

// Tables captured on this machine with LC_ALL=C while python servers listened
// on 127.0.0.1:5173, the dual-stack wildcard at 8443 and [::1]:3000.
const fixture = (name: string) => readFileSync(resolve(__dirname, "fixtures", name), "utf8");
const LSOF = fixture("lsof.txt");
const SS = fixture("ss.txt");
const NETSTAT = fixture("netstat.txt");
const local = { kind: "local" } as const;

describe("socket table parsers", () => {
  test("lsof", () => {
    expect(parseSocketTable("lsof", LSOF)).toEqual([
      { port: 5173, address: "127.0.0.1", protocol: "tcp", pid: 30056, process: "python3" },
      { port: 8443, address: "*", protocol: "tcp", pid: 30058, process: "python3" },
      { port: 3000, address: "::1", protocol: "tcp", pid: 30451, process: "python3" },
    ]);
    expect(isReadableSocketTable("lsof", LSOF, "", 0)).toBe(true);
  });

  test("ss: the users entry gives process and pid; a line without one has neither", () => {
    const got = parseSocketTable("ss", SS);
    expect(got[0]).toEqual({ port: 2024, address: "0.0.0.0", protocol: "tcp" });
    expect(got.find((l) => l.port === 47943)).toEqual({ port: 47943, address: "127.0.0.1", protocol: "tcp", pid: 30602, process: "sshd" });
    expect(got.find((l) => l.port === 3000)?.address).toBe("::1");
    expect(got.find((l) => l.port === 8443)?.address).toBe("*");
    expect(isReadableSocketTable("ss", SS, "", 0)).toBe(true);
  });

  test("netstat: tcp6 lines split at the last colon; '-' owns nothing", () => {
    const got = parseSocketTable("netstat", NETSTAT);
    expect(got.map((l) => [l.port, l.address, l.pid, l.process])).toEqual([
      [2024, "0.0.0.0", undefined, undefined],
      [5173, "127.0.0.1", 30056, "python3"],
      [47943, "127.0.0.1", 30602, "sshd:"],
      [8443, "::", 30058, "python3"],
      [3000, "::1", 30451, "python3"],
    ]);
    expect(isReadableSocketTable("netstat", NETSTAT, "", 0)).toBe(true);
  });

  test.each([
    ["lsof with exit 1 and only its header is readable", "lsof", "COMMAND   PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n", "", 1, true],
    ["lsof with exit 1 and nothing is readable", "lsof", "", "", 1, true],
    ["lsof with exit 1 and an error is not", "lsof", "", "lsof: WARNING", 1, false],
    ["ss with exit 1 is not", "ss", "", "", 1, false],
    ["a stray line makes it unreadable", "ss", "State Recv-Q Send-Q Local\nhello there\n", "", 0, false],
    ["a listener bound to a host name is still a listener", "lsof", "node 12 me 3u IPv4 1 0t0 TCP myhost:8080 (LISTEN)\n", "", 0, true],
    ["a non-TCP word before the address is refused", "lsof", "node 12 me 3u IPv4 1 0t0 UDP 1.2.3.4:53 (LISTEN)\n", "", 0, false],
  ] as const)("%s", (_, tool, out, err, code, want) => expect(isReadableSocketTable(tool, out, err, code)).toBe(want));

  test.each([
    ["127.0.0.1:80", { host: "127.0.0.1", port: 80 }],
    ["[::1]:3000", { host: "::1", port: 3000 }],
    [":::8443", { host: "::", port: 8443 }],
    ["*:22", { host: "*", port: 22 }],
    ["nocolon", null],
    [":80", null],
    ["host:", null],
    ["host:8x", null],
    ["host:0", null],
    ["host:65536", null],
  ])("splitHostPort(%j)", (text, want) => expect(splitHostPort(text)).toEqual(want));
});

describe("merging", () => {
  test("one pid on * and :: is one listener with the wildcard; different pids stay apart", () => {
    const l = (address: string, pid?: number): Listener => ({ port: 8000, address, protocol: "tcp", ...(pid ? { pid } : {}) });
    expect(dedupeListeners([l("127.0.0.1", 5), l("*", 5), l("::", 5), l("127.0.0.1", 6), l("10.0.0.1"), l("10.0.0.1")])).toEqual([
      l("*", 5),
      l("127.0.0.1", 6),
      l("10.0.0.1"),
    ]);
  });

  test("a table of 250 listeners keeps the first 200", () => {
    const many = Array.from({ length: 250 }, (_, i): Listener => ({ port: 10000 + i, address: "127.0.0.1", protocol: "tcp", pid: 1 }));
    const kept = dedupeListeners(many);
    expect(kept).toHaveLength(200);
    expect(kept[199].port).toBe(10199);
  });
});

describe("addresses and URLs", () => {
  test.each([
    ["*", "127.0.0.1"],
    ["0.0.0.0", "127.0.0.1"],
    ["::", "::1"],
    ["192.168.1.20", "192.168.1.20"],
    ["fe80::1", "fe80::1"],
  ])("connectAddress(%j)", (a, want) => expect(connectAddress(a)).toBe(want));

  test.each(["myhost", "300.1.1.1", "fe80::1%eth0", "::g"])("a bind address %j is refused", (a) => expect(() => connectAddress(a)).toThrow(MANUAL_TUNNEL_TEXT));

  test("the scheme follows the deciding port; IPv6 hosts are bracketed", () => {
    expect(serviceUrl("127.0.0.1", 8443)).toBe("https://127.0.0.1:8443");
    expect(serviceUrl("127.0.0.1", 15000, 443)).toBe("https://127.0.0.1:15000");
    expect(serviceUrl("::1", 3000)).toBe("http://[::1]:3000");
    expect(() => serviceUrl("127.0.0.1", 0)).toThrow("Invalid service port.");
  });

  test.each([[80, true], [3005, true], [8099, true], [8100, false], [5432, false], [9000, true]])("isWebPort(%i)", (p, want) => expect(isWebPort(p)).toBe(want));
});

describe("discovery with the real tools", () => {
  let server: ChildProcess;
  let port = 0;
  let bin: string;

  beforeAll(async () => {
    server = spawn("python3", ["-c", "import http.server,sys;s=http.server.HTTPServer(('127.0.0.1',0),http.server.SimpleHTTPRequestHandler);print(s.server_port,flush=True);s.serve_forever()"], { stdio: ["ignore", "pipe", "ignore"] });
    port = await new Promise<number>((res) => server.stdout!.once("data", (b: Buffer) => res(Number(b.toString().trim()))));
    // A PATH holding only ss and netstat: a machine without lsof.
    bin = mkdtempSync(join(tmpdir(), "pelko-ports-"));
    symlinkSync("/usr/bin/ss", join(bin, "ss"));
    symlinkSync("/usr/bin/netstat", join(bin, "netstat"));
  });
  afterAll(() => {
    server.kill();
    rmSync(bin, { recursive: true, force: true });
  });

  test("lsof answers first and finds the server", async () => {
    const { start, started } = spawnStarter();
    const r = await discoverListeners(local, null, new AbortController().signal, { start });
    expect(r.tool).toBe("lsof");
    expect(started.map((a) => a[0])).toEqual(["lsof"]);
    expect(r.ports.find((l) => l.port === port)).toMatchObject({ address: "127.0.0.1", pid: server.pid, process: expect.stringMatching(/python/) });
  });

  test("without lsof, ss answers", async () => {
    const { start, started } = spawnStarter({ PATH: bin });
    const r = await discoverListeners(local, null, new AbortController().signal, { start });
    expect(r.tool).toBe("ss");
    expect(started.map((a) => a[0])).toEqual(["lsof", "ss"]);
    expect(r.ports.some((l) => l.port === port && l.pid === server.pid)).toBe(true);
  });

  test("with no tool at all, the last failure is named", async () => {
    const { start } = spawnStarter({ PATH: join(bin, "none") });
    await expect(discoverListeners(local, null, new AbortController().signal, { start })).rejects.toThrow(/^Could not list ports: Failed to start netstat: /);
  });

  test("a tool that fails names its first error line; an unreadable table is named", async () => {
    const dir = mkdtempSync(join(tmpdir(), "pelko-ports-"));
    try {
      writeFileSync(join(dir, "lsof"), "#!/bin/sh\necho 'lsof: permission denied' >&2\necho second >&2\nexit 2\n");
      writeFileSync(join(dir, "ss"), "#!/bin/sh\necho garbage\n");
      writeFileSync(join(dir, "netstat"), "#!/bin/sh\nexit 3\n");
      for (const n of ["lsof", "ss", "netstat"]) chmodSync(join(dir, n), 0o755);
      const { start } = spawnStarter({ PATH: `${dir}:/usr/bin:/bin` });
      await expect(discoverListeners(local, null, new AbortController().signal, { start })).rejects.toThrow("Could not list ports: netstat exited with code 3");
      writeFileSync(join(dir, "netstat"), "#!/bin/sh\necho 'Proto Recv-Q Send-Q'\necho 'tcp 0 0 0.0.0.0:22 0.0.0.0:* LISTEN -'\necho 'netstat: no support for AF INET6' >&2\n");
      const r = await discoverListeners(local, null, new AbortController().signal, { start });
      expect(r).toEqual({ tool: "netstat", ports: [{ port: 22, address: "0.0.0.0", protocol: "tcp" }], warning: "netstat: no support for AF INET6" });
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  // As an unprivileged user's lsof answers on a host where others' services listen.
  test("an empty lsof answer gives way to ss; alone it is an empty, successful list", async () => {
    const dir = mkdtempSync(join(tmpdir(), "pelko-ports-"));
    try {
      writeFileSync(join(dir, "lsof"), "#!/bin/sh\necho 'COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME'\nexit 1\n");
      chmodSync(join(dir, "lsof"), 0o755);
      symlinkSync("/usr/bin/ss", join(dir, "ss"));
      const seen = spawnStarter({ PATH: dir });
      const r = await discoverListeners(local, null, new AbortController().signal, { start: seen.start });
      expect(r.tool).toBe("ss");
      expect(seen.started.map((a) => a[0])).toEqual(["lsof", "ss"]);
      expect(r.ports.some((l) => l.port === port)).toBe(true);
      rmSync(join(dir, "ss"));
      expect(await discoverListeners(local, null, new AbortController().signal, { start: spawnStarter({ PATH: dir }).start })).toEqual({ tool: "lsof", ports: [] });
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test("more than 1 MiB of output ends the whole discovery", async () => {
    const dir = mkdtempSync(join(tmpdir(), "pelko-ports-"));
    try {
      writeFileSync(join(dir, "lsof"), "#!/bin/sh\nhead -c 1100000 /dev/zero | tr '\\0' 'x'\n");
      chmodSync(join(dir, "lsof"), 0o755);
      const { start, started } = spawnStarter({ PATH: `${dir}:/usr/bin:/bin` });
      await expect(discoverListeners(local, null, new AbortController().signal, { start })).rejects.toThrow("Port discovery exceeded the 1 MiB output limit.");
      expect(started).toHaveLength(1);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test("an aborted discovery says so; Windows gives its warning", async () => {
    const c = new AbortController();
    c.abort();
    await expect(discoverListeners(local, null, c.signal, { start: spawnStarter().start })).rejects.toThrow("Discovery cancelled.");
    expect(await discoverListeners(local, null, c.signal, { windows: true })).toEqual({
      ports: [],
      tool: "netstat",
      warning: "Local port discovery isn't supported on Windows. Connect an SSH target to inspect its listening ports.",
    });
  });
});
