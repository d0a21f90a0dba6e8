// The project's own code formatter, run on a saved file. A formatter is a
// program of the project, so it runs only for a trusted project, only on a
// file inside its root, only at the project's location, and only on the file
// exactly as it was saved; the buffer is then replaced by what is on disk.
import type { HostRecord } from "../bridge/backend";
import { runCommand, type CommandHandle, type ExitResult } from "../bridge/exec";
import { projectTargetKey, type Project } from "../projects/model";
import type { Location } from "../bridge/backend";
import { hostIdentity, isInsideProjectRoot } from "./documents";
import type { Starter } from "./gitGutter";
import { baseName, languageForPath, type EditorLanguage } from "./textRules";

export type FormatLanguage = EditorLanguage | "go" | "c" | "cpp" | "yaml";

const TEXT_EXTENSIONS: Record<string, FormatLanguage> = {
  go: "go", c: "c", h: "c", cc: "cpp", cpp: "cpp", cxx: "cpp", hpp: "cpp", hxx: "cpp", yaml: "yaml", yml: "yaml",
};

// Go, C, C++ and YAML files are edited as plain text; their extension picks the formatter.
export function formatLanguageOf(path: string): FormatLanguage {
  const language = languageForPath(path);
  if (language !== "text") return language;
  const name = baseName(path).toLowerCase();
  const dot = name.lastIndexOf(".");
  return dot <= 0 ? "text" : TEXT_EXTENSIONS[name.slice(dot + 1)] ?? "text";
}

const PRETTIER = new Set<FormatLanguage>(["javascript", "jsx", "typescript", "tsx", "json", "html", "css", "markdown", "yaml"]);

export function formatterProgram(path: string): string | null {
  if (path === "" || path.includes("\0")) return null;
  const language = formatLanguageOf(path);
  if (PRETTIER.has(language)) return "prettier";
  switch (language) {
    case "go": return "gofmt";
    case "rust": return "rustfmt";
    case "python": return "black";
    case "c": case "cpp": return "clang-format";
    default: return null;
  }
}

// The argument vector for the file, or none when it has no formatter. A path
// that starts with "-" could read as an option, so it goes as "./-…".
export function formatterCommand(path: string, program?: string): string[] | null {
  const name = formatterProgram(path);
  if (!name) return null;
  const o = path.startsWith("-") ? "./" + path : path;
  const first = program ?? name;
  switch (name) {
    case "prettier": return [first, "--write", "--", o];
    case "gofmt": return [first, "-w", o];
    case "rustfmt": return [first, "--", o];
    case "black": return [first, "--", o];
    default: return [first, "-i", "--", o];
  }
}

// The project's own copies first, then the search path.
export function formatterCandidates(path: string, root: string, windows: boolean): string[] {
  const n = formatterProgram(path);
  if (!n) return [];
  const r = root.replace(/[/\\]+$/, "");
  const black = n === "black";
  if (!windows) {
    return [
      `${r}/node_modules/.bin/${n}`,
      ...(black ? [`${r}/.venv/bin/black`, `${r}/venv/bin/black`] : []),
      `${r}/bin/${n}`,
      n,
    ];
  }
  return [
    ...(black ? [`${r}/.venv/Scripts/black.exe`, `${r}/venv/Scripts/black.exe`] : []),
    `${r}/node_modules/.bin/${n}.exe`,
    `${r}/node_modules/.bin/${n}.cmd`,
    `${r}/bin/${n}.exe`,
    `${n}.exe`,
    `${n}.cmd`,
  ];
}

export interface FormatEligibility {
  project: Project | null;
  token: string | undefined;
  location: Location;
  path: string;
  formatOnSave: boolean;
  manual: boolean;
  saved: boolean;
  formatterExists: boolean;
}

export function canFormat(e: FormatEligibility): boolean {
  return !!e.project && e.project.trust === "trusted" && e.token === projectTargetKey(e.project)
    && isInsideProjectRoot(e.project, e.location, e.path) && e.saved && e.formatterExists && (e.manual || e.formatOnSave);
}

export interface FormatterRun {
  project: Project;
  path: string;
  contents: string;
  cwd: string;
  profile: HostRecord | null;
  savedHostIdentity?: string;
  eligible(): boolean;
  readSaved(): Promise<string>;
  exec?: Starter;
  pathExists?(path: string): Promise<boolean>;
  timeoutMs?: number;
  windows?: boolean;
}

export type FormatterResult = "formatted" | "missing" | "skipped";

export const FORMAT_TIMEOUT_MS = 30_000;
export const FORMAT_OUTPUT_KEEP = 4096;
export const SSH_MISMATCH_TEXT = "Formatter SSH credentials do not match the saved file's host.";
export const HOST_CHANGED_TEXT = "The SSH host profile changed since this file was opened. Reconnect and reopen it before formatting.";
export const SAVED_CHANGED_TEXT = "The saved file changed before formatting. Reload or save again.";
export const timedOutText = (seconds: number) => `Formatter timed out after ${seconds}s; the file on disk may have changed.`;
export const lookupTimedOutText = (seconds: number) => `Formatter lookup timed out after ${seconds}s; the file on disk may have changed.`;

class Skipped extends Error {}

export async function runFormatter(input: FormatterRun): Promise<FormatterResult> {
  const { project } = input;
  if (!input.eligible()) return "skipped";
  if (project.location.kind === "ssh" && (!input.profile || input.profile.id !== project.location.hostId)) throw new Error(SSH_MISMATCH_TEXT);
  if (input.savedHostIdentity !== undefined && (!input.profile || hostIdentity(input.profile) !== input.savedHostIdentity)) {
    throw new Error(HOST_CHANGED_TEXT);
  }
  const timeoutMs = input.timeoutMs ?? FORMAT_TIMEOUT_MS;
  const seconds = Math.round(timeoutMs / 1000);
  const deadline = Date.now() + timeoutMs;
  const start = input.exec ?? runCommand;
  const windows = input.windows === true && project.location.kind === "local";

  // One run at the project's location, within what is left of the deadline.
  const run = async (argv: string[]): Promise<{ exit: ExitResult; output: string }> => {
    if (!input.eligible()) throw new Skipped();
    const handle: CommandHandle = start(
      project.location, argv, { cwd: input.cwd, env: { RUSTUP_AUTO_INSTALL: "0" }, interactive: false, stdinOpen: false }, input.profile,
    );
    let output = "";
    const keep = (t: string) => {
      output = (output + t).slice(-FORMAT_OUTPUT_KEEP);
    };
    handle.onStdoutText(keep);
    handle.onStderrText(keep);
    let timer: ReturnType<typeof setTimeout> | undefined;
    const late = new Promise<never>((_r, reject) => {
      timer = setTimeout(() => {
        handle.cancel();
        reject(new Error(timedOutText(seconds)));
      }, Math.max(0, deadline - Date.now()));
    });
    try {
      const exit = await Promise.race([handle.onExit, late]);
      return { exit, output };
    } finally {
      clearTimeout(timer);
    }
  };

  const exists = async (candidate: string): Promise<boolean> => {
    const check = input.pathExists ? input.pathExists(candidate).catch(() => false) : Promise.resolve(false);
    let timer: ReturnType<typeof setTimeout> | undefined;
    const late = new Promise<never>((_r, reject) => {
      timer = setTimeout(() => reject(new Error(lookupTimedOutText(seconds))), Math.max(0, deadline - Date.now()));
    });
    try {
      return await Promise.race([check, late]);
    } finally {
      clearTimeout(timer);
    }
  };

  try {
    for (const candidate of formatterCandidates(input.path, project.root, windows)) {
      if (windows && /[/\\]/.test(candidate)) {
        if (!input.eligible()) return "skipped";
        if (!(await exists(candidate))) continue;
      } else {
        const probe = await run([windows ? "where.exe" : "which", candidate]);
        if (probe.exit.code !== 0) continue;
      }
      if (!input.eligible()) return "skipped";
      if ((await input.readSaved()) !== input.contents) throw new Error(SAVED_CHANGED_TEXT);
      const argv = formatterCommand(input.path, candidate);
      if (!argv) return "missing";
      const done = await run(argv);
      if (done.exit.code !== 0 || done.exit.signal) {
        const text = done.output.trim();
        throw new Error(text || `Formatter failed (${done.exit.signal ?? done.exit.code ?? "unknown exit"}).`);
      }
      return "formatted";
    }
    return "missing";
  } catch (e) {
    if (e instanceof Skipped) return "skipped";
    throw e;
  }
}
