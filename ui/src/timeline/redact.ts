// What of an action may reach the timeline's storage: a small vocabulary of
// words, URL origins, statement kinds, codes and timings. Every rule here is
// applied when an entry is recorded and again when it is loaded, so each one
// leaves its own output unchanged.

export const REDACTED = "[REDACTED]";

// Only this much of any recorded text is looked at.
const SCAN_LIMIT = 8192;

const COMMAND_WORDS = new Set([
  "npm", "pnpm", "yarn", "bun", "cargo", "make", "just", "node", "python", "python3", "go", "rustc", "tsc", "vite",
  "eslint", "test", "build", "run", "check", "lint", "dev", "start", "install", "clean", "fmt", "clippy", "next",
  "typecheck", "--noEmit", "--watch", "--release",
]);

const DIAGNOSTIC_WORDS = new Set([
  "trace", "debug", "info", "warn", "warning", "error", "fatal", "panic", "success", "failed", "failure", "timeout",
  "connection", "refused", "reset", "closed", "open", "started", "stopped", "starting", "stopping", "listening",
  "request", "response", "database", "query", "task", "process", "exit", "code", "server", "client", "network",
  "unavailable", "cancelled", "retry", "retrying", "authenticated", "authentication", "denied", "permission", "not",
  "found", "exception", "invalid", "unexpected", "syntax", "build", "test", "passed", "completed", "done", "service",
  "port", "health", "ready", "unhealthy", "healthy", "redacted",
]);

export const STATEMENT_KINDS = [
  "SELECT", "WITH", "INSERT", "UPDATE", "DELETE", "CREATE", "ALTER", "DROP", "TRUNCATE", "EXPLAIN", "SHOW", "PRAGMA",
  "BEGIN", "COMMIT", "ROLLBACK", "OTHER",
] as const;
export type StatementKind = (typeof STATEMENT_KINDS)[number];
const KINDS = new Set<string>(STATEMENT_KINDS);

const words = (text: string): string[] => {
  const t = text.trim();
  return t ? t.split(/\s+/) : [];
};

// The command's leading vocabulary words; everything from the first other
// word on (arguments, paths, values) is withheld word by word.
export function redactTaskCommand(command: string): string {
  let known = true;
  return words(command.slice(0, SCAN_LIMIT))
    .slice(0, 64)
    .map((w) => ((known &&= COMMAND_WORDS.has(w)) ? w : REDACTED))
    .join(" ");
}

// The statement's leading keyword, past whitespace and comments.
export function statementKind(sql: string): StatementKind {
  const s = sql.slice(0, SCAN_LIMIT);
  let i = 0;
  for (;;) {
    while (i < s.length && /\s/.test(s[i])) i++;
    if (s.startsWith("--", i)) {
      const end = s.indexOf("\n", i);
      i = end < 0 ? s.length : end + 1;
    } else if (s.startsWith("/*", i)) {
      const end = s.indexOf("*/", i + 2);
      i = end < 0 ? s.length : end + 2;
    } else break;
  }
  const word = /[A-Za-z]+/.exec(s.slice(i))?.[0].toUpperCase();
  return word && KINDS.has(word) ? (word as StatementKind) : "OTHER";
}

// The URL's origin and a mark for the withheld rest; anything that is not a
// plain http(s) URL is withheld whole.
export function redactUrl(url: string): string {
  if (url.length > SCAN_LIMIT) return REDACTED;
  const m = /^https?:\/\/([^/?#]*)/i.exec(url);
  if (!m || !m[1] || /[{}\s\\]/.test(m[1])) return REDACTED;
  let origin: string;
  try {
    origin = new URL(url).origin;
  } catch {
    return REDACTED;
  }
  if (origin === "null" || origin.length > 512) return REDACTED;
  return `${origin}/${REDACTED}`;
}

const VAULT_REFERENCE = /\$\{vault:[^}]*\}?/g;
// A credential name (a fixed header name, or any word that contains one of
// the secret-ish stems), an optional quote, then ":", "=" or blanks: the
// rest of its line is the value.
const CREDENTIAL_ASSIGNMENT =
  /(?<![A-Za-z0-9_-])(?:proxy-authorization|authorization|set-cookie|cookie|[A-Za-z0-9_-]*(?:token|password|passwd|secret|api_key|api-key|apikey|credential)[A-Za-z0-9_-]*)["']?(?:[ \t]*[:=][ \t]*|[ \t]+)[^\r\n]*/gi;
const AUTH_SCHEME = /(?<![A-Za-z0-9_])(?:bearer|basic)[ \t]+\S+/gi;
const DOLLAR_QUOTED = /\$([A-Za-z_][A-Za-z0-9_]*)?\$[\s\S]*?(?:\$\1\$|$)/g;
const QUOTED = /"(?:\\[\s\S]|[^"\\])*"?|'(?:\\[\s\S]|[^'\\])*'?/g;

// A log excerpt reduced to its diagnostic words; every other word, value or
// quoted text becomes the mark.
export function redactLogExcerpt(excerpt: string): string {
  const masked = excerpt
    .slice(0, SCAN_LIMIT)
    .replace(VAULT_REFERENCE, REDACTED)
    .replace(CREDENTIAL_ASSIGNMENT, REDACTED)
    .replace(AUTH_SCHEME, REDACTED)
    .replace(DOLLAR_QUOTED, REDACTED)
    .replace(QUOTED, REDACTED);
  return words(masked)
    .slice(0, 128)
    .map((w) => {
      const bare = w.toLowerCase().replace(/^[[(:]+/, "").replace(/[\]):,!.]+$/, "");
      return bare === "redacted" || !DIAGNOSTIC_WORDS.has(bare) ? REDACTED : bare;
    })
    .join(" ")
    .slice(0, 2048);
}
