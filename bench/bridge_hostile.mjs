// The measurement behind bridge_hostile.sh: round trips of a no-op command
// from the real page while long and malformed messages are on their way to
// the core (50 MB saves, a 50 MB type error, a 50 MB text with a bad
// escape, a value nested 100,000 deep), against the same no-op with nothing
// else in flight, in the same run. Goal: every no-op under load answered
// within 100 ms. Reported, never failed on.
import { startApp } from "../tests/e2e/driver.mjs";

const ROUNDS = Number(process.env.PELKO_BENCH_HOSTILE_ROUNDS ?? 5);
const GOAL_MS = 100;

const app = await startApp();
try {
  await app.driver.manage().setTimeouts({ script: 600000 });
  const r = await app.driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const rounds = arguments[0];
     const pelko = window.__PELKO_INTERNALS__;
     const settle = (p) => p.then(() => true, () => false);
     const noop = async () => { const t = performance.now(); await pelko.invoke("plugin:app|version", {}); return performance.now() - t; };
     const raw = (text) => {
       const real = JSON.stringify;
       JSON.stringify = (o) => { JSON.stringify = real; return text.replace("@ID@", o.id).replace("@KEY@", o.key); };
       return settle(pelko.invoke("unused", {}));
     };
     (async () => {
       const idle = [];
       for (let i = 0; i < 200; i++) idle.push(await noop());
       const big = "a".repeat(50 * 1000 * 1000);
       const loaded = [];
       const slow = [];
       for (let round = 0; round < rounds; round++) {
         const flight = [
           settle(pelko.invoke("save_projects", { projects: { big } })),
           settle(pelko.invoke("resize_session", { id: big, cols: 80, rows: 24 })),
           raw('{"id":@ID@,"key":"@KEY@","cmd":"save_snippets","payload":{"snippets":"' + big + '\\\\x"}}'),
           raw('{"id":@ID@,"key":"@KEY@","cmd":"save_snippets","payload":{"snippets":' + "[".repeat(100000) + "]".repeat(100000) + "}}"),
         ];
         let pending = true;
         const all = Promise.all(flight).then(() => { pending = false; });
         let k = 0;
         while (pending) { const ms = await noop(); loaded.push(ms); if (ms > 50) slow.push([round, k, Math.round(ms)]); k++; }
         await all;
       }
       done({ idle, loaded, slow });
     })().catch((e) => done({ error: String(e && e.stack || e) }));`,
    ROUNDS,
  );
  if (r.error) throw new Error(r.error);
  const stats = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
    return { n: s.length, p50: at(0.5), p99: at(0.99), max: s.at(-1) };
  };
  const idle = stats(r.idle), loaded = stats(r.loaded);
  if (process.env.PELKO_BENCH_VERBOSE) console.log("slow no-ops [round, index, ms]:", JSON.stringify(r.slow));
  const f = (x) => x.toFixed(2);
  console.log(`no-op round trip, nothing in flight: n=${idle.n} p50 ${f(idle.p50)} ms, p99 ${f(idle.p99)} ms, max ${f(idle.max)} ms`);
  console.log(`no-op round trip, long and malformed messages in flight: n=${loaded.n} p50 ${f(loaded.p50)} ms, p99 ${f(loaded.p99)} ms, max ${f(loaded.max)} ms`);
  console.log(`goal: every no-op under load within ${GOAL_MS} ms: ${loaded.max <= GOAL_MS ? "met" : "not met"} (max/idle p50 ratio ${(loaded.max / idle.p50).toFixed(1)})`);
} finally {
  await app.stop();
}
