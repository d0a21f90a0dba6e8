// Benchmark-only: two sides of a comparison measured in turns, the side that
// goes first alternating from round to round, so a change in a shared
// machine's load falls on both alike. One vitest bench task runs every round;
// the medians, ranges and the ratio (first side ÷ second) are printed once.
import { bench } from "vitest";

export interface Side {
  name: string;
  run: () => unknown;
}

export interface AlternatingOptions {
  rounds: number;
  // Rounds run first and not counted (each side once per round).
  warmup?: number;
  // An extra figure per side from its median time, e.g. MB/s.
  rate?: (ms: number) => string;
}

const median = (v: number[]) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

export function benchAlternating(title: string, ours: Side, peer: Side, options: AlternatingOptions): void {
  bench(
    title,
    async () => {
      const times: [number[], number[]] = [[], []];
      const sides = [ours, peer];
      const total = (options.warmup ?? 0) + options.rounds;
      for (let round = 0; round < total; round++) {
        const order = round % 2 === 0 ? [0, 1] : [1, 0];
        for (const i of order) {
          const t0 = performance.now();
          await sides[i].run();
          const ms = performance.now() - t0;
          if (round >= (options.warmup ?? 0)) times[i].push(ms);
        }
      }
      const line = (i: number) => {
        const v = times[i];
        const m = median(v);
        const rate = options.rate ? `, ${options.rate(m)}` : "";
        return `  ${sides[i].name}: median ${m.toFixed(1)} ms (${Math.min(...v).toFixed(1)}–${Math.max(...v).toFixed(1)})${rate}`;
      };
      console.log(
        [`${title}: ${options.rounds} rounds, turns alternating`, line(0), line(1), `  ratio ${(median(times[0]) / median(times[1])).toFixed(2)}`].join("\n"),
      );
    },
    { iterations: 1, time: 0, warmupIterations: 0, warmupTime: 0 },
  );
}
