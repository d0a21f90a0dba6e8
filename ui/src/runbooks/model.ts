// Runbooks: Markdown documents whose closed `sh` and `bash` fences run one
// block at a time. This module owns the stored list, finds the runnable
// blocks through the Markdown tokeniser, turns a block and its parameter
// values into an argument vector (values always travel as separate
// arguments, never pasted into the script), and holds what every place that
// runs a block shares: the review texts, the trust-then-confirm gate and the
// SSH destination fingerprint.
import { Lexer, type Token } from "marked";
import type { HostRecord } from "../bridge/backend";
import type { Platform } from "../shell/platform";
import { unsupportedLocalMessage } from "../monitoring/processes";

export const RUNBOOKS_KEY = "pelko.runbooks.v1";
export const MAX_RUNBOOKS = 50;
export const MAX_BODY = 256_000;
export const MAX_TITLE = 200;
export const MAX_ID = 100;
export const MAX_STORED = 4_000_000;
export const MAX_CODE = 16_000;
export const MAX_VALUE = 4096;
export const MAX_PARAMS = 32;
export const ARGV0 = "pelko-runbook";

export interface Runbook {
  id: string;
  title: string;
  body: string;
  updatedAt: number;
}

export interface RunbookBlock {
  codeIndex: number;
  language: "sh" | "bash";
  code: string;
  params: string[];
}

export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}
const pageStorage = (): KeyValueStorage => globalThis.localStorage;

// ---- the stored list -------------------------------------------------------

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

function validRunbook(v: unknown): Runbook | null {
  if (!isRecord(v)) return null;
  const { id, title, body, updatedAt } = v;
  if (typeof id !== "string" || id === "" || id.length > MAX_ID) return null;
  if (typeof title !== "string" || title.length > MAX_TITLE) return null;
  if (typeof body !== "string" || body.length > MAX_BODY) return null;
  if (typeof updatedAt !== "number" || !Number.isSafeInteger(updatedAt)) return null;
  return { id, title, body, updatedAt };
}

export function normalizeRunbooks(value: unknown): Runbook[] {
  if (!Array.isArray(value)) return [];
  const seen = new Set<string>();
  const out: Runbook[] = [];
  for (const raw of value) {
    const r = validRunbook(raw);
    if (!r || seen.has(r.id)) continue;
    seen.add(r.id);
    out.push(r);
    if (out.length === MAX_RUNBOOKS) break;
  }
  return out;
}

// What was read: the list, and when a stored value exists that could not be
// read whole, that value (null when storage itself refused), so no save
// replaces it until the user keeps it aside.
export interface LoadedRunbooks {
  list: Runbook[];
  unreadable: { raw: string | null } | null;
}

export function readRunbooks(storage: () => KeyValueStorage = pageStorage): LoadedRunbooks {
  let raw: string | null;
  try {
    raw = storage().getItem(RUNBOOKS_KEY);
  } catch {
    return { list: [], unreadable: { raw: null } };
  }
  if (raw === null) return { list: [], unreadable: null };
  if (raw.length > MAX_STORED) return { list: [], unreadable: { raw } };
  let value: unknown;
  try {
    value = JSON.parse(raw);
  } catch {
    return { list: [], unreadable: { raw } };
  }
  if (!Array.isArray(value)) return { list: [], unreadable: { raw } };
  const list = normalizeRunbooks(value);
  // An entry dropped on reading would be lost by the next save.
  return { list, unreadable: list.length === value.length ? null : { raw } };
}

export const loadRunbooks = (storage: () => KeyValueStorage = pageStorage): Runbook[] => readRunbooks(storage).list;

export function saveRunbooks(list: readonly Runbook[], storage: () => KeyValueStorage = pageStorage): boolean {
  const normal = normalizeRunbooks(list);
  if (normal.length !== list.length) return false;
  const text = JSON.stringify(normal);
  if (text.length > MAX_STORED) return false;
  try {
    storage().setItem(RUNBOOKS_KEY, text);
    return true;
  } catch {
    return false;
  }
}

// Copies an unreadable stored value beside the key, then empties the key; the
// key it went to, or null when storage refused.
export function keepAside(baseKey: string, raw: string, now: Date, storage: () => KeyValueStorage = pageStorage, empty = "[]"): string | null {
  const key = `${baseKey}.unreadable.${now.toISOString()}`;
  try {
    storage().setItem(key, raw);
    storage().setItem(baseKey, empty);
    return key;
  } catch {
    return null;
  }
}

export function isSameRevision(runbook: Runbook, stored: Runbook | undefined | null): boolean {
  return !!stored && stored.id === runbook.id && stored.body === runbook.body && stored.updatedAt === runbook.updatedAt;
}

export function reviseRunbook(runbook: Runbook, changes: Partial<Pick<Runbook, "title" | "body">>, now: number): Runbook {
  return { ...runbook, ...changes, updatedAt: Math.max(now, runbook.updatedAt + 1) };
}

export function newRunbookId(): string {
  return crypto.randomUUID();
}

// ---- runnable blocks -------------------------------------------------------

const MAX_DEPTH = 100;
const FENCE_OPEN = /^ {0,3}(`{3,}|~{3,})([^\n]*)\n/;

// Whether a code token is a closed fence, and its language word.
function fencedLanguage(raw: string): string | null {
  const open = FENCE_OPEN.exec(raw);
  if (!open) return null;
  const fence = open[1];
  const closing = new RegExp(`^ {0,3}${fence[0] === "`" ? "`" : "~"}{${fence.length},}[ \\t]*$`);
  const lines = raw.slice(open[0].length).split("\n");
  if (!lines.some((l) => closing.test(l))) return null;
  return open[2].trim().split(/\s+/)[0] ?? "";
}

export function extractRunbookBlocks(markdown: string): RunbookBlock[] {
  if (markdown.length > MAX_BODY) throw new Error("Runbook exceeds 256,000 characters.");
  let tokens: Token[];
  try {
    tokens = Lexer.lex(markdown, { gfm: true, breaks: false });
  } catch {
    return [];
  }
  const blocks: RunbookBlock[] = [];
  let counter = 0;
  const walk = (list: readonly Token[] | undefined, depth: number) => {
    if (!list || depth > MAX_DEPTH) return;
    for (const t of list) {
      if (t.type === "code") {
        const codeIndex = counter++;
        if (t.codeBlockStyle === "indented") continue;
        const language = fencedLanguage(t.raw);
        if (language === "sh" || language === "bash") blocks.push({ codeIndex, language, code: t.text, params: blockParameters(t.text) });
      } else if (t.type === "list") walk(t.items as Token[], depth + 1);
      else if (t.type === "list_item" || t.type === "blockquote") walk(t.tokens, depth + 1);
    }
  };
  walk(tokens, 0);
  return blocks;
}

const COMMENT_START_AFTER = /[\s;|&()<>]/;

// The text with its shell comments removed (line breaks kept).
export function stripShellComments(code: string): string {
  let out = "";
  let quote: "'" | '"' | null = null;
  for (let i = 0; i < code.length; i++) {
    const c = code[i];
    if (quote === "'") {
      out += c;
      if (c === "'") quote = null;
      continue;
    }
    if (c === "\\") {
      out += code.slice(i, i + 2);
      i++;
      continue;
    }
    if (quote === '"') {
      out += c;
      if (c === '"') quote = null;
      continue;
    }
    if (c === "'" || c === '"') {
      quote = c;
      out += c;
      continue;
    }
    if (c === "#" && (i === 0 || COMMENT_START_AFTER.test(code[i - 1]))) {
      const end = code.indexOf("\n", i);
      if (end === -1) break;
      i = end - 1;
      continue;
    }
    out += c;
  }
  return out;
}

const PLACEHOLDER = /\{\{([A-Za-z_][A-Za-z0-9_]*)\}\}/g;

export function blockParameters(code: string): string[] {
  const names: string[] = [];
  for (const m of stripShellComments(code).matchAll(PLACEHOLDER)) if (!names.includes(m[1])) names.push(m[1]);
  return names;
}

// ---- the argument vector ---------------------------------------------------

export const MSG = {
  shell: "Unsupported shell.",
  code: "Command must be nonempty, NUL-free, and at most 16,000 characters.",
  grammar:
    "Parameterized blocks support literal commands, arguments, quotes, comments and pipelines only. Shell expansions, assignments, redirects and control flow are unsupported.",
  name: "Use {{name}} with an identifier name.",
  unmatched: "Unmatched parameter braces.",
  quote: "Unclosed shell quote.",
  tooMany: "Too many or oversized parameters.",
} as const;

export const fillMessage = (name: string) => `Fill parameter ${name} (an empty value is allowed).`;
export const valueMessage = (name: string) => `Parameter ${name} must be NUL-free and at most 4,096 characters.`;

const fail = (message: string): never => {
  throw new Error(message);
};

const RESERVED = new Set(["if", "then", "else", "elif", "fi", "for", "while", "until", "do", "done", "case", "esac", "function", "!", "time", "[[", "]]"]);
const UNQUOTED_REFUSED = new Set(["<", ">", "(", ")", "{", "}", "*", "?", "[", "]", "~"]);
const WORD_END = new Set([" ", "\t", "\r", "\n", ";", "|", "&"]);
const PLACEHOLDER_AT = /\{\{([A-Za-z_][A-Za-z0-9_]*)\}\}/y;
const singleQuoted = (s: string) => `'${s.replaceAll("'", "'\\''")}'`;

interface Word {
  script: string;
  literal: string;
  hasParam: boolean;
}

// The block under the parameterised grammar, every literal word part single
// quoted and every placeholder its positional parameter.
export function translateParameterized(code: string, params: readonly string[]): string {
  let i = 0;
  const n = code.length;
  let out = "";
  let commandStart = true;
  let lastWasWord = false;

  const readWord = (): Word => {
    let script = "";
    let literal = "";
    let chunk = "";
    let hasParam = false;
    let quote: "'" | '"' | null = null;
    const flush = () => {
      if (chunk !== "") script += singleQuoted(chunk);
      chunk = "";
    };
    while (i < n) {
      const c = code[i];
      if (quote === null && WORD_END.has(c)) break;
      if (c === "{" && code[i + 1] === "{") {
        PLACEHOLDER_AT.lastIndex = i;
        const m = PLACEHOLDER_AT.exec(code);
        if (!m) fail(MSG.name);
        flush();
        script += `"\${${params.indexOf(m![1]) + 1}}"`;
        literal += m![0];
        hasParam = true;
        i += m![0].length;
        continue;
      }
      if (c === "}" && code[i + 1] === "}") fail(MSG.unmatched);
      if (quote === "'") {
        if (c === "'") quote = null;
        else {
          chunk += c;
          literal += c;
        }
        i++;
        continue;
      }
      if (c === "$" || c === "`") fail(MSG.grammar);
      if (c === "\\") {
        const next = code[i + 1];
        if (next === undefined || next === "\n") fail(MSG.grammar);
        if (quote === '"' && !['"', "\\", "$", "`"].includes(next)) fail(MSG.grammar);
        chunk += next;
        literal += next;
        i += 2;
        continue;
      }
      if (quote === '"') {
        if (c === '"') quote = null;
        else {
          chunk += c;
          literal += c;
        }
        i++;
        continue;
      }
      if (c === "'" || c === '"') {
        quote = c;
        i++;
        continue;
      }
      if (UNQUOTED_REFUSED.has(c)) fail(MSG.grammar);
      chunk += c;
      literal += c;
      i++;
    }
    if (quote !== null) fail(MSG.quote);
    flush();
    if (script === "") script = "''";
    return { script, literal, hasParam };
  };

  const separator = (sep: string) => {
    out += sep === "\n" ? "\n" : sep === ";" ? "; " : ` ${sep} `;
    commandStart = true;
    lastWasWord = false;
  };

  while (i < n) {
    const c = code[i];
    if (c === " " || c === "\t" || c === "\r") {
      i++;
      continue;
    }
    if (c === "#") {
      const end = code.indexOf("\n", i);
      i = end === -1 ? n : end;
      continue;
    }
    if (c === "\n" || c === ";") {
      separator(c);
      i++;
      continue;
    }
    if (c === "|") {
      const two = code[i + 1] === "|";
      separator(two ? "||" : "|");
      i += two ? 2 : 1;
      continue;
    }
    if (c === "&") {
      if (code[i + 1] !== "&") fail(MSG.grammar);
      separator("&&");
      i += 2;
      continue;
    }
    const word = readWord();
    if (commandStart && (word.hasParam || word.literal.includes("=") || RESERVED.has(word.literal))) fail(MSG.grammar);
    out += (lastWasWord ? " " : "") + word.script;
    commandStart = false;
    lastWasWord = true;
  }
  return out;
}

export type ParameterValues = Readonly<Record<string, string>>;

export function runbookBlockArgv(language: string, code: string, values: ParameterValues, platform: Platform = "linux"): string[] {
  if (language !== "sh" && language !== "bash") fail(MSG.shell);
  if (platform === "windows") fail(unsupportedLocalMessage("Runbooks", platform));
  if (code.trim() === "" || code.length > MAX_CODE || code.includes("\0")) fail(MSG.code);
  const prefix = language === "bash" ? ["/bin/bash", "--noprofile", "--norc", "-c"] : ["/bin/sh", "-c"];
  const stripped = stripShellComments(code);
  if (!stripped.includes("{{") && !stripped.includes("}}")) return [...prefix, code, ARGV0];
  const params = blockParameters(code);
  const args: string[] = [];
  for (const name of params) {
    if (!Object.hasOwn(values, name) || typeof values[name] !== "string") fail(fillMessage(name));
    const v = values[name];
    if (v.includes("\0") || v.length > MAX_VALUE) fail(valueMessage(name));
    args.push(v);
  }
  if (params.length > MAX_PARAMS || args.reduce((sum, v) => sum + v.length, 0) > MAX_CODE) fail(MSG.tooMany);
  return [...prefix, translateParameterized(code, params), ARGV0, ...args];
}

// ---- review texts ----------------------------------------------------------

const INVISIBLE = /[\u007f-\u009f\u00ad\u061c\u200b-\u200f\u2028-\u202e\u2060-\u206f\ufeff]/g;

// JSON for a confirmation, with invisible and direction-changing characters
// written as escapes so they show.
export function reviewJson(value: unknown): string {
  return (JSON.stringify(value, null, 2) ?? "null").replace(INVISIBLE, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, "0")}`);
}

const marker = (hidden: number) => `\n⚠ …[${hidden} characters hidden — review the ENTIRE block in the panel]…\n`;

export function truncateForReview(text: string, limit = 1400): string {
  if (typeof limit !== "number" || !Number.isFinite(limit) || limit < 0) throw new Error("Review limit must be a finite nonnegative number.");
  const max = Math.floor(limit);
  if (text.length <= max) return text;
  let mark = marker(text.length - max);
  let room = 0;
  for (let k = 0; k < 4; k++) {
    room = Math.max(0, max - mark.length);
    mark = marker(text.length - room);
  }
  room = max - mark.length;
  if (room <= 0) return mark.slice(0, max);
  const head = Math.ceil(room / 2);
  const tail = Math.floor(room / 2);
  return text.slice(0, head) + mark + (tail > 0 ? text.slice(text.length - tail) : "");
}

// ---- the gate --------------------------------------------------------------

export interface GateRequest<T> {
  id: string;
  body: string;
  // Is what the user reviewed still in force.
  current(): boolean;
  trust(): Promise<boolean>;
  resolve(): Promise<T>;
  confirm(value: T): Promise<boolean>;
  launch(value: T): void | Promise<void>;
}

// Trust once per revision for as long as the gate lives; confirm every run.
export class RunGate {
  private epoch = 0;
  private busy = false;
  private readonly trusted = new Map<string, string>();

  async request<T>(req: GateRequest<T>): Promise<boolean> {
    if (this.busy) return false;
    this.busy = true;
    const epoch = this.epoch;
    const live = () => this.epoch === epoch && req.current();
    try {
      if (!live()) return false;
      if (this.trusted.get(req.id) !== req.body) {
        if (!(await req.trust()) || !live()) return false;
        this.trusted.set(req.id, req.body);
      }
      const value = await req.resolve();
      if (!live()) return false;
      if (!(await req.confirm(value)) || !live()) return false;
      await req.launch(value);
      return true;
    } finally {
      this.busy = false;
    }
  }

  invalidate(): void {
    this.epoch++;
  }

  revoke(runbookId: string): void {
    this.trusted.delete(runbookId);
    this.invalidate();
  }
}

// ---- the destination fingerprint ------------------------------------------

export interface DestinationFingerprint {
  id: string | null;
  host: string;
  port: number;
  username: string;
  protocol: string;
  strict: boolean | null;
  forwardAgent: boolean | null;
  jump: DestinationFingerprint | null;
}

const MAX_FINGERPRINT_LEVELS = 10;

// What decides where a run lands. Each jump hop is taken in its current saved
// version when `saved` has it, as resolving a host does.
export function sshDestinationFingerprint(host: HostRecord, saved: readonly HostRecord[] = [], level = 1): DestinationFingerprint {
  if (level > MAX_FINGERPRINT_LEVELS) throw new Error("SSH jump chain is too deep.");
  const hop = host.jump ? (saved.find((h) => h.id !== undefined && h.id === host.jump!.id) ?? host.jump) : null;
  return {
    id: typeof host.id === "string" ? host.id : null,
    host: host.host,
    port: host.port,
    username: host.username,
    protocol: typeof host.protocol === "string" && host.protocol ? host.protocol : "ssh",
    strict: typeof host.strict === "boolean" ? host.strict : null,
    forwardAgent: typeof host.forwardAgent === "boolean" ? host.forwardAgent : null,
    jump: hop ? sshDestinationFingerprint(hop, saved, level + 1) : null,
  };
}

export const fingerprintText = (host: HostRecord, saved: readonly HostRecord[] = []): string => reviewJson(sshDestinationFingerprint(host, saved));

export const hostTarget = (h: Pick<HostRecord, "username" | "host" | "port">) => `${h.username}@${h.host}:${h.port}`;
export const isSshHost = (h: HostRecord) => h.protocol === undefined || h.protocol === null || h.protocol === "ssh" || h.protocol === "";
