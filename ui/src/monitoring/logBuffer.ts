// Bounded memory for followed output: a ring of lines, a splitter that turns
// streamed text into lines with a cap on line length, the filters the live
// log views accept and the highlighting of their matches. A follower may
// print without end, so nothing here grows past ring capacity × line cap.

export const DEFAULT_MAX_LINE_CHARS = 20_000;
// Filtering and highlighting look at no more of a line than this.
export const FILTER_SCAN_CHARS = 2_000;
const TRUNCATED_MARK = " …[line truncated]";
const MAX_HIGHLIGHTS = 2_000;

export class LineRing<T> {
  readonly capacity: number;
  private items: T[] = [];
  private head = 0;
  private count = 0;
  droppedTotal = 0;

  constructor(capacity: number) {
    this.capacity = Number.isFinite(capacity) && capacity >= 1 ? Math.floor(capacity) : 1;
  }

  get size(): number {
    return this.count;
  }

  push(entry: T): void {
    const at = (this.head + this.count) % this.capacity;
    this.items[at] = entry;
    if (this.count < this.capacity) this.count += 1;
    else {
      this.head = (this.head + 1) % this.capacity;
      this.droppedTotal += 1;
    }
  }

  pushAll(entries: readonly T[]): void {
    for (const entry of entries) this.push(entry);
  }

  snapshot(): T[] {
    const out: T[] = new Array(this.count);
    for (let i = 0; i < this.count; i += 1) out[i] = this.items[(this.head + i) % this.capacity];
    return out;
  }

  clear(): void {
    this.items = [];
    this.head = 0;
    this.count = 0;
    this.droppedTotal = 0;
  }
}

const isHighSurrogate = (code: number) => code >= 0xd800 && code <= 0xdbff;
const isLowSurrogate = (code: number) => code >= 0xdc00 && code <= 0xdfff;

export class LineSplitter {
  readonly maxLineChars: number;
  remainder = "";

  constructor(maxLineChars?: number) {
    this.maxLineChars =
      maxLineChars !== undefined && Number.isFinite(maxLineChars) && maxLineChars > 0
        ? Math.max(1, Math.floor(maxLineChars))
        : DEFAULT_MAX_LINE_CHARS;
  }

  split(chunk: string): string[] {
    if (chunk === "") return [];
    const text = this.remainder + chunk;
    const lines: string[] = [];
    const max = this.maxLineChars;
    let start = 0;
    for (;;) {
      const feed = text.indexOf("\n", start);
      const end = feed < 0 ? text.length : feed;
      // Cut what grows past the maximum before its line feed. A line of
      // exactly the maximum followed by a carriage return waits: the
      // carriage return may belong to a CR LF ending.
      while (end - start > max) {
        if (end - start === max + 1 && text.charCodeAt(start + max) === 13) break;
        let cut = start + max;
        if (isHighSurrogate(text.charCodeAt(cut - 1)) && isLowSurrogate(text.charCodeAt(cut))) cut -= 1;
        lines.push(text.slice(start, cut) + TRUNCATED_MARK);
        start = cut;
      }
      if (feed < 0) break;
      let lineEnd = feed;
      if (lineEnd > start && text.charCodeAt(lineEnd - 1) === 13) lineEnd -= 1;
      lines.push(text.slice(start, lineEnd));
      start = feed + 1;
    }
    this.remainder = text.slice(start);
    return lines;
  }

  flush(): string[] {
    if (this.remainder === "") return [];
    const last = this.remainder;
    this.remainder = "";
    return [last];
  }
}

export type LogStream = "stdout" | "stderr";

export class LogBuffer {
  readonly ring: LineRing<string>;
  private readonly out: LineSplitter;
  private readonly err: LineSplitter;

  constructor(capacity: number, maxLineChars: number = DEFAULT_MAX_LINE_CHARS) {
    this.ring = new LineRing<string>(capacity);
    this.out = new LineSplitter(maxLineChars);
    this.err = new LineSplitter(maxLineChars);
  }

  append(chunk: string, stream: LogStream = "stdout"): string[] {
    const lines = (stream === "stderr" ? this.err : this.out).split(chunk);
    this.ring.pushAll(lines);
    return lines;
  }

  flush(): string[] {
    const lines = [...this.out.flush(), ...this.err.flush()];
    this.ring.pushAll(lines);
    return lines;
  }

  reset(): void {
    this.ring.clear();
    this.out.remainder = "";
    this.err.remainder = "";
  }
}

// ---- filters ---------------------------------------------------------------

export interface LineFilter {
  test(line: string): boolean;
  isRegex: boolean;
  query: string;
  // The compiled expression when `isRegex`; highlighting searches with it.
  regex?: RegExp;
}

const BRACE_QUANTIFIER = /^\{(\d{1,3})(,(\d{1,3})?)?\}/;

// Whether a query may run as a regular expression: only forms that cannot
// backtrack badly — no back-references, no look-arounds, few alternatives and
// at most one quantifier, never one on a group except `?`.
export function isSimpleRegex(query: string): boolean {
  if (query.length > 200) return false;
  let bars = 0;
  let quantifiers = 0;
  let inClass = false;
  for (let i = 0; i < query.length; i += 1) {
    const c = query[i];
    if (c === "\\") {
      const next = query[i + 1] ?? "";
      if (!inClass && (/[1-9]/.test(next) || next === "k")) return false;
      i += 1;
      continue;
    }
    if (inClass) {
      if (c === "]") inClass = false;
      continue;
    }
    if (c === "[") {
      inClass = true;
      continue;
    }
    if (c === "|") {
      bars += 1;
      if (bars > 8) return false;
      continue;
    }
    if (c === "(" && query[i + 1] === "?" && query[i + 2] !== ":") return false;
    if (c === "(" && query[i + 1] === "?") {
      i += 2;
      continue;
    }
    if (c === "*" || c === "+" || c === "?" || c === "{") {
      if (i > 0 && query[i - 1] === ")" && c !== "?") return false;
      if (c === "{") {
        const brace = BRACE_QUANTIFIER.exec(query.slice(i));
        if (!brace) return false;
        const n = Number(brace[1]);
        const m = brace[3] === undefined ? 0 : Number(brace[3]);
        if (n > 100 || m > 100) return false;
        i += brace[0].length - 1;
      }
      quantifiers += 1;
      if (quantifiers > 1) return false;
    }
  }
  try {
    new RegExp(query, "i");
  } catch {
    return false;
  }
  return true;
}

function literalFilter(query: string, scan: number | null): LineFilter {
  const needle = query.toLowerCase();
  return {
    query,
    isRegex: false,
    test: (line) => (scan === null ? line : line.slice(0, scan)).toLowerCase().includes(needle),
  };
}

export function lineFilter(query: string): LineFilter {
  if (query.trim() === "") return { query, isRegex: false, test: () => true };
  if (isSimpleRegex(query)) {
    const regex = new RegExp(query, "i");
    return { query, isRegex: true, regex, test: (line) => regex.test(line.slice(0, FILTER_SCAN_CHARS)) };
  }
  return literalFilter(query, FILTER_SCAN_CHARS);
}

// The merged container view is stricter: it refuses every repeat except a
// few `?`, and its literal filter searches the whole line.
export function mergedLineFilter(query: string): LineFilter {
  if (query.length > 256) return literalFilter(query, null);
  let inClass = false;
  let questions = 0;
  for (let i = 0; i < query.length; i += 1) {
    const c = query[i];
    if (c === "\\") {
      const next = query[i + 1] ?? "";
      if (!inClass && (/[1-9]/.test(next) || next === "k")) return literalFilter(query, null);
      i += 1;
      continue;
    }
    if (inClass) {
      if (c === "]") inClass = false;
      continue;
    }
    if (c === "[") inClass = true;
    else if (c === "{" || c === "*" || c === "+") return literalFilter(query, null);
    else if (c === "(" && query[i + 1] === "?") return literalFilter(query, null);
    else if (c === "?") {
      questions += 1;
      if (questions > 4) return literalFilter(query, null);
    }
  }
  return lineFilter(query);
}

export interface LinePiece {
  text: string;
  hit: boolean;
}

export const HIT_CLASS = "logtail-hit";

export function highlightMatches(line: string, filter: LineFilter | null): LinePiece[] {
  if (!filter || filter.query.trim() === "") return [{ text: line, hit: false }];
  const scan = line.slice(0, FILTER_SCAN_CHARS);
  const ranges: Array<[number, number]> = [];
  if (filter.isRegex && filter.regex) {
    const re = new RegExp(filter.regex.source, "gi");
    while (ranges.length < MAX_HIGHLIGHTS && re.lastIndex <= scan.length) {
      const m = re.exec(scan);
      if (!m) break;
      if (m[0] === "") {
        re.lastIndex = m.index + 1;
        continue;
      }
      ranges.push([m.index, m.index + m[0].length]);
    }
  } else {
    const hay = scan.toLowerCase();
    const needle = filter.query.toLowerCase();
    let from = 0;
    while (needle !== "" && ranges.length < MAX_HIGHLIGHTS) {
      const at = hay.indexOf(needle, from);
      if (at < 0) break;
      ranges.push([at, at + needle.length]);
      from = at + needle.length;
    }
  }
  if (ranges.length === 0) return [{ text: line, hit: false }];
  const pieces: LinePiece[] = [];
  let pos = 0;
  for (const [a, b] of ranges) {
    if (a > pos) pieces.push({ text: line.slice(pos, a), hit: false });
    pieces.push({ text: line.slice(a, b), hit: true });
    pos = b;
  }
  if (pos < line.length) pieces.push({ text: line.slice(pos), hit: false });
  return pieces;
}
