// Git's conflict regions in a text, read with a strict marker grammar (a
// region that is not well formed is left alone rather than guessed at), and
// their resolution: only the chosen regions change, everything else stays
// byte for byte.

export interface ConflictRegion {
  ours: string;
  base: string | null;
  theirs: string;
  oursLabel: string;
  baseLabel: string | null;
  theirsLabel: string;
  startOffset: number;
  endOffset: number;
  startLine: number;
  endLine: number;
  raw: string;
  index: number;
  precedingContext: string;
}

export interface ConflictParse {
  conflicts: ConflictRegion[];
  trailing: string;
  hasConflicts: boolean;
}

export type ConflictChoice = "ours" | "theirs" | "both" | "base";

export const CONFLICT_TEXT_LIMIT = 2 * 1024 * 1024;

type Marker = "start" | "base" | "sep" | "end";

interface Line {
  text: string; // with its terminator
  start: number;
  marker: Marker | null;
  label: string;
}

const MARKS: [string, Marker][] = [["<", "start"], ["|", "base"], ["=", "sep"], [">", "end"]];

function markerOf(body: string): { marker: Marker; label: string } | null {
  if (body.length < 7) return null;
  for (const [ch, marker] of MARKS) {
    if (body.startsWith(ch.repeat(7))) {
      const rest = body.slice(7);
      if (rest !== "" && !/^\s/.test(rest)) return null;
      return { marker, label: rest.replace(/^\s+/, "") };
    }
  }
  return null;
}

function splitKeeping(text: string): Line[] {
  const out: Line[] = [];
  const re = /\r\n|\r|\n/g;
  let at = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    const end = m.index + m[0].length;
    out.push(lineAt(text.slice(at, end), text.slice(at, m.index), at));
    at = end;
  }
  if (at < text.length) out.push(lineAt(text.slice(at), text.slice(at), at));
  return out;
}

function lineAt(full: string, body: string, start: number): Line {
  const m = markerOf(body);
  return { text: full, start, marker: m?.marker ?? null, label: m?.label ?? "" };
}

const join = (lines: Line[], from: number, to: number) => lines.slice(from, to).map((l) => l.text).join("");

// The region that starts at line s, or none when it is not well formed.
function readRegion(lines: Line[], s: number): Omit<ConflictRegion, "index" | "precedingContext"> | null {
  let i = s + 1;
  while (i < lines.length && lines[i].marker !== "base" && lines[i].marker !== "sep") {
    if (lines[i].marker === "start" || lines[i].marker === "end") return null;
    i++;
  }
  if (i >= lines.length) return null;
  let baseAt = -1;
  if (lines[i].marker === "base") {
    baseAt = i;
    i++;
    while (i < lines.length && lines[i].marker !== "sep") {
      if (lines[i].marker !== null) return null;
      i++;
    }
    if (i >= lines.length) return null;
  }
  const sepAt = i;
  i++;
  while (i < lines.length && lines[i].marker !== "end") {
    if (lines[i].marker === "start" || lines[i].marker === "base") return null;
    i++;
  }
  if (i >= lines.length) return null;
  const endAt = i;
  const last = lines[endAt];
  return {
    ours: join(lines, s + 1, baseAt >= 0 ? baseAt : sepAt),
    base: baseAt >= 0 ? join(lines, baseAt + 1, sepAt) : null,
    theirs: join(lines, sepAt + 1, endAt),
    oursLabel: lines[s].label,
    baseLabel: baseAt >= 0 ? lines[baseAt].label : null,
    theirsLabel: last.label,
    startOffset: lines[s].start,
    endOffset: last.start + last.text.length,
    startLine: s,
    endLine: endAt,
    raw: join(lines, s, endAt + 1),
  };
}

export function parseConflicts(text: string): ConflictParse {
  if (text.length > CONFLICT_TEXT_LIMIT || !text.includes("<<<<<<<")) return { conflicts: [], trailing: text, hasConflicts: false };
  const lines = splitKeeping(text);
  const conflicts: ConflictRegion[] = [];
  let previousEnd = 0;
  let i = 0;
  while (i < lines.length) {
    if (lines[i].marker !== "start") {
      i++;
      continue;
    }
    const region = readRegion(lines, i);
    if (!region) {
      i++;
      continue;
    }
    conflicts.push({ ...region, index: conflicts.length, precedingContext: text.slice(previousEnd, region.startOffset) });
    previousEnd = region.endOffset;
    i = region.endLine + 1;
  }
  return { conflicts, trailing: text.slice(previousEnd), hasConflicts: conflicts.length > 0 };
}

function chosenText(region: ConflictRegion, choice: ConflictChoice): string {
  switch (choice) {
    case "ours": return region.ours;
    case "theirs": return region.theirs;
    case "both": return region.ours + region.theirs;
    case "base": return region.base ?? region.ours + region.theirs;
  }
}

// A region that ends the file without a final line ending leaves the file
// without one.
export function resolutionOf(region: ConflictRegion, choice: ConflictChoice): string {
  const text = chosenText(region, choice);
  return /[\r\n]$/.test(region.raw) ? text : text.replace(/(\r\n|\r|\n)$/, "");
}

export function resolveConflicts(text: string, choices: ReadonlyMap<number, ConflictChoice> | Record<number, ConflictChoice>): string {
  const parsed = parseConflicts(text);
  if (!parsed.hasConflicts) return text;
  const get = (i: number): ConflictChoice | undefined => (choices instanceof Map ? choices.get(i) : (choices as Record<number, ConflictChoice>)[i]);
  let out = "";
  for (const r of parsed.conflicts) {
    const c = get(r.index);
    out += r.precedingContext + (c ? resolutionOf(r, c) : r.raw);
  }
  return out + parsed.trailing;
}

export function resolveAll(text: string, choice: ConflictChoice): string {
  const parsed = parseConflicts(text);
  return resolveConflicts(text, new Map(parsed.conflicts.map((r) => [r.index, choice])));
}

export const PREVIEW_LINES = 6;

// The first lines of one side, for the resolver's preview.
export function sidePreview(side: string): string[] {
  const ls = side.replace(/\r\n?/g, "\n").split("\n");
  if (ls.at(-1) === "") ls.pop();
  if (ls.length === 0) return ["(empty)"];
  if (ls.length <= PREVIEW_LINES) return ls;
  const more = ls.length - PREVIEW_LINES;
  return [...ls.slice(0, PREVIEW_LINES), `… ${more} more line${more === 1 ? "" : "s"}`];
}

export const conflictCountText = (n: number) => `${n} conflict${n === 1 ? "" : "s"} to resolve`;

export type ConflictLineClass =
  | "cm-conflict cm-conflict-sep cm-conflict-sep-ours"
  | "cm-conflict cm-conflict-sep cm-conflict-sep-base"
  | "cm-conflict cm-conflict-sep"
  | "cm-conflict cm-conflict-sep cm-conflict-sep-theirs"
  | "cm-conflict cm-conflict-ours"
  | "cm-conflict cm-conflict-base"
  | "cm-conflict cm-conflict-theirs";

// The class of every line of every region, by zero-based line number.
export function conflictLineClasses(regions: readonly ConflictRegion[]): Map<number, ConflictLineClass> {
  const out = new Map<number, ConflictLineClass>();
  for (const r of regions) {
    const oursLines = countLines(r.ours);
    const baseLines = r.base === null ? -1 : countLines(r.base);
    let line = r.startLine;
    out.set(line++, "cm-conflict cm-conflict-sep cm-conflict-sep-ours");
    for (let i = 0; i < oursLines; i++) out.set(line++, "cm-conflict cm-conflict-ours");
    if (baseLines >= 0) {
      out.set(line++, "cm-conflict cm-conflict-sep cm-conflict-sep-base");
      for (let i = 0; i < baseLines; i++) out.set(line++, "cm-conflict cm-conflict-base");
    }
    out.set(line++, "cm-conflict cm-conflict-sep");
    while (line < r.endLine) out.set(line++, "cm-conflict cm-conflict-theirs");
    out.set(r.endLine, "cm-conflict cm-conflict-sep cm-conflict-sep-theirs");
  }
  return out;
}

// Each side's text is whole lines, each with its terminator.
function countLines(side: string): number {
  return side === "" ? 0 : (side.match(/\r\n|\r|\n/g)?.length ?? 0);
}
