// Trigger matching throughput: batches of 256 plain lines of about 80
// characters against 100 enabled triggers, the work the worker does per
// batch, and the line splitter over the raw output those lines came from.
// 10 MB/s of pane output is about 125,000 such lines a second. The peer is
// one pass of `includes` per line and trigger over the same lines: the
// floor of looking at every line once per trigger.
import { bench, describe } from "vitest";
import { TriggerLineSplitter } from "./lineSplitter";
import { compileEnabled, matchLines } from "./matchLines";
import type { Trigger } from "./triggers";

const WORDS = ["error", "warning", "failed", "done", "timeout", "panic", "denied", "refused", "retry", "deprecated"];
const triggers: Trigger[] = Array.from({ length: 100 }, (_, i) => ({
  id: `t${i}`,
  name: `T${i}`,
  pattern: i % 3 === 0 ? `\\b(${WORDS[i % 10]}|code-${i})\\b` : i % 3 === 1 ? `${WORDS[i % 10]}:\\s+\\d{${(i % 4) + 1}}` : `^\\[${WORDS[i % 10]}\\]`,
  flags: i % 2 ? "i" : "",
  action: "both",
  enabled: true,
}));
const line = (n: number) =>
  `2026-12-16T05:${String(n % 60).padStart(2, "0")}:00Z worker-${n % 17} processed item ${n} in ${n % 900} ms ${n % 50 === 0 ? "error" : "ok"}`;
const batch = Array.from({ length: 256 }, (_, i) => line(i));
const bytes = new TextEncoder().encode(batch.map((l) => `\x1b[32m${l}\x1b[0m\r\n`).join(""));
const words = triggers.map((t) => WORDS[Number(t.id.slice(1)) % 10]);

describe(`one batch of 256 lines (${Math.round(bytes.length / 1024)} KiB of output) against 100 triggers`, () => {
  bench("matchLines (compile + match, as the worker does per batch)", () => {
    matchLines(batch, triggers);
  });
  const compiled = compileEnabled(triggers);
  bench("matching only (patterns compiled)", () => {
    for (const l of batch) for (const { re } of compiled) re.test(l);
  });
  bench("line splitter over the raw output", () => {
    new TriggerLineSplitter().push(bytes);
  });
  bench("peer: includes per line and trigger", () => {
    for (const l of batch) for (const w of words) l.includes(w);
  });
});
