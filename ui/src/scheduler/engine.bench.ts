// The scheduler's one-second tick with 100 jobs (none due: the common
// case, and all due at once with every run blocked by a locked vault), and
// the one scan of a cron expression that never matches (`0 0 30 2 *`: 400
// days of minutes) that saving, enabling or firing such a job costs.
import { bench, describe } from "vitest";
import { SchedulerEngine } from "./engine";
import { nextFireTime, type KeyValueStorage, type ScheduledJob } from "./model";
import { SchedulerStore } from "./store";

const memory = (): KeyValueStorage => {
  const m = new Map<string, string>();
  return { getItem: (k) => m.get(k) ?? null, setItem: (k, v) => void m.set(k, v) };
};
const now = Date.now();
const jobs = (due: boolean): ScheduledJob[] =>
  Array.from({ length: 100 }, (_, i) => ({
    id: `job-${i}`,
    name: `job ${i}`,
    enabled: true,
    target: { kind: "ssh", hostId: "h", identity: "{}", label: "u@h:22" },
    source: { kind: "adhoc", command: `echo ${i}` },
    schedule: i % 2 ? { kind: "interval", everyMs: 60_000 } : { kind: "cron", expr: "*/5 * * * *" },
    cwd: "/tmp",
    nextFireAt: due ? now - 1 : now + 3_600_000,
    createdAt: now,
    updatedAt: now,
  }));

function engineWith(list: ScheduledJob[]): { store: SchedulerStore; engine: SchedulerEngine } {
  const store = new SchedulerStore(memory);
  store.setJobs(list);
  const engine = new SchedulerEngine(store, {
    now: () => Date.now(),
    platform: "linux",
    hosts: () => [],
    locked: () => true,
    runbooks: () => [],
    exec: () => {
      throw new Error("nothing runs while the vault is locked");
    },
    secretGet: async () => null,
    resolveSecret: async () => "",
    notify: () => {},
    uuid: () => crypto.randomUUID(),
  });
  return { store, engine };
}

describe("tick with 100 jobs", () => {
  const idle = engineWith(jobs(false));
  bench("none due", () => idle.engine.tick());
  const busy = engineWith(jobs(true));
  bench("all due, every one skipped and recorded", () => {
    busy.store.jobs = busy.store.jobs.map((j) => ({ ...j, nextFireAt: now - 1 }));
    busy.engine.tick();
  });
});

describe("cron scan", () => {
  bench("0 0 30 2 * (no match in 400 days)", () => {
    nextFireTime({ kind: "cron", expr: "0 0 30 2 *" }, now);
  }, { iterations: 5 });
});
