// What the log viewer runs: a file tailed by `tail`, or a typed command split
// into words here — never handed to a shell — and the texts of its end.
import type { ExitResult } from "../bridge/exec";

export const DEFAULT_TAIL_LINES = 200;
export const DEFAULT_KEEP_LAST = 5_000;
export const MIN_KEEP_LAST = 100;
export const MAX_KEEP_LAST = 50_000;

export interface LogCommandPreset {
  id: string;
  label: string;
  command: string;
}

export const LOG_COMMAND_PRESETS: readonly LogCommandPreset[] = [
  { id: "custom", label: "Custom command…", command: "" },
  { id: "journalctl", label: "journalctl -f", command: "journalctl -f" },
  { id: "journalctl-unit", label: "journalctl -f -u <unit>", command: "journalctl -f -u <unit>" },
  { id: "docker-logs", label: "docker logs -f <container>", command: "docker logs -f <container>" },
  { id: "syslog", label: "tail -f /var/log/syslog", command: "tail -f /var/log/syslog" },
];

// `tail -n N -f -- path`, or null for a blank path.
export function fileTailArgv(path: string, lines: unknown): string[] | null {
  const trimmed = path.trim();
  if (trimmed === "") return null;
  if (trimmed.includes("\0")) throw new Error("File paths cannot contain NUL characters.");
  const n = typeof lines === "number" ? lines : typeof lines === "string" && lines.trim() !== "" ? Number(lines) : NaN;
  const count = Number.isFinite(n) && n >= 0 ? Math.floor(n) : DEFAULT_TAIL_LINES;
  return ["tail", "-n", String(count), "-f", "--", trimmed];
}

// Words separated by white space outside quotes; single quotes take every
// character literally, double quotes let a backslash escape only `"` and `\`.
// No expansion, globbing, pipes or redirection.
export function tokenizeCommand(text: string): string[] {
  const words: string[] = [];
  let word = "";
  let inWord = false;
  let quote: "'" | '"' | null = null;
  for (let i = 0; i < text.length; i += 1) {
    const c = text[i];
    if (quote === "'") {
      if (c === "'") quote = null;
      else word += c;
      continue;
    }
    if (quote === '"') {
      if (c === '"') quote = null;
      else if (c === "\\" && (text[i + 1] === '"' || text[i + 1] === "\\")) {
        word += text[i + 1];
        i += 1;
      } else word += c;
      continue;
    }
    if (c === "'" || c === '"') {
      quote = c;
      inWord = true;
    } else if (/\s/.test(c)) {
      if (inWord) words.push(word);
      word = "";
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quote) throw new Error("Close the quoted argument before starting the command.");
  if (inWord) words.push(word);
  if (words.length > 0 && words[0] === "") throw new Error("Enter a non-empty command name.");
  if (words.some((w) => w.includes("\0"))) throw new Error("Commands cannot contain NUL characters.");
  return words;
}

// The "keep last" field: at least 100 (rounded down, at most 50,000), else the default.
export function keepLastCapacity(value: unknown): number {
  const n = typeof value === "number" ? value : typeof value === "string" && value.trim() !== "" ? Number(value) : NaN;
  if (!Number.isFinite(n) || n < MIN_KEEP_LAST) return DEFAULT_KEEP_LAST;
  return Math.min(MAX_KEEP_LAST, Math.floor(n));
}

// The line shown when a run ends by itself other than with 0.
export function exitLine(result: ExitResult): string | null {
  if (result.code === 0 && !result.signal) return null;
  const signal = result.signal ? ` (signal ${result.signal})` : "";
  return `Process exited with code ${result.code ?? "?"}${signal}.`;
}

export function pinExcerpt(shown: readonly string[]): string {
  return shown.slice(-10).join("\n");
}
