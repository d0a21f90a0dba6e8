// Checks every facade method against the native command table itself (read
// from the core's source, not copied): each sends a command the table has,
// with exactly the argument keys that command reads, and every command of the
// table that the facade is meant to cover is reached by some method.
import { readFileSync } from "node:fs";
import path from "node:path";
import { beforeEach, describe, expect, test } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../tests/support/fake-bridge";
import { backend, type HostRecord } from "./backend";

interface TableRow {
  name: string;
  keys: string[];
}

function readCommandTable(): Map<string, TableRow> {
  const file = path.resolve(import.meta.dirname, "../../../src/lib/command_table.cpp");
  const source = readFileSync(file, "utf8");
  const rows = new Map<string, TableRow>();
  const row = /\{"([a-z_]+)",\s*\{(.*?)\},\s*Mode::\w+(?:,\s*Lane::\w+)?\}/g;
  for (const m of source.matchAll(row)) {
    const keys = [...m[2].matchAll(/\{"(\w+)",\s*K::\w+\}/g)].map((k) => k[1]);
    // A row whose arguments this reading does not understand fails loudly.
    if (keys.length !== (m[2].match(/K::/g) ?? []).length) throw new Error(`unreadable row ${m[1]}`);
    rows.set(m[1], { name: m[1], keys });
  }
  return rows;
}

// The commands the page reaches outside the facade: the recordings engine
// calls these itself.
const NOT_ON_FACADE = [
  "recording_save", "recording_list", "recording_load", "recording_delete",
];

const host: HostRecord = { id: "h1", host: "example.test", port: 22, username: "me", auth: "agent" };

// Methods whose arguments have a shape; every other method gets plain texts.
const samples: Partial<Record<keyof typeof backend, unknown[]>> = {
  createSshSession: [host, 80, 24, ["bash"], "/tmp"],
  execRun: [{ kind: "ssh", hostId: "h1" }, ["ls"], { cwd: "/", env: { A: "1" } }, host],
  sftpConnect: [host],
  startLocalForward: [host, 8080, "localhost", 80],
  startRemoteForward: [host, 8080, "localhost", 80],
  startDynamicForward: [host, 1080],
  remoteDesktopOpen: [host, "localhost", 5900],
  remoteDesktopSend: [1, new Uint8Array([1, 2])],
};

const table = readCommandTable();
let fake: FakeBridge;

beforeEach(() => {
  fake = installFakeBridge();
  fake.fallback = () => null;
});

describe("the facade matches the native command table", () => {
  test("the table was read", () => {
    expect(table.size).toBe(133);
  });

  const methods = Object.keys(backend).filter((m) => m !== "notify") as (keyof typeof backend)[];

  test.each(methods)("%s sends a table command with its exact keys", async (method) => {
    const args = samples[method] ?? ["a", "b", "c", "d", "e", "f"];
    await (backend[method] as (...a: unknown[]) => Promise<unknown>)(...args);
    expect(fake.calls).toHaveLength(1);
    const { cmd, args: sent } = fake.calls[0];
    const row = table.get(cmd);
    expect(row, `command ${cmd}`).toBeDefined();
    // What the bridge carries is the JSON text: keys with undefined values vanish.
    const carried = Object.keys(JSON.parse(JSON.stringify(sent)));
    expect(carried.sort()).toEqual([...row!.keys].sort());
  });

  test("every command meant for the facade is reached by a method", async () => {
    for (const method of methods) {
      const args = samples[method] ?? ["a", "b", "c", "d", "e", "f"];
      await (backend[method] as (...a: unknown[]) => Promise<unknown>)(...args);
    }
    const reached = new Set(fake.calls.map((c) => c.cmd));
    const missing = [...table.keys()].filter((name) => !reached.has(name) && !NOT_ON_FACADE.includes(name));
    expect(missing).toEqual([]);
    for (const name of NOT_ON_FACADE) expect(reached.has(name), name).toBe(false);
  });
});
