// Whether a line looks like it holds a credential: well-known token shapes
// (cloud keys, forge and chat tokens, private-key headers, web tokens),
// credential assignments and long random-looking strings, with the
// exemptions that keep placeholders, environment references, hashes and
// images out. Global search withholds any text this flags; the secret scan
// reports where Git changes add such lines. A finding names its rule and
// place, never the matched text.
import { parseUnifiedDiff } from "./gitModel";

export type SecretRuleId =
  | "aws-access-key"
  | "github-token"
  | "slack-token"
  | "google-api-key"
  | "private-key"
  | "jwt"
  | "aws-secret-key"
  | "generic-assignment"
  | "high-entropy";

export const SECRET_RULE_LABELS: Readonly<Record<SecretRuleId, string>> = {
  "aws-access-key": "AWS access key ID",
  "github-token": "GitHub token",
  "slack-token": "Slack token",
  "google-api-key": "Google API key",
  "private-key": "Private key",
  jwt: "JSON Web Token",
  "aws-secret-key": "AWS secret access key",
  "generic-assignment": "Credential assignment",
  "high-entropy": "High-entropy string",
};

export interface SecretMatch {
  start: number;
  end: number;
  ruleId: SecretRuleId;
}

export interface SecretFinding {
  file: string;
  line: number;
  column: number;
  ruleId: SecretRuleId;
  preview: "[REDACTED]";
  source?: "staged" | "unstaged" | "untracked";
}

export interface SecretAllowEntry {
  file: string;
  line?: number;
  ruleId?: SecretRuleId;
}

// The prefixes the vendors publish for their token formats.
const TOKEN_RULES: ReadonlyArray<[SecretRuleId, RegExp]> = [
  ["aws-access-key", /\b(?:AKIA|ASIA)[A-Z0-9]{16}\b/g],
  ["github-token", /\b(?:gh[pousr]_[A-Za-z0-9]{36}|github_pat_[A-Za-z0-9_]{60,255})\b/g],
  ["slack-token", /\bxox[baprs]-(?:[0-9]{8,15}-){1,3}[A-Za-z0-9]{20,64}\b/g],
  ["google-api-key", /\bAIza[0-9A-Za-z_-]{35}(?![0-9A-Za-z_-])/g],
  ["private-key", /-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY-----/g],
  ["jwt", /\beyJ[A-Za-z0-9_-]{5,}\.eyJ[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{16,}(?![A-Za-z0-9_-])/g],
];

const PLACEHOLDERS = new Set([
  "example", "sample", "dummy", "fake", "test", "changeme", "change_me", "replace_me", "redacted", "password", "secret",
  "undefined", "null", "true", "false",
]);

export function isPlaceholderValue(value: string): boolean {
  const v = value.toLowerCase();
  return (
    PLACEHOLDERS.has(v) ||
    /^your[_-]/.test(v) ||
    /^<.*>$/s.test(v) ||
    v.startsWith("$") ||
    /^(?:x+|\*+|0+)$/.test(v) ||
    /^(?:example|sample|dummy|fake|test)[_-]/.test(v)
  );
}

export function shannonEntropy(text: string): number {
  const chars = [...text];
  if (chars.length === 0) return 0;
  const counts = new Map<string, number>();
  for (const c of chars) counts.set(c, (counts.get(c) ?? 0) + 1);
  let h = 0;
  for (const n of counts.values()) {
    const p = n / chars.length;
    h -= p * Math.log2(p);
  }
  return h;
}

const MIN_ENTROPY_BITS = 4.5;
const IMAGE_HEADERS = ["iVBORw0KGgo", "/9j/", "R0lGOD", "UklGR", "PHN2Zy"];

function isHighEntropy(token: string, before: string): boolean {
  if (token.length < 32 || token.length > 128) return false;
  if (/^[0-9a-fA-F-]+$/.test(token) || isPlaceholderValue(token)) return false;
  if (!/[a-z]/.test(token) || !/[A-Z]/.test(token) || !/[0-9]/.test(token)) return false;
  if (shannonEntropy(token) < MIN_ENTROPY_BITS) return false;
  if (/data:[^\s"']*;base64,$/.test(before)) return false;
  return !IMAGE_HEADERS.some((h) => token.startsWith(h));
}

// key = value, key: "value", 'key'=`value`…
const ASSIGNMENT = /["']?\b([A-Za-z_][A-Za-z0-9_-]*)["']?\s*[:=]\s*("(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*'|`(?:[^`\\\n]|\\.)*`|[^\s,;#}\]]+)/g;
const SECRET_KEY = /(?:api_key|api-key|apikey|secret|password|passwd|passphrase|token)$/i;
const EXEMPT_KEY = /(?:hash|checksum|integrity|digest|base64|image|asset|sourcemap)$/i;
const AWS_SECRET_KEY = /^(?:aws[_-]?)?secret[_-]?access[_-]?key$/i;
const ENV_REFERENCE = /\$\{|^(?:process\.env\.|(?:getenv|environ|os\.getenv|os\.environ)\b|env\.|import\.meta\.env\.)/;
const DOTTED_NAME = /^[A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)*$/;
const CANDIDATE = /[A-Za-z0-9_+/-]+={0,2}/g;

export function findSecrets(line: string): SecretMatch[] {
  const found: SecretMatch[] = [];
  const exempt: Array<[number, number]> = [];
  const add = (start: number, end: number, ruleId: SecretRuleId) => {
    if (found.some((f) => start < f.end && f.start < end)) return;
    found.push({ start, end, ruleId });
  };
  for (const [ruleId, rule] of TOKEN_RULES) {
    for (const m of line.matchAll(rule)) add(m.index, m.index + m[0].length, ruleId);
  }
  for (const m of line.matchAll(ASSIGNMENT)) {
    const key = m[1];
    const raw = m[2];
    const quoted = /^["'`]/.test(raw);
    const value = quoted ? raw.slice(1, -1) : raw;
    // The value's place: its text's last occurrence within the assignment.
    const at = m.index + m[0].lastIndexOf(value);
    const range: [number, number] = [at, at + value.length];
    if (EXEMPT_KEY.test(key)) exempt.push(range);
    if (isPlaceholderValue(value) || ENV_REFERENCE.test(value)) {
      exempt.push(range);
      continue;
    }
    if (AWS_SECRET_KEY.test(key) && /^[A-Za-z0-9/+]{40}$/.test(value)) {
      add(range[0], range[1], "aws-secret-key");
      continue;
    }
    if (SECRET_KEY.test(key) && value.length >= 8 && (quoted || !DOTTED_NAME.test(value) || /\d/.test(value))) {
      add(range[0], range[1], "generic-assignment");
    }
  }
  for (const m of line.matchAll(CANDIDATE)) {
    const start = m.index;
    const end = start + m[0].length;
    if (exempt.some(([a, b]) => start >= a && end <= b)) continue;
    if (isHighEntropy(m[0], line.slice(0, start))) add(start, end, "high-entropy");
  }
  return found.sort((a, b) => a.start - b.start);
}

export function lineHasSecret(line: string): boolean {
  return findSecrets(line).length > 0;
}

export function containsSecret(text: string): boolean {
  return text.split(/\r?\n/).some(lineHasSecret);
}

// A same-line comment opener outside quotes followed by the marker.
export function hasIgnoreMarker(line: string): boolean {
  let quote: string | null = null;
  for (let i = 0; i < line.length; i += 1) {
    const c = line[i];
    if (quote) {
      if (c === "\\") i += 1;
      else if (c === quote) quote = null;
      continue;
    }
    if (c === '"' || c === "'" || c === "`") {
      quote = c;
      continue;
    }
    const rest = line.slice(i);
    const opener = ["<!--", "//", "/*", "#", ";"].find((o) => rest.startsWith(o));
    if (opener && /^ *pelko:ignore-secret\b/.test(rest.slice(opener.length))) return true;
  }
  return false;
}

export const SKIPPED_LOCKFILES: readonly string[] = [
  "package-lock.json", "npm-shrinkwrap.json", "yarn.lock", "pnpm-lock.yaml", "bun.lock", "bun.lockb", "cargo.lock", "gemfile.lock",
  "poetry.lock", "uv.lock", "pipfile.lock", "composer.lock", "go.sum", "packages.lock.json", "package.resolved",
];
const SKIPPED_FOLDERS = new Set(["__fixtures__", "fixtures", "testdata", "__snapshots__"]);

export function isSkippedSecretPath(path: string): boolean {
  const parts = path.toLowerCase().split("/");
  const last = parts[parts.length - 1] ?? "";
  if (SKIPPED_LOCKFILES.includes(last)) return true;
  if (parts.some((p) => SKIPPED_FOLDERS.has(p))) return true;
  return /\.(?:test|spec)\.[^/]+$/.test(last) || last.endsWith(".snap");
}

const ESCAPES: Readonly<Record<string, number>> = { a: 7, b: 8, t: 9, n: 10, v: 11, f: 12, r: 13, '"': 34, "\\": 92 };

// The new-side path of a "+++ " line, or null: no path, /dev/null, or a
// quoted name that does not decode to UTF-8.
export function decodeDiffPath(text: string): string | null {
  let t = text.endsWith("\t") ? text.slice(0, -1) : text;
  if (t.startsWith('"')) {
    if (t.length < 2 || !t.endsWith('"')) return null;
    const inner = t.slice(1, -1);
    const bytes: number[] = [];
    const encoder = new TextEncoder();
    for (let i = 0; i < inner.length; i += 1) {
      const c = inner[i];
      if (c !== "\\") {
        const cp = inner.codePointAt(i)!;
        const ch = String.fromCodePoint(cp);
        bytes.push(...encoder.encode(ch));
        i += ch.length - 1;
        continue;
      }
      const next = inner[i + 1];
      if (next === undefined) return null;
      if (next in ESCAPES) {
        bytes.push(ESCAPES[next]);
        i += 1;
      } else if (/^[0-7]{3}$/.test(inner.slice(i + 1, i + 4))) {
        const value = parseInt(inner.slice(i + 1, i + 4), 8);
        if (value > 255) return null;
        bytes.push(value);
        i += 3;
      } else return null;
    }
    try {
      t = new TextDecoder("utf-8", { fatal: true }).decode(new Uint8Array(bytes));
    } catch {
      return null;
    }
  }
  if (t === "/dev/null" || t === "") return null;
  return t.startsWith("b/") ? t.slice(2) : t;
}

const HUNK = /^@@ -\d+(?:,\d+)? \+(\d+)(?:,(\d+))? @@/;

export function scanDiffForSecrets(
  diff: string,
  options: { includeSkippedFiles?: boolean; allowlist?: readonly SecretAllowEntry[] } = {},
): SecretFinding[] {
  const findings: SecretFinding[] = [];
  const allow = options.allowlist ?? [];
  for (const file of parseUnifiedDiff(diff)) {
    const path = file.to === undefined ? null : decodeDiffPath(file.to);
    if (path === null || file.binary) continue;
    if (!options.includeSkippedFiles && isSkippedSecretPath(path)) continue;
    let lineNo = 0;
    let left = 0;
    for (const { kind, text } of file.lines) {
      if (kind === "hunk") {
        const h = HUNK.exec(text);
        lineNo = h ? Number(h[1]) : 0;
        left = h ? (h[2] === undefined ? 1 : Number(h[2])) : 0;
        continue;
      }
      if (left <= 0 || (kind !== "add" && kind !== "context")) continue;
      if (kind === "add") {
        const content = text.slice(1);
        if (!hasIgnoreMarker(content)) {
          for (const m of findSecrets(content)) {
            const covered = allow.some((a) => a.file === path && (a.line === undefined || a.line === lineNo) && (a.ruleId === undefined || a.ruleId === m.ruleId));
            if (!covered) findings.push({ file: path, line: lineNo, column: m.start + 1, ruleId: m.ruleId, preview: "[REDACTED]" });
          }
        }
      }
      lineNo += 1;
      left -= 1;
    }
  }
  return findings;
}
