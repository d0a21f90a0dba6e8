// How the editor and a language server name the same places: which server
// serves a file, file paths as file URIs and back, and positions in UTF-16
// code units (the only encoding the editor accepts) as document offsets.
import type { Text } from "@codemirror/state";
import type { HostRecord, Location } from "../../bridge/backend";
import { PLATFORM } from "../../shell/platform";
import { baseName } from "../textRules";
import type { LspPosition } from "./client";

export type ServerId = "typescript-language-server" | "python" | "rust-analyzer" | "gopls";

export interface ServerSpec {
  id: ServerId;
  language: string;
  candidates: string[][];
}

function extensionOf(path: string): string | null {
  const name = baseName(path);
  const dot = name.lastIndexOf(".");
  return dot <= 0 ? null : name.slice(dot + 1).toLowerCase();
}

const onWindows = () => PLATFORM === "windows";

function fromNodeModules(root: string, tool: string, args: string[]): string[][] {
  const r = root.endsWith("/") ? root.slice(0, -1) : root;
  const bin = `${r}/node_modules/.bin/${tool}`;
  return onWindows() ? [[bin, ...args], [`${bin}.cmd`, ...args]] : [[bin, ...args]];
}

export function languageServerFor(path: string, root: string): ServerSpec | null {
  const ext = extensionOf(path);
  if (!ext) return null;
  if (["ts", "cts", "mts", "tsx", "js", "cjs", "mjs", "jsx"].includes(ext)) {
    return {
      id: "typescript-language-server",
      language: ["js", "cjs", "mjs", "jsx"].includes(ext) ? "javascript" : "typescript",
      candidates: [...fromNodeModules(root, "typescript-language-server", ["--stdio"]), ["typescript-language-server", "--stdio"]],
    };
  }
  if (ext === "py" || ext === "pyi") {
    return {
      id: "python",
      language: "python",
      candidates: [...fromNodeModules(root, "pyright-langserver", ["--stdio"]), ["pyright-langserver", "--stdio"], ["pylsp"]],
    };
  }
  if (ext === "rs") return { id: "rust-analyzer", language: "rust", candidates: [["rust-analyzer"]] };
  if (ext === "go") return { id: "gopls", language: "go", candidates: [["gopls"]] };
  return null;
}

const LANGUAGE_IDS: Record<string, string> = {
  ts: "typescript", cts: "typescript", mts: "typescript", tsx: "typescriptreact",
  js: "javascript", cjs: "javascript", mjs: "javascript", jsx: "javascriptreact",
  py: "python", pyi: "python", rs: "rust", go: "go",
};

export function lspLanguageId(path: string): string | null {
  const ext = extensionOf(path);
  return ext ? LANGUAGE_IDS[ext] ?? null : null;
}

// ---- paths and URIs ---------------------------------------------------------

const DRIVE_PATH = /^[A-Za-z]:\//;

export function pathToFileUri(path: string): string {
  let p = path.replace(/\\/g, "/");
  const drive = DRIVE_PATH.test(p);
  if (!p.startsWith("/") && !drive) p = "/" + p;
  const encoded = p
    .split("/")
    .map((s) => encodeURIComponent(s).replace(/%3A/gi, ":"))
    .join("/");
  return "file://" + (drive ? "/" : "") + encoded;
}

export function fileUriToPath(uri: string): string | null {
  if (uri.slice(0, 7).toLowerCase() !== "file://") return null;
  // Whatever stands before the first slash is the authority.
  let rest = uri.slice(7);
  const slash = rest.indexOf("/");
  rest = slash === -1 ? "/" + rest : rest.slice(slash);
  let decoded: string;
  try {
    decoded = decodeURIComponent(rest);
  } catch {
    return null;
  }
  if (/^\/[A-Za-z]:\/./.test(decoded)) return decoded.slice(1).replace(/\//g, "\\");
  return decoded;
}

export function normalizeEditorPath(path: string): string {
  const backslashOnly = path.includes("\\") && !path.includes("/");
  const p = path.replace(/\\/g, "/");
  const m = /^[A-Za-z]:/.exec(p);
  const drive = m ? m[0] : "";
  const segments: string[] = [];
  for (const s of p.slice(drive.length).split("/")) {
    if (s === "" || s === ".") continue;
    if (s === "..") segments.pop();
    else segments.push(s);
  }
  const rebuilt = drive + "/" + segments.join("/");
  return backslashOnly ? rebuilt.replace(/\//g, "\\") : rebuilt;
}

function comparable(p: string): string {
  const s = p.replace(/\\/g, "/").replace(/\/{2,}/g, "/");
  return s.length > 1 && s.endsWith("/") ? s.slice(0, -1) : s;
}

export function isWithinRoot(root: string, path: string): boolean {
  if (!root || !path) return false;
  const r = comparable(root);
  const p = comparable(path);
  if (!r || !p) return false;
  return p === r || p.startsWith(r === "/" ? "/" : r + "/");
}

// ---- hosts ------------------------------------------------------------------

type HostLike = HostRecord & { protocol?: string; jump?: HostLike | null };

export function connectionIdentity(host: HostRecord): string {
  const seen = new Set<HostLike>();
  let out = "";
  for (let h: HostLike | null | undefined = host as HostLike; h && !seen.has(h); h = h.jump) {
    seen.add(h);
    out += [h.protocol ?? "ssh", h.host, String(h.port), h.username].join("\0");
  }
  return out;
}

export function hostMatchesLocation(host: HostRecord | null | undefined, openedHost: HostRecord | null | undefined, location: Location): boolean {
  if (location.kind !== "ssh" || !host || !openedHost) return false;
  const h = host as HostLike;
  if (h.id !== location.hostId || (h.protocol !== undefined && h.protocol !== "ssh")) return false;
  return connectionIdentity(host) === connectionIdentity(openedHost);
}

// ---- positions ----------------------------------------------------------------

const isLowSurrogate = (c: number) => c >= 0xdc00 && c <= 0xdfff;
const isHighSurrogate = (c: number) => c >= 0xd800 && c <= 0xdbff;

// Line access over either a code-editor document or a raw file text.
export interface LineIndex {
  readonly lines: number;
  readonly length: number;
  // Zero-based line number → {from, text}.
  line(n: number): { from: number; text: string };
  lineAtOffset(offset: number): { number: number; from: number };
}

export function docLineIndex(doc: Text): LineIndex {
  return {
    lines: doc.lines,
    length: doc.length,
    line: (n) => {
      const l = doc.line(n + 1);
      return { from: l.from, text: l.text };
    },
    lineAtOffset: (offset) => {
      const l = doc.lineAt(offset);
      return { number: l.number - 1, from: l.from };
    },
  };
}

// Lines of a raw text end at LF, CR LF or a lone CR; offsets count the text's
// own characters, breaks included.
export function lineIndexOf(text: string): LineIndex {
  const starts = [0];
  const ends: number[] = [];
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 10 || c === 13) {
      ends.push(i);
      if (c === 13 && text.charCodeAt(i + 1) === 10) i++;
      starts.push(i + 1);
    }
  }
  ends.push(text.length);
  return {
    lines: starts.length,
    length: text.length,
    line: (n) => {
      const k = Math.min(Math.max(0, n), starts.length - 1);
      return { from: starts[k], text: text.slice(starts[k], ends[k]) };
    },
    lineAtOffset: (offset) => {
      let lo = 0;
      let hi = starts.length - 1;
      while (lo < hi) {
        const mid = (lo + hi + 1) >> 1;
        if (starts[mid] <= offset) lo = mid;
        else hi = mid - 1;
      }
      return { number: lo, from: starts[lo] };
    },
  };
}

const asIndex = (d: Text | LineIndex): LineIndex => ("lineAtOffset" in d ? d : docLineIndex(d));

export function positionToOffset(d: Text | LineIndex, pos: LspPosition): number {
  const index = asIndex(d);
  const lineNo = Number.isFinite(pos.line) ? Math.trunc(pos.line) : 0;
  const line = index.line(Math.min(Math.max(0, lineNo), index.lines - 1));
  const ch = Number.isFinite(pos.character) ? Math.trunc(pos.character) : 0;
  let character = Math.min(Math.max(0, ch), line.text.length);
  if (character > 0 && character < line.text.length && isLowSurrogate(line.text.charCodeAt(character)) && isHighSurrogate(line.text.charCodeAt(character - 1))) {
    character--;
  }
  return line.from + character;
}

export function offsetToPosition(d: Text | LineIndex, offset: number): LspPosition {
  const index = asIndex(d);
  const o = Math.min(Math.max(0, offset), index.length);
  const line = index.lineAtOffset(o);
  return { line: line.number, character: o - line.from };
}

export interface LspRange {
  start: LspPosition;
  end: LspPosition;
}

export function rangeToOffsets(d: Text | LineIndex, range: LspRange): { from: number; to: number } {
  const a = positionToOffset(d, range.start);
  const b = positionToOffset(d, range.end);
  return a <= b ? { from: a, to: b } : { from: b, to: a };
}
