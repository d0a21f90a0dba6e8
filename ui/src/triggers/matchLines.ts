// What the trigger worker computes for one batch: for each line in order and
// each usable enabled trigger in list order, a hit where the pattern matches
// anywhere in the line. A batch over the limits gets no hits.
import { compileTrigger, MAX_LINE_CHARS, MAX_TRIGGERS, type Trigger } from "./triggers";

export const MAX_BATCH_LINES = 256;

export interface TriggerHit {
  index: number;
  triggerId: string;
}

export function withinLimits(lines: readonly string[], triggers: readonly unknown[]): boolean {
  return lines.length <= MAX_BATCH_LINES && triggers.length <= MAX_TRIGGERS && lines.every((l) => l.length <= MAX_LINE_CHARS);
}

// Every batch carries the whole list; compiled patterns are kept between
// batches (a few hundred at most: the list holds 100).
const compiledCache = new Map<string, RegExp | string>();
const CACHE_LIMIT = 400;

function compiled(pattern: string, flags: string | undefined): RegExp | string {
  const key = `${flags ?? ""}/${pattern}`;
  let re = compiledCache.get(key);
  if (re === undefined) {
    if (compiledCache.size >= CACHE_LIMIT) compiledCache.clear();
    re = compileTrigger(pattern, flags);
    compiledCache.set(key, re);
  }
  return re;
}

export function compileEnabled(triggers: readonly Trigger[]): { id: string; re: RegExp }[] {
  const out: { id: string; re: RegExp }[] = [];
  for (const t of triggers) {
    if (!t.enabled) continue;
    const re = compiled(t.pattern, t.flags);
    if (typeof re !== "string") out.push({ id: t.id, re });
  }
  return out;
}

export function matchLines(lines: readonly string[], triggers: readonly Trigger[]): TriggerHit[] {
  if (!Array.isArray(lines) || !Array.isArray(triggers) || !withinLimits(lines, triggers)) return [];
  const compiled = compileEnabled(triggers);
  const hits: TriggerHit[] = [];
  lines.forEach((line, index) => {
    for (const { id, re } of compiled) if (re.test(line)) hits.push({ index, triggerId: id });
  });
  return hits;
}
