// The editor's text rules, with no file access: which language a file name
// stands for, which texts open read-only and why, and the size limits.

export type EditorLanguage =
  | "javascript" | "jsx" | "typescript" | "tsx" | "json" | "html" | "css" | "markdown" | "rust" | "python" | "text";

export const EDITOR_LIMIT_BYTES = 2 * 1024 * 1024;

const SPECIAL_NAMES: Record<string, EditorLanguage> = {
  dockerfile: "text",
  makefile: "text",
  "package.json": "json",
  "tsconfig.json": "json",
};

const EXTENSIONS: Record<string, EditorLanguage> = {};
for (const [language, list] of [
  ["javascript", "js cjs mjs"],
  ["jsx", "jsx"],
  ["typescript", "ts cts mts"],
  ["tsx", "tsx"],
  ["json", "json jsonc json5"],
  ["html", "html htm xhtml vue svelte"],
  ["css", "css scss less"],
  ["markdown", "md markdown mdown mkd mdx"],
  ["rust", "rs"],
  ["python", "py pyi pyw"],
] as const) {
  for (const ext of list.split(" ")) EXTENSIONS[ext] = language;
}

export function baseName(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, "");
  const cut = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  return trimmed.slice(cut + 1);
}

export function languageForPath(path: string): EditorLanguage {
  const name = baseName(path).toLowerCase();
  const special = SPECIAL_NAMES[name];
  if (special) return special;
  const dot = name.lastIndexOf(".");
  if (dot <= 0) return "text";
  return EXTENSIONS[name.slice(dot + 1)] ?? "text";
}

// .mdx is Markdown for highlighting but has no preview.
export function isMarkdownPath(path: string): boolean {
  return /\.(md|markdown|mdown|mkd)$/i.test(baseName(path));
}

// The engine's own searches instead of a loop over every character: a
// 2 MiB file is scanned on each open, each save's read-back and each diff.
const CONTROLS = /[\x01-\x08\x0b\x0c\x0e-\x1f]/g;

export function looksBinary(text: string): boolean {
  if (text.length === 0) return false;
  if (text.includes("\0") || text.includes("\ufffd")) return true;
  // More than 2% of the characters: a count past the bound ends the search.
  const bound = text.length * 0.02;
  let control = 0;
  CONTROLS.lastIndex = 0;
  while (CONTROLS.exec(text) !== null) if (++control > bound) return true;
  return false;
}

// Mixed when an ending of another kind than the first appears anywhere.
export function hasMixedLineEndings(text: string): boolean {
  const first = firstLineEnding(text);
  if (first === "\n") return text.includes("\r");
  if (first === "\r") return text.includes("\n");
  // CR LF: a lone CR or a lone LF is another kind.
  return /\r(?!\n)|(?:^|[^\r])\n/.test(text);
}

export type LineEnding = "\n" | "\r\n" | "\r";

export function firstLineEnding(text: string): LineEnding {
  const m = /\r\n|\r|\n/.exec(text);
  return (m?.[0] as LineEnding | undefined) ?? "\n";
}

// The line ending is part of no line; a final ending leaves a last empty line.
export function splitLines(text: string): string[] {
  // Splitting on one character is much faster than on the pattern.
  return text.includes("\r") ? text.split(/\r\n|\r|\n/) : text.split("\n");
}

export interface EditorReadResult {
  contents: string;
  truncated: boolean;
  mtimeMs: number;
}

export type ReadOnlyReason = "truncated" | "binary" | "mixed-endings" | "meta";

export function readOnlyReason(r: EditorReadResult): { readOnly: boolean; reason: ReadOnlyReason | null } {
  const reason: ReadOnlyReason | null =
    !(r.mtimeMs > 0) ? "meta"
    : r.truncated ? "truncated"
    : looksBinary(r.contents) ? "binary"
    : hasMixedLineEndings(r.contents) ? "mixed-endings"
    : null;
  return { readOnly: reason !== null, reason };
}

const BANNERS: Record<ReadOnlyReason, string> = {
  truncated: `This file is larger than ${Math.floor(EDITOR_LIMIT_BYTES / (1024 * 1024))} MB and was opened read-only to avoid a partial save clobbering it.`,
  "mixed-endings":
    "This file mixes line endings — opened read-only to avoid changing unrelated bytes. Normalize its line endings before editing.",
  binary: "This looks like a binary file — opened read-only to avoid corrupting it on save.",
  meta: "This file's size/modification time couldn't be read, so it was opened read-only — saving without a change-guard could clobber concurrent edits. Reload to try again.",
};

export function bannerFor(reason: ReadOnlyReason | null): string | undefined {
  return reason ? BANNERS[reason] : undefined;
}

export type WriteCheck = { ok: true; mtime: number } | { ok: false; reason: "unverified" | "mismatch" };

export function verifyWrite(v: { written: string; readBack: string; truncated: boolean; mtimeMs: number }): WriteCheck {
  if (v.truncated || !(v.mtimeMs > 0)) return { ok: false, reason: "unverified" };
  return v.readBack === v.written ? { ok: true, mtime: v.mtimeMs } : { ok: false, reason: "mismatch" };
}

// Pure ASCII, the common case, is one byte per unit and needs no encoding
// (which would copy a 2 MiB text only to count it).
export const utf8Length = (text: string): number =>
  /[^\x00-\x7f]/.test(text) ? new TextEncoder().encode(text).length : text.length;

export const isTooLarge = (text: string): boolean => utf8Length(text) > EDITOR_LIMIT_BYTES;

export const REMOTE_LIMIT_TEXT = "Remote file exceeds the 2 MiB editor limit.";
export const REMOTE_MIXED_TEXT =
  "This file mixes line endings. Normalize its line endings before editing to avoid changing unrelated bytes.";
export const REMOTE_BINARY_TEXT =
  "Binary or non-text files cannot be opened or saved in the remote editor (UTF-8 text only).";

export function checkRemoteEditorText(text: string, declaredSize?: number): void {
  const bytes = utf8Length(text);
  const declared = declaredSize === undefined ? bytes : declaredSize;
  if (!Number.isFinite(declared) || declared < 0 || declared > EDITOR_LIMIT_BYTES || bytes > EDITOR_LIMIT_BYTES) {
    throw new Error(REMOTE_LIMIT_TEXT);
  }
  if (hasMixedLineEndings(text)) throw new Error(REMOTE_MIXED_TEXT);
  if (looksBinary(text)) throw new Error(REMOTE_BINARY_TEXT);
}

export interface RemoteSnapshot {
  size?: number;
  mtime?: number;
  hash: string;
}

const usable = (n: unknown): boolean => typeof n === "number" && Number.isFinite(n) && n >= 0;

export function snapshotIncomplete(s: RemoteSnapshot): boolean {
  return !usable(s.size) || !usable(s.mtime);
}
