// Saved snippets and their templates: `{{name}}` variables filled in at run
// time and typed as single-quoted shell words. A template is checked before
// it may run: a variable must stand where its quoted value is one plain
// argument (not inside quotes, expansions, here-documents or comments).
// Also the pure parts of sending one command to many sessions.
import { layoutLeaves } from "./layout";
import type { TerminalPane, WorkspaceState } from "./workspace";

export class SnippetTemplateError extends Error {
  override name = "SnippetTemplateError";
}

export interface Snippet {
  id: string;
  title: string;
  command: string;
  group?: string;
  favorite?: boolean;
  parameterized?: boolean;
  [other: string]: unknown;
}

export type TemplatePiece = { text: string } | { variable: string };
export interface ParsedTemplate {
  pieces: TemplatePiece[];
  variables: string[];
}

const NAME = /^[A-Za-z_][A-Za-z0-9_]*$/;
// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;

export const MSG = {
  unexpectedClose: "Unexpected }}. Start a variable with {{.",
  unclosed: "Unclosed variable. End the placeholder with }}.",
  badName: "Variable names must start with a letter or underscore and contain only letters, numbers, or underscores.",
  braces: "Use exactly two braces around each variable: {{name}}.",
  quoted: "Place variables outside shell quotes; their values are quoted automatically.",
  dollar: "Remove the dollar sign before the variable; use {{name}} for a literal argument.",
  backslash: "Remove the backslash before the variable; its value is quoted automatically.",
  expansion: "Variable templates do not support shell expansions or here-documents. Use a command with direct arguments.",
  comment: "Move variables out of shell comments and into command arguments.",
  openQuote: "Close the shell quote before running this template.",
  control: "Argument values cannot contain line breaks or control characters.",
} as const;

const fail = (message: string): never => {
  throw new SnippetTemplateError(message);
};

export function parseTemplate(text: string): ParsedTemplate {
  const pieces: TemplatePiece[] = [];
  const variables: string[] = [];
  let pos = 0;
  for (;;) {
    const open = text.indexOf("{{", pos);
    const close = text.indexOf("}}", pos);
    if (open === -1 && close === -1) break;
    if (close !== -1 && (open === -1 || close < open)) fail(MSG.unexpectedClose);
    const end = text.indexOf("}}", open + 2);
    if (end === -1) fail(MSG.unclosed);
    const name = text.slice(open + 2, end).trim();
    if (!NAME.test(name)) fail(MSG.badName);
    if (/[{}]/.test(text[open - 1] ?? "") || /[{}]/.test(text[end + 2] ?? "")) fail(MSG.braces);
    if (open > pos) pieces.push({ text: text.slice(pos, open) });
    pieces.push({ variable: name });
    if (!variables.includes(name)) variables.push(name);
    pos = end + 2;
  }
  if (pos < text.length) pieces.push({ text: text.slice(pos) });
  if (variables.length > 0) lintTemplate(text);
  return { pieces, variables };
}

const COMMENT_AFTER = /[\s;|&()]/;
const commentMayStart = (before: string | undefined) => before === undefined || COMMENT_AFTER.test(before);
const EXPANSIONS = ["$(", "${", "$'", '$"', "<(", ">(", "<<", "(("];

// Removes backslash-newline continuations outside single quotes, leaving
// quoted text, other escapes and comments as they are.
function joinContinuations(text: string): string {
  let out = "";
  let quote: string | null = null;
  for (let i = 0; i < text.length; ) {
    const ch = text[i];
    if (quote === "'") {
      out += ch;
      if (ch === "'") quote = null;
      i++;
    } else if (ch === "\\") {
      if (text[i + 1] !== "\n") out += text.slice(i, i + 2);
      i += 2;
    } else if (quote === '"') {
      out += ch;
      if (ch === '"') quote = null;
      i++;
    } else if (ch === "'" || ch === '"') {
      quote = ch;
      out += ch;
      i++;
    } else if (ch === "#" && commentMayStart(out[out.length - 1])) {
      const nl = text.indexOf("\n", i);
      const stop = nl === -1 ? text.length : nl;
      out += text.slice(i, stop);
      i = stop;
    } else {
      out += ch;
      i++;
    }
  }
  return out;
}

export function lintTemplate(source: string): void {
  const text = joinContinuations(source);
  let quote: string | null = null;
  for (let i = 0; i < text.length; ) {
    if (text.startsWith("{{", i)) {
      if (quote) fail(MSG.quoted);
      if (text[i - 1] === "$") fail(MSG.dollar);
      const end = text.indexOf("}}", i + 2);
      i = end === -1 ? text.length : end + 2;
      continue;
    }
    const ch = text[i];
    if (ch === "\\" && quote !== "'") {
      if (text.startsWith("{{", i + 1)) fail(MSG.backslash);
      i += 2;
      continue;
    }
    if (quote !== "'" && (ch === "`" || EXPANSIONS.some((e) => text.startsWith(e, i)))) fail(MSG.expansion);
    if (quote) {
      if (ch === quote) quote = null;
    } else if (ch === "'" || ch === '"') {
      quote = ch;
    } else if (ch === "#" && commentMayStart(text[i - 1])) {
      const nl = text.indexOf("\n", i);
      const stop = nl === -1 ? text.length : nl;
      if (text.slice(i, stop).includes("{{")) fail(MSG.comment);
      i = stop;
      continue;
    }
    i++;
  }
  if (quote) fail(MSG.openQuote);
}

// One POSIX shell word in single quotes.
export function shellQuote(value: string): string {
  if (CONTROL.test(value)) fail(MSG.control);
  return `'${value.replaceAll("'", "'\\''")}'`;
}

export function renderTemplate(template: string, values: Record<string, unknown>): string {
  const parsed = parseTemplate(template);
  for (const name of parsed.variables) {
    const v = values[name];
    if (typeof v !== "string" || v === "") fail(`Enter a value for ${name}.`);
    if (CONTROL.test(v as string)) fail(`${name} cannot contain line breaks or control characters.`);
  }
  return parsed.pieces.map((p) => ("text" in p ? p.text : shellQuote(values[p.variable] as string))).join("");
}

// The template's variables, or its failure text.
export function templateCheck(template: string): { variables: string[] } | { error: string } {
  try {
    return { variables: parseTemplate(template).variables };
  } catch (e) {
    return { error: e instanceof Error ? e.message : String(e) };
  }
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const optional = (v: unknown, type: "string" | "boolean") => v === undefined || typeof v === type;

export function validateSnippets(value: unknown): Snippet[] {
  if (!Array.isArray(value)) throw new Error("Saved snippets must be a list.");
  const seen = new Set<string>();
  value.forEach((item, i) => {
    const ok =
      isObject(item) &&
      typeof item.id === "string" &&
      item.id !== "" &&
      typeof item.title === "string" &&
      typeof item.command === "string" &&
      optional(item.group, "string") &&
      optional(item.favorite, "boolean") &&
      optional(item.parameterized, "boolean") &&
      !seen.has(item.id);
    if (!ok) throw new Error(`Saved snippet ${i + 1} is invalid or has a duplicate ID. Repair the saved data before editing.`);
    seen.add((item as Snippet).id);
  });
  return value as Snippet[];
}

export const groupOf = (s: Snippet) => (typeof s.group === "string" && s.group.trim()) || "Snippets";

export function matchesSearch(s: Snippet, query: string, favoritesOnly: boolean): boolean {
  if (favoritesOnly && s.favorite !== true) return false;
  const hay = `${s.title} ${s.command} ${groupOf(s)}`.toLowerCase();
  return query
    .toLowerCase()
    .trim()
    .split(/\s+/)
    .filter(Boolean)
    .every((w) => hay.includes(w));
}

// The shown snippets under their groups, groups in order of first appearance.
export function groupSnippets(list: readonly Snippet[]): { group: string; items: Snippet[] }[] {
  const out: { group: string; items: Snippet[] }[] = [];
  for (const s of list) {
    const g = groupOf(s);
    let entry = out.find((x) => x.group === g);
    if (!entry) out.push((entry = { group: g, items: [] }));
    entry.items.push(s);
  }
  return out;
}

export function duplicateTitle(title: string, list: readonly Snippet[]): string {
  const taken = new Set(list.map((s) => s.title.trim().toLowerCase()));
  const first = `${title} (copy)`;
  if (!taken.has(first.trim().toLowerCase())) return first;
  for (let n = 2; ; n++) {
    const next = `${title} (copy ${n})`;
    if (!taken.has(next.trim().toLowerCase())) return next;
  }
}

export function duplicateSnippet(s: Snippet, list: readonly Snippet[]): Snippet {
  return { ...(structuredClone(s) as Snippet), id: crypto.randomUUID(), title: duplicateTitle(s.title, list) };
}

// Whether leaving the editor loses something; `stored` is null for a new snippet.
export function hasUnsavedChanges(draft: Snippet, stored: Snippet | null): boolean {
  if (!stored) return draft.title !== "" || draft.command !== "" || (draft.group ?? "") !== "";
  return (
    draft.title !== stored.title ||
    draft.command !== stored.command ||
    (draft.group ?? "") !== (stored.group ?? "") ||
    (draft.parameterized ?? false) !== (stored.parameterized ?? false)
  );
}

// The draft as stored: title and group trimmed, a blank group left out.
export function storedForm(draft: Snippet): Snippet {
  const out: Snippet = { ...draft, title: draft.title.trim() };
  const group = (draft.group ?? "").trim();
  if (group) out.group = group;
  else delete out.group;
  return out;
}

export function upsertSnippet(list: readonly Snippet[], s: Snippet): Snippet[] {
  const at = list.findIndex((x) => x.id === s.id);
  return at === -1 ? [...list, s] : list.map((x, i) => (i === at ? s : x));
}

export const canSave = (draft: Snippet) =>
  draft.title.trim() !== "" && draft.command.trim() !== "" && (draft.parameterized !== true || !("error" in templateCheck(draft.command)));

// What a run of a snippet does: open the editor (a broken template), run the
// command as it is, or ask for the variables first.
export function runPlan(s: Snippet): { kind: "edit" } | { kind: "run"; command: string } | { kind: "fill"; variables: string[] } {
  if (s.parameterized !== true) return { kind: "run", command: s.command };
  const check = templateCheck(s.command);
  if ("error" in check) return { kind: "edit" };
  return check.variables.length === 0 ? { kind: "run", command: s.command } : { kind: "fill", variables: check.variables };
}

// ---- one command to many sessions -----------------------------------------

export const MAX_MANY_COMMAND_CHARS = 16_000;
export const MANY_TOO_LONG = "Enter a command of at most 16,000 characters.";
export const MANY_CONTROL = "Command contains terminal control characters.";
export const MANY_CHANGED = "Session closed or changed before delivery.";
// eslint-disable-next-line no-control-regex
const TERMINAL_CONTROL = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f]/;

// The command as typed into each session, ended by one newline.
export function manyCommandText(command: string): string {
  const text = command.replaceAll("\r\n", "\n");
  if (text.trim() === "" || text.length > MAX_MANY_COMMAND_CHARS) throw new Error(MANY_TOO_LONG);
  if (TERMINAL_CONTROL.test(text)) throw new Error(MANY_CONTROL);
  return text.endsWith("\n") ? text : `${text}\n`;
}

export interface RunTarget {
  paneId: string;
  sessionId: number;
  title: string;
  subtitle: string;
}

function connectionLabel(p: TerminalPane): string {
  if (p.kind === "local") return "local";
  if (p.kind === "serial") return p.host?.serialPort || p.host?.host || "";
  const host = p.host?.host ?? "";
  return p.host?.username ? `${p.host.username}@${host}` : host;
}

// Every open session of every tab, tabs in order and panes in layout order.
export function runTargets(ws: WorkspaceState): RunTarget[] {
  const out: RunTarget[] = [];
  for (const tab of ws.tabs) {
    const tabName = tab.title || ws.panes[tab.activePane]?.title || "Terminal";
    for (const id of layoutLeaves(tab.root)) {
      const p = ws.panes[id];
      if (!p || p.sessionId === null || p.status !== "open") continue;
      const label = connectionLabel(p);
      out.push({ paneId: p.paneId, sessionId: p.sessionId, title: p.title || label, subtitle: `${label} · ${tabName}` });
    }
  }
  return out;
}

// Whether the target is still the same open session in the workspace.
export function targetStillOpen(ws: WorkspaceState, t: RunTarget): boolean {
  const p = ws.panes[t.paneId];
  return !!p && p.status === "open" && p.sessionId === t.sessionId;
}

export const sameTarget = (a: RunTarget, b: RunTarget) => a.paneId === b.paneId && a.sessionId === b.sessionId;

// The first target of each session.
export function onePerSession(targets: readonly RunTarget[]): RunTarget[] {
  const seen = new Set<number>();
  return targets.filter((t) => !seen.has(t.sessionId) && (seen.add(t.sessionId), true));
}

export interface ManyResult {
  target: RunTarget;
  error: string | null;
}

const errorText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

// Writes the prepared text to every target at once; each target is checked
// just before its write.
export function deliverToMany(
  text: string,
  targets: readonly RunTarget[],
  stillOpen: (t: RunTarget) => boolean,
  write: (sessionId: number, data: string) => Promise<unknown>,
): Promise<ManyResult[]> {
  return Promise.all(
    targets.map(async (target) => {
      if (!stillOpen(target)) return { target, error: MANY_CHANGED };
      try {
        await write(target.sessionId, text);
        return { target, error: null };
      } catch (e) {
        return { target, error: errorText(e) };
      }
    }),
  );
}

export function manyConfirmText(k: number, command: string): string {
  return `Send this command to ${k} live terminal${k === 1 ? "" : "s"}? It is typed as keystrokes into each — make sure every target is at a shell prompt.\n\n${command}`;
}

export function manySummary(results: readonly ManyResult[]): { summary: string; failures: string[] } {
  const failed = results.filter((r) => r.error !== null);
  return {
    summary: `${results.length - failed.length} delivered; ${failed.length} failed.`,
    failures: failed.map((r) => `${r.target.title}: ${r.error}`),
  };
}
