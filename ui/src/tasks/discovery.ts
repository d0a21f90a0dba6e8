// Which commands a project offers, read from its build files in the root
// folder: npm scripts, make targets, just recipes and cargo commands. It only
// reads (through the file access, local or SFTP) and never runs anything;
// the parsers leave out what cannot run as a plain argument vector (pattern
// rules, variables, recipes that need arguments).
import { parse as parseToml } from "smol-toml";
import type { Location } from "../bridge/backend";
import type { Files } from "../bridge/files";

export type TaskSource = "npm" | "make" | "just" | "cargo";

export interface Task {
  id: string;
  name: string;
  source: TaskSource;
  argv: string[];
  detail?: string;
  unavailable?: string;
}

export const TASK_SOURCES: readonly { file: string; source: TaskSource }[] = [
  { file: "package.json", source: "npm" },
  { file: "Makefile", source: "make" },
  { file: "justfile", source: "just" },
  { file: "Cargo.toml", source: "cargo" },
];

export const TASK_FILE_CAP_BYTES = 524_288;

export const tooLargeWarning = (file: string) => `${file} was too large to read fully — its task list may be incomplete.`;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const lines = (text: string) => text.split(/\r?\n/);

export function npmScriptTasks(text: string): Task[] {
  let doc: unknown;
  try {
    doc = JSON.parse(text);
  } catch {
    return [];
  }
  if (!isObject(doc) || !isObject(doc.scripts)) return [];
  const out: Task[] = [];
  for (const [name, script] of Object.entries(doc.scripts)) {
    if (typeof script !== "string" || name === "" || name.includes("\0") || name.startsWith("-")) continue;
    out.push({ id: `npm:${name}`, name, source: "npm", argv: ["npm", "run", name], detail: script });
  }
  return out;
}

const endsInOddBackslashes = (line: string) => (/\\+$/.exec(line)?.[0].length ?? 0) % 2 === 1;
const DEFINE = /^(?:(?:override|export)\s+)*define(?:\s|$)/;
const ENDEF = /^endef(?:\s|$)/;
const RECIPE_PREFIX = /^\.RECIPEPREFIX\s*:?=(.*)$/;
const RULE = /^[^\s:=][^:=]*:(?!=)/;

export function makeTargetTasks(text: string): Task[] {
  let prefix = "\t";
  let continued = false;
  let depth = 0;
  const seen = new Set<string>();
  const out: Task[] = [];
  for (const line of lines(text)) {
    const follows = continued;
    continued = endsInOddBackslashes(line);
    if (follows || line.startsWith(prefix)) continue;
    const trimmed = line.trim();
    if (depth > 0) {
      if (DEFINE.test(trimmed)) depth++;
      else if (ENDEF.test(trimmed)) depth--;
      continue;
    }
    if (trimmed === "" || trimmed.startsWith("#")) continue;
    if (DEFINE.test(trimmed)) {
      depth++;
      continue;
    }
    const recipe = RECIPE_PREFIX.exec(trimmed);
    if (recipe) {
      const value = recipe[1].replace(/^\s+/, "");
      prefix = value === "" ? "\t" : value[0];
      continue;
    }
    const rule = RULE.exec(trimmed);
    if (!rule) continue;
    const targets = rule[0].slice(0, -1).trim().replace(/&$/, "");
    if (/[#\\]/.test(targets)) continue;
    for (const target of targets.split(/\s+/)) {
      if (target === "" || target === "&" || /[%$]/.test(target) || target.startsWith(".") || seen.has(target)) continue;
      seen.add(target);
      out.push({ id: `make:${target}`, name: target, source: "make", argv: target.startsWith("-") ? ["make", "--", target] : ["make", target] });
    }
  }
  return out;
}

interface OpenString {
  quote: string;
  triple: boolean;
}

// Follows quoted strings through one line; returns the string still open at
// its end.
function scanJustLine(line: string, open: OpenString | null): OpenString | null {
  let i = 0;
  while (i < line.length) {
    const c = line[i];
    if (open) {
      if (c === "\\" && open.quote === '"') {
        i += 2;
        continue;
      }
      const close = open.triple ? open.quote.repeat(3) : open.quote;
      if (line.startsWith(close, i)) {
        i += close.length;
        open = null;
        continue;
      }
      i++;
      continue;
    }
    if (c === "#") break;
    if (c === "'" || c === '"' || c === "`") {
      const triple = line.startsWith(c.repeat(3), i);
      open = { quote: c, triple };
      i += triple ? 3 : 1;
      continue;
    }
    i++;
  }
  return open;
}

// The parameter words before the recipe's colon, or null when there is no
// such colon or it starts an assignment.
function justParameters(rest: string): string[] | null {
  const words: string[] = [];
  let word = "";
  let inWord = false;
  let quote: string | null = null;
  let parens = 0;
  for (let i = 0; i < rest.length; i++) {
    const c = rest[i];
    if (quote) {
      if (c === "\\" && quote !== "'" && i + 1 < rest.length) word += rest[++i];
      else if (c === quote) quote = null;
      else word += c;
      continue;
    }
    if (c === "\\" && i + 1 < rest.length) {
      word += rest[++i];
      inWord = true;
    } else if (c === "'" || c === '"' || c === "`") {
      quote = c;
      inWord = true;
    } else if (c === "(") {
      parens++;
      word += c;
      inWord = true;
    } else if (c === ")") {
      if (parens > 0) parens--;
      word += c;
      inWord = true;
    } else if (c === ":" && parens === 0) {
      if (rest[i + 1] === "=") return null;
      if (inWord) words.push(word);
      return words;
    } else if (/\s/.test(c) && parens === 0) {
      if (inWord) words.push(word);
      word = "";
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  return null;
}

const JUST_NAME = /^[A-Za-z_][A-Za-z0-9_-]*(?=\s|:|$)/;
const JUST_KEYWORDS = new Set(["export", "set", "import", "alias", "mod"]);

export function justRecipeTasks(text: string): Task[] {
  let open: OpenString | null = null;
  let isPrivate = false;
  const seen = new Set<string>();
  const out: Task[] = [];
  for (const line of lines(text)) {
    const startsInString = open !== null;
    if (startsInString || !/^\s/.test(line)) open = scanJustLine(line, open);
    if (startsInString) continue;
    if (/^\s/.test(line) || line.trim() === "" || line.trimStart().startsWith("#")) continue;
    if (line.startsWith("[")) {
      if (/\bprivate\b/.test(line)) isPrivate = true;
      continue;
    }
    const wasPrivate = isPrivate;
    isPrivate = false;
    const body = line.startsWith("@") ? line.slice(1) : line;
    const m = JUST_NAME.exec(body);
    if (!m) continue;
    const name = m[0];
    const params = justParameters(body.slice(name.length));
    if (!params || wasPrivate) continue;
    if (name.startsWith("_") || JUST_KEYWORDS.has(name) || seen.has(name)) continue;
    seen.add(name);
    const task: Task = { id: `just:${name}`, name, source: "just", argv: ["just", name] };
    const required = params.map((p) => p.replace(/^\$/, "")).find((p) => !p.startsWith("*") && !p.includes("="));
    if (required !== undefined) task.unavailable = `needs an argument (${required.replace(/^\+/, "")}) — run it from a terminal`;
    out.push(task);
  }
  return out;
}

const BIN_NAME = /^[A-Za-z0-9_][A-Za-z0-9_-]*$/;

export function cargoTasks(text: string): Task[] {
  const out: Task[] = [
    { id: "cargo:build", name: "build", source: "cargo", argv: ["cargo", "build"], detail: "cargo build" },
    { id: "cargo:test", name: "test", source: "cargo", argv: ["cargo", "test"], detail: "cargo test" },
  ];
  const bins: string[] = [];
  try {
    const doc = parseToml(text) as Record<string, unknown>;
    if (Array.isArray(doc.bin))
      for (const b of doc.bin)
        if (isObject(b) && typeof b.name === "string" && BIN_NAME.test(b.name) && !bins.includes(b.name)) bins.push(b.name);
  } catch {
    // A file that cannot be read as TOML names no binaries.
  }
  if (bins.length > 1)
    for (const bin of bins)
      out.push({ id: `cargo:run:${bin}`, name: `run ${bin}`, source: "cargo", argv: ["cargo", "run", "--bin", bin], detail: `cargo run --bin ${bin}` });
  else out.push({ id: "cargo:run", name: "run", source: "cargo", argv: ["cargo", "run"], detail: "cargo run" });
  return out;
}

const PARSERS: Record<TaskSource, (text: string) => Task[]> = {
  npm: npmScriptTasks,
  make: makeTargetTasks,
  just: justRecipeTasks,
  cargo: cargoTasks,
};

export interface Discovered {
  tasks: Task[];
  warnings: string[];
}

interface ListedEntry {
  name?: unknown;
  is_dir?: unknown;
}

export async function discoverTasks(files: Files, location: Location, root: string): Promise<Discovered> {
  const listed = await files.list(location, root);
  const names = new Set(
    (Array.isArray(listed) ? (listed as ListedEntry[]) : [])
      .filter((e) => e && e.is_dir !== true && typeof e.name === "string")
      .map((e) => e.name as string),
  );
  const found = await Promise.all(
    TASK_SOURCES.filter((s) => names.has(s.file)).map(async ({ file, source }) => {
      const path = await files.join(location, root, file);
      const read = await files.read(location, path, TASK_FILE_CAP_BYTES);
      return { tasks: PARSERS[source](read.contents), warning: read.truncated ? tooLargeWarning(file) : null };
    }),
  );
  return {
    tasks: found.flatMap((f) => f.tasks),
    warnings: found.flatMap((f) => (f.warning ? [f.warning] : [])),
  };
}
