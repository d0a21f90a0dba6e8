// What shells tell the terminal about themselves: OSC 133 command marks
// (A prompt, B input, C command start, D command end with its status) and
// OSC 7 working-folder reports. Pure functions over the sequences' payloads,
// a timer that turns marks into finished commands, the texts of completion
// notices, and the one-line scripts that make a remote bash or zsh emit the
// marks. The recording transcript reads marks through the same parser.

export type MarkKind = "A" | "B" | "C" | "D";
export interface CommandMark {
  kind: MarkKind;
  // Only on a D mark, and only when the shell reported a decimal status.
  exitCode?: number;
}

// The mark in the text after "133;", or null for anything else.
export function parseCommandMark(payload: string): CommandMark | null {
  if (!payload) return null;
  const parts = payload.split(";");
  const kind = parts[0];
  if (kind === "A" || kind === "B" || kind === "C") return { kind };
  if (kind !== "D") return null;
  const code = parts[1];
  return code !== undefined && /^[0-9]+$/.test(code) ? { kind, exitCode: Number.parseInt(code, 10) } : { kind };
}

// Every OSC 133 mark in a stretch of raw terminal output, in order, with the
// offset just after its terminator (BEL or ESC \). A sequence cut off at the
// end is not reported; the caller keeps its tail for the next chunk.
export function scanCommandMarks(text: string): { mark: CommandMark; end: number }[] {
  const out: { mark: CommandMark; end: number }[] = [];
  const OPEN = "\x1b]133;";
  let at = text.indexOf(OPEN);
  while (at !== -1) {
    const start = at + OPEN.length;
    const bel = text.indexOf("\x07", start);
    const st = text.indexOf("\x1b\\", start);
    const stop = bel === -1 ? st : st === -1 ? bel : Math.min(bel, st);
    if (stop === -1) break;
    const mark = parseCommandMark(text.slice(start, stop));
    const end = stop + (stop === st ? 2 : 1);
    if (mark) out.push({ mark, end });
    at = text.indexOf(OPEN, end);
  }
  return out;
}

export interface CommandResult {
  exitCode: number | null;
  ok: boolean;
  startedAt: number;
  durationMs: number;
}

// Measures one command from its C mark to its D mark. One per widget, so a
// reconnect forgets a command that was running.
export class CommandTimer {
  private running = false;
  private startedAt = 0;
  constructor(private readonly clock: () => number = Date.now) {}

  onMarker(mark: CommandMark | null): CommandResult | null {
    if (!mark || mark.kind === "A" || mark.kind === "B") return null;
    if (mark.kind === "C") {
      this.running = true;
      this.startedAt = this.clock();
      return null;
    }
    if (!this.running) return null;
    this.running = false;
    const startedAt = this.startedAt;
    this.startedAt = 0;
    const exitCode = mark.exitCode ?? null;
    return {
      exitCode,
      ok: exitCode === null || exitCode === 0,
      startedAt,
      durationMs: startedAt === 0 ? 0 : Math.max(0, this.clock() - startedAt),
    };
  }
}

export const LONG_COMMAND_MS = 10_000;

export function shouldNotifyCompletion(result: CommandResult, armed: boolean, longMs = LONG_COMMAND_MS): boolean {
  if (armed) return true;
  if (result.exitCode !== null && result.exitCode !== 0) return true;
  return result.durationMs >= longMs;
}

const LABEL_CHARS = 40;

export function durationText(ms: number): string {
  if (ms < 1000) return "";
  const s = Math.round(ms / 1000);
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  const r = s % 60;
  return r === 0 ? `${m}m` : `${m}m ${r}s`;
}

export function formatCompletionNotice(
  label: string | null,
  host: string | null,
  exitCode: number | null,
  durationMs: number,
): { title: string; body: string } {
  const chars = Array.from((label ?? "").trim());
  const name =
    chars.length === 0
      ? "Command"
      : chars.length > LABEL_CHARS
        ? `${chars.slice(0, LABEL_CHARS - 1).join("").trimEnd()}…`
        : chars.join("");
  const status = exitCode === null ? "finished" : exitCode === 0 ? "finished · exit 0" : `failed · exit ${exitCode}`;
  const body = [host ?? "", durationText(durationMs)].filter((p) => p !== "").join(" · ");
  return { title: `${name} ${status}`, body };
}

// Panes whose next command end is notified whatever it took (one-shot).
const armed = new Set<string>();
export function armCompletionNotice(paneId: string): void {
  armed.add(paneId);
}
// Whether the pane was armed; it is not any more.
export function takeArmed(paneId: string): boolean {
  return armed.delete(paneId);
}

const MAX_URI_CHARS = 16_384;
const MAX_PATH_CHARS = 4096;
// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
const WINDOWS_RESERVED = /[<>:"|?*]/;

const plainPath = (p: string) => p.length > 0 && p.length <= MAX_PATH_CHARS && !CONTROL.test(p);

// The folder an OSC 7 report names, or null. `windows` is for local panes on
// Windows, where the URI's path becomes a drive or UNC path.
export function parseDirectoryUri(uri: string, windows: boolean): string | null {
  if (uri.length > MAX_URI_CHARS || !/^file:\/\//i.test(uri) || uri.trim() !== uri) return null;
  if (CONTROL.test(uri) || uri.includes("?") || uri.includes("#")) return null;
  let url: URL;
  try {
    url = new URL(uri);
  } catch {
    return null;
  }
  if (url.protocol !== "file:" || url.username || url.password || url.search || url.hash) return null;
  let path: string;
  try {
    path = decodeURIComponent(url.pathname);
  } catch {
    return null;
  }
  if (!plainPath(path) || !path.startsWith("/")) return null;
  if (!windows) return path;
  const host = url.hostname;
  if (host && host.toLowerCase() !== "localhost") {
    const first = path.slice(1).split("/")[0];
    if (!first || first.includes("\\") || WINDOWS_RESERVED.test(path)) return null;
    const unc = `\\\\${host}${path.replaceAll("/", "\\")}`;
    return plainPath(unc) ? unc : null;
  }
  if (!/^\/[A-Za-z]:\//.test(path) || WINDOWS_RESERVED.test(path.slice(3))) return null;
  return path.slice(1).replaceAll("/", "\\");
}

// The scripts a remote shell runs to emit the marks. Each is one line, so it
// survives the startup commands' split at line breaks, and running it twice
// in one shell changes nothing.
//
// bash: the DEBUG trap fires before every simple command, including the
// prompt function itself and whatever else PROMPT_COMMAND runs. So the trap
// marks only the first command after a prompt: the prompt disarms it, and
// the last step of PROMPT_COMMAND arms it again. A command line with several
// commands then gives one C mark, timed from its start. Completion functions
// run at the prompt (COMP_LINE set) are no command.
const bashScript =
  'if [ -z "$__PELKO_OSC133" ]; then __PELKO_OSC133=1; __pelko_in_prompt=1; ' +
  "__pelko_preexec() { [ -n \"$COMP_LINE\" ] && return; [ \"$__pelko_in_prompt\" = 1 ] && return; __pelko_in_prompt=1; printf '\\033]133;C\\007'; }; " +
  "__pelko_prompt() { __pelko_ec=$?; __pelko_in_prompt=1; printf '\\033]133;D;%s\\007\\033]133;A\\007' \"$__pelko_ec\"; }; " +
  'case ";$PROMPT_COMMAND;" in *__pelko_prompt*) ;; *) PROMPT_COMMAND="__pelko_prompt${PROMPT_COMMAND:+;$PROMPT_COMMAND};__pelko_in_prompt=0" ;; esac; ' +
  "trap '__pelko_preexec' DEBUG; fi";

const zshScript =
  'if [ -z "$__PELKO_OSC133" ]; then __PELKO_OSC133=1; ' +
  "__pelko_precmd() { local __pelko_ec=$?; printf '\\033]133;D;%s\\007\\033]133;A\\007' \"$__pelko_ec\"; }; " +
  "__pelko_preexec() { printf '\\033]133;C\\007'; }; " +
  "autoload -Uz add-zsh-hook 2>/dev/null; " +
  "if (( ${+functions[add-zsh-hook]} )); then add-zsh-hook precmd __pelko_precmd; add-zsh-hook preexec __pelko_preexec; " +
  "else precmd_functions+=(__pelko_precmd); preexec_functions+=(__pelko_preexec); fi; fi";

// Plain POSIX syntax around the two, so that a shell that is neither parses
// the line and skips it. Each script is kept from the parser of the other
// shell by `eval` of its quoted text.
const evalQuoted = (s: string) => `eval '${s.replaceAll("'", "'\\''")}'`;

export const integrationScripts = {
  bash: bashScript,
  zsh: zshScript,
  combined: `if [ -n "$ZSH_VERSION" ]; then ${evalQuoted(zshScript)}; elif [ -n "$BASH_VERSION" ]; then ${evalQuoted(bashScript)}; fi`,
} as const;

export const INTEGRATION_MARKER = "__PELKO_OSC133";
export const ADD_INTEGRATION_LABEL = "+ Add command-completion notification integration";

// The startup-command field with the combined script as a new last line.
export function withIntegrationScript(field: string): string {
  const kept = field.trimEnd();
  return kept ? `${kept}\n${integrationScripts.combined}` : integrationScripts.combined;
}
