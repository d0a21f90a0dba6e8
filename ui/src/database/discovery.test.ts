import { describe, expect, test } from "vitest";
import {
  correlateDiscovery,
  CREDENTIALS_NEEDED,
  databaseListProbe,
  NO_BUILT_IN_CLIENT,
  parseAddressToken,
  parseLsofListeners,
  parseNetstatListeners,
  parseProcessList,
  parseSsListeners,
  prefillFromDiscovery,
  PROBE_OUTPUT_LIMIT,
  PROBE_TIMED_OUT,
  runDiscoveryProbe,
  scanForDatabases,
  type ProbeResult,
} from "./discovery";
import type { CommandHandle } from "../bridge/exec";

// Output of this machine's ss, netstat, lsof and ps (Debian), with the
// database servers the end-to-end tests start.
const SS = `LISTEN 0      511    127.0.0.1:40417 0.0.0.0:* users:(("node",pid=13145,fd=19))
LISTEN 0      128      0.0.0.0:2024  0.0.0.0:*
LISTEN 0      200    127.0.0.1:45433 0.0.0.0:* users:(("postgres",pid=20111,fd=7))
LISTEN 0      80     127.0.0.1:43306 0.0.0.0:* users:(("mariadbd",pid=20300,fd=21))
LISTEN 0      511    127.0.0.1:46379 0.0.0.0:* users:(("redis-server",pid=20400,fd=6))
LISTEN 0      200        [::1]:5432     [::]:*
`;
const NETSTAT = `Active Internet connections (only servers)
Proto Recv-Q Send-Q Local Address           Foreign Address         State       PID/Program name
tcp        0      0 127.0.0.1:40417         0.0.0.0:*               LISTEN      13145/node
tcp        0      0 0.0.0.0:2024            0.0.0.0:*               LISTEN      -
tcp        0      0 127.0.0.1:45433         0.0.0.0:*               LISTEN      20111/postgres
tcp6       0      0 ::1:5432                :::*                    LISTEN      20111/postgres
`;
const LSOF = `COMMAND   PID USER   FD   TYPE  DEVICE SIZE/OFF NODE NAME
node    12214 root   19u  IPv4 1121735      0t0  TCP 127.0.0.1:37691 (LISTEN)
postgres 20111 root    7u  IPv4 1150001      0t0  TCP 127.0.0.1:45433 (LISTEN)
postgres 20111 root    7u  IPv4 1150001      0t0  TCP 127.0.0.1:45433 (LISTEN)
`;
const PS = `  PID COMMAND         COMMAND
    1 process_api     /process_api --firecracker-init --addr 0.0.0.0:2024
20111 postgres        /usr/lib/postgresql/17/bin/postgres -D /tmp/pg -p 45433
20112 postgres        postgres: checkpointer
20200 postgres        /usr/lib/postgresql/17/bin/postgres -D /tmp/pg2 -p 45434 -c listen_addresses=
20300 mariadbd        /usr/sbin/mariadbd --datadir=/tmp/my --port=43306
20400 redis-server    /usr/bin/redis-server 127.0.0.1:46379
`;

describe("parsers", () => {
  test.each([
    ["127.0.0.1:5432", { address: "127.0.0.1", port: 5432 }],
    ["[::1]:5432", { address: "::1", port: 5432 }],
    [":::5432", { address: "::", port: 5432 }],
    ["*:6379", { address: "*", port: 6379 }],
    ["0.0.0.0:0", null],
    ["0.0.0.0:*", null],
    [":5432", null],
    ["127.0.0.1:65536", null],
    ["5432", null],
  ])("address %s", (token, expected) => {
    expect(parseAddressToken(token)).toEqual(expected);
  });

  test("ss, netstat and lsof give the same listeners", () => {
    expect(parseSsListeners(SS)).toEqual([
      { address: "127.0.0.1", port: 40417, process: "node", pid: 13145 },
      { address: "0.0.0.0", port: 2024 },
      { address: "127.0.0.1", port: 45433, process: "postgres", pid: 20111 },
      { address: "127.0.0.1", port: 43306, process: "mariadbd", pid: 20300 },
      { address: "127.0.0.1", port: 46379, process: "redis-server", pid: 20400 },
      { address: "::1", port: 5432 },
    ]);
    expect(parseSsListeners("State Recv-Q Send-Q Local:Port\n")).toEqual([]);
    expect(parseNetstatListeners(NETSTAT)).toEqual([
      { address: "127.0.0.1", port: 40417, pid: 13145, process: "node" },
      { address: "0.0.0.0", port: 2024 },
      { address: "127.0.0.1", port: 45433, pid: 20111, process: "postgres" },
      { address: "::1", port: 5432, pid: 20111, process: "postgres" },
    ]);
    // A process that set its own title spills past the column netstat cuts
    // its name to (here a four-digit pid leaves room for one more word).
    expect(parseNetstatListeners(
      "tcp        0      0 127.0.0.1:46379         0.0.0.0:*               LISTEN      4219/redis-server 1 \n",
    )).toEqual([{ address: "127.0.0.1", port: 46379, pid: 4219, process: "redis-server" }]);
    expect(parseLsofListeners(LSOF)).toEqual([
      { address: "127.0.0.1", port: 37691, process: "node", pid: 12214 },
      { address: "127.0.0.1", port: 45433, process: "postgres", pid: 20111 },
    ]);
  });

  test("processes with their engines; helpers and unlisted instances", () => {
    const ps = parseProcessList(PS);
    expect(ps.map((p) => [p.pid, p.comm, p.engine])).toEqual([
      [1, "process_api", null],
      [20111, "postgres", "postgres"],
      [20112, "postgres", "postgres"],
      [20200, "postgres", "postgres"],
      [20300, "mariadbd", "mysql"],
      [20400, "redis-server", "redis"],
    ]);
    const { servers, processesOnly } = correlateDiscovery(parseSsListeners(SS), ps);
    expect(servers).toEqual([
      { engine: "postgres", port: 45433, address: "127.0.0.1", pid: 20111, process: "postgres" },
      { engine: "mysql", port: 43306, address: "127.0.0.1", pid: 20300, process: "mariadbd" },
      { engine: "redis", port: 46379, address: "127.0.0.1", pid: 20400, process: "redis-server" },
      { engine: "postgres", port: 5432, address: "::1" },
    ]);
    // Two postgres servers pass over the first two non-listening postgres
    // processes: nothing is left as process-only.
    expect(processesOnly).toEqual([]);
    expect(correlateDiscovery([], ps).processesOnly).toEqual([
      { engine: "postgres", process: "postgres" },
      { engine: "postgres", process: "postgres" },
      { engine: "mysql", process: "mariadbd" },
      { engine: "redis", process: "redis-server" },
    ]);
  });

  test.each([0, 65536, 1.5, "5432"])("a database list refuses port %j", (port) => {
    expect(() => databaseListProbe("postgres", port as number)).toThrow(`Unsafe port: ${JSON.stringify(port)}`);
  });
});

const ok = (stdout: string): ProbeResult => ({ stdout, stderr: "", code: 0, signal: null, launchError: null });
const missing = (name: string): ProbeResult => ({ stdout: "", stderr: "", code: null, signal: null, launchError: `${name}: No such file or directory` });

describe("scan", () => {
  test("servers with their databases, the credentials note, reference-only redis; netstat answers when ss is missing", async () => {
    const asked: string[][] = [];
    const report = await scanForDatabases({
      location: { kind: "local" },
      windows: false,
      run: async (argv) => {
        asked.push([...argv]);
        if (argv[0] === "ss") return missing("ss");
        if (argv[0] === "netstat") return ok(NETSTAT.replace("::1:5432", "127.0.0.1:43306").replace(/20111\/postgres\n$/, "20300/mariadbd\n"));
        if (argv[0] === "ps") return ok(PS);
        if (argv[0] === "sh") return ok("/usr/bin/psql\n/usr/bin/mysql\n");
        if (argv[0] === "psql") return ok("app\npostgres\n");
        return { stdout: "", stderr: "ERROR 1045 (28000): Access denied for user ''@'localhost'", code: 1, signal: null, launchError: null };
      },
    });
    expect(asked.map((a) => a[0])).toEqual(["ss", "netstat", "ps", "sh", "psql", "mysql"]);
    expect(report.portProbeAvailable).toBe(true);
    expect(report.clients).toEqual({ psql: true, mysql: true, sqlite3: false });
    expect(report.servers.map((s) => [s.server.engine, s.server.port, s.databases, s.enumNote])).toEqual([
      ["postgres", 45433, ["app", "postgres"], null],
      ["mysql", 43306, null, CREDENTIALS_NEEDED],
    ]);
    // One postgres server passes over one unlisted postgres process; redis
    // does not listen in this listing, so it is process-only.
    expect(report.processesOnly).toEqual([{ engine: "redis", process: "redis-server" }]);
  });

  test("a probe's time-out ends the scan with its text; redis is never addable", async () => {
    await expect(scanForDatabases({ location: { kind: "local" }, windows: false, run: async () => ({ ...missing("x"), launchError: PROBE_TIMED_OUT }) })).rejects.toThrow(
      PROBE_TIMED_OUT,
    );
    const report = await scanForDatabases({
      location: { kind: "local" },
      windows: false,
      run: async (argv) => (argv[0] === "ss" ? ok(SS) : argv[0] === "sh" ? ok("") : missing(argv[0])),
    });
    expect(report.notes).toEqual(["Process detection unavailable: ps: No such file or directory"]);
    const redis = report.servers.find((s) => s.server.engine === "redis")!;
    expect(redis).toMatchObject({ addable: false, enumNote: NO_BUILT_IN_CLIENT });
    expect(report.servers[0].enumNote).toBe("psql not installed here — can't list databases.");
    expect(prefillFromDiscovery(report, redis.server, null, "")).toBeNull();
    expect(prefillFromDiscovery(report, report.servers[0].server, "app", "")).toMatchObject({
      name: "app @ local:45433", locKind: "local", host: "127.0.0.1", port: "45433", user: "", database: "app", remember: true,
    });
  });
});

// A run handle the test drives.
function fakeRun() {
  const state: { out?: (t: string) => void; exit?: (r: { code: number | null; signal: string | null }) => void; cancelled: boolean } = { cancelled: false };
  const run = () =>
    ({
      onStdoutText: (l: (t: string) => void) => (state.out = l),
      onStderrText: () => {},
      onExit: new Promise((resolve) => (state.exit = resolve)),
      cancel: () => {
        state.cancelled = true;
        state.exit?.({ code: null, signal: "SIGTERM" });
      },
    }) as unknown as CommandHandle;
  return { run, state };
}

describe("runDiscoveryProbe", () => {
  test("a hanging probe times out and is cancelled; too much output is discarded", async () => {
    const hang = fakeRun();
    const r = await runDiscoveryProbe({ kind: "local" }, ["ss"], null, {}, { run: hang.run, timeoutMs: 1 });
    expect(r).toMatchObject({ stdout: "", launchError: PROBE_TIMED_OUT });
    expect(hang.state.cancelled).toBe(true);

    const big = fakeRun();
    const pending = runDiscoveryProbe({ kind: "local" }, ["ps"], null, {}, { run: big.run });
    big.state.out!("x".repeat(4194305));
    expect(await pending).toMatchObject({ stdout: "", launchError: PROBE_OUTPUT_LIMIT });

    const fine = fakeRun();
    const done = runDiscoveryProbe({ kind: "local" }, ["ps"], null, {}, { run: fine.run });
    fine.state.out!("1 init\n");
    fine.state.exit!({ code: 0, signal: null });
    expect(await done).toEqual({ stdout: "1 init\n", stderr: "", code: 0, signal: null, launchError: null });
  });
});
