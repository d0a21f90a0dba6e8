// Output trigger definitions: the record, its checks, the built-in list and
// reading and writing the list in the page's local storage. Pure logic; the
// matching itself runs in a worker (matcher.ts).

export type TriggerAction = "highlight" | "notify" | "both";

export interface Trigger {
  id: string;
  name: string;
  pattern: string;
  flags?: string;
  action: TriggerAction;
  color?: string;
  enabled: boolean;
}

export const TRIGGERS_KEY = "pelko.triggers";
export const MAX_TRIGGERS = 100;
export const MAX_ID_CHARS = 100;
export const MAX_NAME_CHARS = 200;
export const MAX_PATTERN_CHARS = 2000;
export const MAX_FLAGS_CHARS = 16;
export const MAX_STORED_CHARS = 300_000;
export const MAX_LINE_CHARS = 8192;
export const DEFAULT_HIGHLIGHT = "#e8a87c";
export const FALLBACK_HIGHLIGHT = "#e06c75";

export const FLAGS_MESSAGE = "Use only i, m, s, u flags (g/y are ignored).";
export const PATTERN_LENGTH_MESSAGE = "Pattern must contain 1–2,000 characters.";
export const STORAGE_FAILED = "Could not save triggers; changes are active only in this session.";

export const BUILTIN_TRIGGERS: readonly Trigger[] = [
  { id: "builtin-errors", name: "Errors", pattern: "\\b(error|failed|fatal|panic)\\b", flags: "i", action: "both", color: "#e06c75", enabled: false },
  {
    id: "builtin-done",
    name: "Command finished",
    pattern: "\\b(build succeeded|done|complete|completed|finished)\\b",
    flags: "i",
    action: "notify",
    enabled: false,
  },
];

const COLOR = /^#[0-9a-fA-F]{6}$/;
const ACTIONS: readonly string[] = ["highlight", "notify", "both"];

export function newTrigger(): Trigger {
  return { id: crypto.randomUUID(), name: "", pattern: "", flags: "i", action: "both", color: DEFAULT_HIGHLIGHT, enabled: true };
}

// The flags to compile with (g and y dropped), or the refusal text.
export function normalizeFlags(flags: string | undefined): { flags: string } | { error: string } {
  const seen = new Set<string>();
  let out = "";
  for (const c of flags ?? "") {
    if (!"gimsuy".includes(c) || seen.has(c)) return { error: FLAGS_MESSAGE };
    seen.add(c);
    if (c !== "g" && c !== "y") out += c;
  }
  return { flags: out };
}

// The compiled pattern, or the message that says why it cannot be used.
export function compileTrigger(pattern: string, flags: string | undefined): RegExp | string {
  if (typeof pattern !== "string" || pattern.length === 0 || pattern.length > MAX_PATTERN_CHARS) return PATTERN_LENGTH_MESSAGE;
  const f = normalizeFlags(flags);
  if ("error" in f) return f.error;
  try {
    return new RegExp(pattern, f.flags);
  } catch (e) {
    return e instanceof Error ? e.message : String(e);
  }
}

// Nothing when the pattern can be used, else the message.
export function validateTriggerPattern(pattern: string, flags: string | undefined): string | undefined {
  const r = compileTrigger(pattern, flags);
  return typeof r === "string" ? r : undefined;
}

const isText = (v: unknown, max: number, min = 0): v is string => typeof v === "string" && v.length >= min && v.length <= max;

// The list kept in storage: the built-in list when nothing is stored, an
// empty one when what is stored cannot be read; unusable items are skipped.
export function parseTriggers(stored: string | null): Trigger[] {
  if (stored === null) return BUILTIN_TRIGGERS.map((t) => ({ ...t }));
  if (stored.length > MAX_STORED_CHARS) return [];
  let value: unknown;
  try {
    value = JSON.parse(stored);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  const out: Trigger[] = [];
  const ids = new Set<string>();
  for (const item of value) {
    if (out.length >= MAX_TRIGGERS) break;
    if (!item || typeof item !== "object" || Array.isArray(item)) continue;
    const o = item as Record<string, unknown>;
    if (!isText(o.id, MAX_ID_CHARS, 1) || ids.has(o.id)) continue;
    if (!isText(o.name, MAX_NAME_CHARS) || !isText(o.pattern, MAX_PATTERN_CHARS)) continue;
    if (typeof o.enabled !== "boolean" || typeof o.action !== "string" || !ACTIONS.includes(o.action)) continue;
    if (o.flags !== undefined && !isText(o.flags, MAX_FLAGS_CHARS)) continue;
    const t: Trigger = { id: o.id, name: o.name, pattern: o.pattern, action: o.action as TriggerAction, enabled: o.enabled };
    if (o.flags !== undefined) t.flags = o.flags as string;
    if (typeof o.color === "string" && COLOR.test(o.color)) t.color = o.color;
    ids.add(t.id);
    out.push(t);
  }
  return out;
}

export function loadTriggers(storage: Pick<Storage, "getItem"> = localStorage): Trigger[] {
  let stored: string | null;
  try {
    stored = storage.getItem(TRIGGERS_KEY);
  } catch {
    stored = null;
  }
  return parseTriggers(stored);
}

// Writes the list; false when storage refused it.
export function storeTriggers(list: readonly Trigger[], storage: Pick<Storage, "setItem"> = localStorage): boolean {
  try {
    storage.setItem(TRIGGERS_KEY, JSON.stringify(list));
    return true;
  } catch {
    return false;
  }
}

// Whether the editor may save the trigger.
export function canSaveTrigger(t: Trigger): boolean {
  return t.name.trim() !== "" && validateTriggerPattern(t.pattern, t.flags) === undefined;
}

// The list with `t` saved from the editor: name trimmed, replacing the trigger
// with the same id or appended.
export function saveTrigger(list: readonly Trigger[], t: Trigger): Trigger[] {
  const saved = { ...t, name: t.name.trim() };
  const at = list.findIndex((x) => x.id === t.id);
  if (at < 0) return [...list, saved];
  const next = [...list];
  next[at] = saved;
  return next;
}
