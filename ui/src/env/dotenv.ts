// `.env` files and the project environment as data: a lossless reader and
// writer (comments, blank lines and lines it cannot read are kept verbatim,
// and only edited pairs are written anew), the checks on name and value
// pairs, the comparison and merge of environment maps, and which values the
// editors hide. Pure functions; no I/O.

export const ENV_NAME_RULE = /^[A-Za-z_][A-Za-z0-9_]*$/;
export const ENV_NAME_RULE_TEXT = "^[A-Za-z_][A-Za-z0-9_]*$";
export const VALUE_MASK = "••••••••";

export type EnvMap = Record<string, string>;

export type DotenvEntry =
  | { kind: "pair"; key: string; value: string; exported: boolean; raw?: string }
  | { kind: "other"; raw: string; malformed?: boolean };

export interface EnvPair {
  key: string;
  value: string;
}

const own = (map: EnvMap, key: string) => Object.prototype.hasOwnProperty.call(map, key);
// A name such as "__proto__" is an ordinary variable, never the object's prototype.
const put = (map: EnvMap, key: string, value: string) =>
  void Object.defineProperty(map, key, { value, enumerable: true, writable: true, configurable: true });
const EXPORT_PREFIX = /^export[ \t]+/;

// The value after "=", or null when it cannot be read.
function readValue(text: string): string | null {
  const rest = text.replace(/^[ \t]+/, "");
  if (rest === "" || rest.startsWith("#")) return "";
  const tailOk = (tail: string) => /^[ \t]*(#.*)?$/.test(tail);
  if (rest[0] === "'") {
    const end = rest.indexOf("'", 1);
    if (end < 0 || !tailOk(rest.slice(end + 1))) return null;
    return rest.slice(1, end);
  }
  if (rest[0] === '"') {
    let out = "";
    for (let i = 1; i < rest.length; i++) {
      const c = rest[i];
      if (c === "\\") {
        if (i + 1 >= rest.length) return null;
        const n = rest[++i];
        out += n === "n" ? "\n" : n === "t" ? "\t" : n === "r" ? "\r" : n === "\\" ? "\\" : n === '"' ? '"' : `\\${n}`;
      } else if (c === '"') {
        return tailOk(rest.slice(i + 1)) ? out : null;
      } else out += c;
    }
    return null;
  }
  const comment = rest.search(/\s#/);
  return (comment < 0 ? rest : rest.slice(0, comment)).replace(/[ \t]+$/, "");
}

function readLine(line: string): DotenvEntry {
  const trimmed = line.trim();
  if (trimmed === "" || trimmed.startsWith("#")) return { kind: "other", raw: line };
  const malformed: DotenvEntry = { kind: "other", raw: line, malformed: true };
  let body = line.replace(/^[ \t]+/, "");
  const exported = EXPORT_PREFIX.test(body);
  if (exported) body = body.replace(EXPORT_PREFIX, "");
  const eq = body.indexOf("=");
  if (eq < 0) return malformed;
  const key = body.slice(0, eq).trim();
  if (!ENV_NAME_RULE.test(key)) return malformed;
  const value = readValue(body.slice(eq + 1));
  if (value === null) return malformed;
  return { kind: "pair", key, value, exported, raw: line };
}

// Where the quote that opens at `from` closes in `text`, or -1.
function closingQuote(text: string, from: number, quote: string): number {
  for (let i = from; i < text.length; i++) {
    if (quote === '"' && text[i] === "\\") i++;
    else if (text[i] === quote) return i;
  }
  return -1;
}

const OPENS_BLOCK = /^(?:export[ \t]+)?[A-Za-z_][A-Za-z0-9_]*[ \t]*=[ \t]*(["'])/;

export function parseDotenv(text: string): DotenvEntry[] {
  const lines = text.split(/\r?\n/);
  const out: DotenvEntry[] = [];
  for (let i = 0; i < lines.length; i++) {
    const entry = readLine(lines[i]);
    if (entry.kind === "other" && entry.malformed) {
      const trimmed = lines[i].trim();
      const open = OPENS_BLOCK.exec(trimmed);
      if (open && closingQuote(trimmed, open[0].length, open[1]) < 0) {
        const block = [lines[i]];
        while (++i < lines.length) {
          block.push(lines[i]);
          if (closingQuote(lines[i], 0, open[1]) >= 0) break;
        }
        out.push({ kind: "other", raw: block.join("\n"), malformed: true });
        continue;
      }
    }
    out.push(entry);
  }
  return out;
}

export function writtenValue(value: string): string {
  if (value === "") return "";
  if (!/[\s#'"\\]/.test(value) && value.trim() === value) return value;
  const escaped = value.replace(/[\\"\n\r\t]/g, (c) => ({ "\\": "\\\\", '"': '\\"', "\n": "\\n", "\r": "\\r", "\t": "\\t" })[c]!);
  return `"${escaped}"`;
}

export function serializeDotenv(entries: readonly DotenvEntry[]): string {
  return entries
    .map((e) => (e.raw !== undefined ? e.raw : e.kind === "pair" ? `${e.exported ? "export " : ""}${e.key}=${writtenValue(e.value)}` : ""))
    .join("\n");
}

export const dotenvPairs = (entries: readonly DotenvEntry[]): EnvPair[] =>
  entries.flatMap((e) => (e.kind === "pair" ? [{ key: e.key, value: e.value }] : []));

export const malformedCount = (entries: readonly DotenvEntry[]): number =>
  entries.filter((e) => e.kind === "other" && e.malformed).length;

export interface EnvValidation {
  env: EnvMap;
  errors: string[];
  keyErrors: string[];
  duplicateErrors: string[];
}

export function validateEnvPairs(pairs: readonly EnvPair[]): EnvValidation {
  const env: EnvMap = {};
  const errors: string[] = [];
  const keyErrors: string[] = [];
  const duplicateErrors: string[] = [];
  const seen = new Set<string>();
  for (const { key, value } of pairs) {
    let error: string | null = null;
    if (key === "") keyErrors.push((error = "A variable has an empty name."));
    else if (!ENV_NAME_RULE.test(key))
      keyErrors.push((error = `Invalid variable name: ${JSON.stringify(key)} (use letters, digits, and _; not starting with a digit).`));
    else if (seen.has(key)) duplicateErrors.push((error = `Duplicate variable: ${JSON.stringify(key)}.`));
    if (error) {
      errors.push(error);
      continue;
    }
    seen.add(key);
    put(env, key, value);
  }
  return { env, errors, keyErrors, duplicateErrors };
}


export const sortedEntries = (map: EnvMap): [string, string][] =>
  Object.entries(map).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));

export interface EnvDiff {
  added: EnvPair[];
  changed: { key: string; from: string; to: string }[];
  unchanged: string[];
}

export function diffEnv(incoming: EnvMap, current: EnvMap): EnvDiff {
  const out: EnvDiff = { added: [], changed: [], unchanged: [] };
  for (const [key, value] of Object.entries(incoming)) {
    if (!own(current, key)) out.added.push({ key, value });
    else if (current[key] !== value) out.changed.push({ key, from: current[key], to: value });
    else out.unchanged.push(key);
  }
  return out;
}

export function overlayEnv(current: EnvMap, incoming: EnvMap): EnvMap {
  const out: EnvMap = { ...current };
  for (const [key, value] of Object.entries(incoming)) put(out, key, value);
  return out;
}

export const changedElsewhereText = (key: string) =>
  `Variable ${JSON.stringify(key)} changed elsewhere. Reopen Environment to review the latest values before saving.`;

// The map to save: the user's changes (against `base`) put over the live
// map; a name that changed both here and elsewhere fails the whole merge.
export function mergeEnvEdits(live: EnvMap, base: EnvMap, edited: EnvMap): EnvMap {
  const out: EnvMap = { ...live };
  const value = (map: EnvMap, key: string) => (own(map, key) ? map[key] : undefined);
  for (const key of new Set([...Object.keys(base), ...Object.keys(edited)])) {
    const was = value(base, key);
    const now = value(edited, key);
    if (was === now) continue;
    const there = value(live, key);
    if (there !== was && there !== now) throw new Error(changedElsewhereText(key));
    if (now === undefined) delete out[key];
    else put(out, key, now);
  }
  return out;
}

const SECRET_WORDS = ["pass", "pwd", "secret", "token", "key", "auth", "cred", "private", "signature", "session"];

export function looksSecret(name: string, value: string): boolean {
  const lower = name.toLowerCase();
  if (SECRET_WORDS.some((w) => lower.includes(w))) return true;
  return value.length >= 20 && /[A-Za-z]/.test(value) && /[0-9]/.test(value) && !/\s/.test(value);
}

// Key-sorted entries, for telling whether two maps hold the same.
export const sameEnv = (a: EnvMap | undefined, b: EnvMap | undefined): boolean =>
  JSON.stringify(sortedEntries(a ?? {})) === JSON.stringify(sortedEntries(b ?? {}));
