// Whether a line looks like it holds a credential: well-known token shapes
// (cloud keys, forge and chat tokens, private-key headers, web tokens) and
// long random-looking strings. Global search withholds any text this flags;
// the secret scan of Git changes is to share these rules.
const TOKEN_RULES: readonly RegExp[] = [
  /\b(?:AKIA|ASIA)[A-Z0-9]{16}\b/, // cloud access key id
  /\b(?:gh[pousr]_[A-Za-z0-9]{36}|github_pat_[A-Za-z0-9_]{60,255})\b/, // forge token
  /\bxox[baprs]-(?:[0-9]{8,15}-){1,3}[A-Za-z0-9]{20,64}\b/, // chat token
  /\bAIza[0-9A-Za-z_-]{35}(?![0-9A-Za-z_-])/, // web API key
  /-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY-----/, // private key
  /\beyJ[A-Za-z0-9_-]{5,}\.eyJ[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{16,}(?![A-Za-z0-9_-])/, // web token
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
    /^<.*>$/.test(v) ||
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
const AWS_SECRET_KEY = /^(?:aws[_-]?)?secret[_-]?access[_-]?key$/i;
const ENV_REFERENCE = /\$\{|^(?:process\.env\.|(?:getenv|environ|os\.getenv|os\.environ)\b|env\.|import\.meta\.env\.)/;

function assignmentIsSecret(key: string, raw: string): boolean {
  const quoted = /^["'`]/.test(raw);
  const value = quoted ? raw.slice(1, -1) : raw;
  if (isPlaceholderValue(value) || ENV_REFERENCE.test(value)) return false;
  if (AWS_SECRET_KEY.test(key) && /^[A-Za-z0-9/+]{40}$/.test(value)) return true;
  if (!SECRET_KEY.test(key) || value.length < 8) return false;
  return quoted || !/^[A-Za-z_$][\w$]*(?:\.[A-Za-z_$][\w$]*)*$/.test(value) || /\d/.test(value);
}

export function lineHasSecret(line: string): boolean {
  if (TOKEN_RULES.some((r) => r.test(line))) return true;
  for (const m of line.matchAll(ASSIGNMENT)) if (assignmentIsSecret(m[1], m[2])) return true;
  for (const m of line.matchAll(/[A-Za-z0-9_+/-]+={0,2}/g)) {
    if (isHighEntropy(m[0], line.slice(0, m.index))) return true;
  }
  return false;
}

export function containsSecret(text: string): boolean {
  return text.split(/\r?\n/).some(lineHasSecret);
}
