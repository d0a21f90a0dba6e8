// Turns the texts of ~/.ssh/config (and the files it includes, as the core
// read them) into importable hosts: each named alias evaluated the way the
// OpenSSH client would for the settings we can carry over, everything else
// kept as notes for the user to review. Pure logic: no DOM, no commands.
import { isValidPortText, stripHostBrackets, validateHostAddress, validateUsername } from "./model";

export const SSH_CONFIG_LINE_LIMIT = 100_000;
export const INCLUDE_DEPTH_LIMIT = 16;
export const PROXY_JUMP_DEPTH_LIMIT = 16;
export const PROXY_JUMP_HOP_LIMIT = 128;

// What `read_ssh_config` answers.
export interface SshConfigRead {
  root: string;
  files: Record<string, string>;
  includes: Record<string, string[]>;
  localUser?: string;
  home?: string;
  warnings?: string[];
}

export interface ImportedHost {
  label: string;
  host: string;
  username: string;
  port: number;
  auth: "agent" | "key";
  key_path?: string;
  certificate_path?: string;
  forwardAgent?: boolean;
  strict?: boolean;
  jump?: ImportedHost;
  sshConfig?: { proxyCommand?: string; proxyJump?: string; warnings?: string[] };
}

export interface SshConfigImportResult {
  hosts: ImportedHost[];
  warnings: string[];
}

interface Entry {
  key: string;
  args: string[];
  location: string;
  // Host lines: their patterns lower-cased once, and as a set when none is
  // a glob or a negation (then matching is a lookup).
  lower?: string[];
  plain?: Set<string> | null;
}

const SUPPORTED = new Set([
  "hostname",
  "user",
  "port",
  "identityfile",
  "proxyjump",
  "proxycommand",
  "certificatefile",
  "forwardagent",
  "stricthostkeychecking",
]);

const isSpace = (c: string) => c === " " || c === "\t" || c === "\r" || c === "\n" || c === "\f" || c === "\v";
const ESCAPABLE = new Set([" ", "\t", "#", '"', "'", "\\"]);

// One configuration line as its tokens, or null when a quote stays open.
export function splitConfigLine(line: string): string[] | null {
  const tokens: string[] = [];
  let cur = "";
  let started = false;
  let quote: string | null = null;
  const n = line.length;
  for (let i = 0; i < n; i++) {
    const c = line[i];
    if (c === "\\" && i + 1 < n && (ESCAPABLE.has(line[i + 1]) || isSpace(line[i + 1]))) {
      cur += line[++i];
      started = true;
      continue;
    }
    if (quote !== null) {
      if (c === quote) quote = null;
      else cur += c;
      continue;
    }
    if (c === '"' || c === "'") {
      quote = c;
      started = true;
      continue;
    }
    if (c === "#") break;
    if (isSpace(c) || (c === "=" && tokens.length === 0)) {
      if (!started) continue;
      tokens.push(cur);
      cur = "";
      started = false;
      if (tokens.length === 1) {
        // Keyword and value may be parted by white space, "=", or both.
        let j = i + 1;
        while (j < n && isSpace(line[j])) j++;
        if (c !== "=" && line[j] === "=") {
          j++;
          while (j < n && isSpace(line[j])) j++;
        }
        i = j - 1;
      }
      continue;
    }
    cur += c;
    started = true;
  }
  if (quote !== null) return null;
  if (started) tokens.push(cur);
  return tokens;
}

const BLOCK_START = /^\s*(host|match)(\s|=|$)/i;

function readEntries(file: string, text: string, warnings: Warnings): Entry[] {
  const out: Entry[] = [];
  const lines = text.split("\n");
  for (let i = 0; i < lines.length; i++) {
    const location = `${file}:${i + 1}`;
    const tokens = splitConfigLine(lines[i]);
    if (tokens === null || tokens.length === 1) warnings.add(`${location}: malformed line skipped.`);
    if (tokens === null) {
      const m = BLOCK_START.exec(lines[i]);
      // A broken block line still ends the block before it.
      if (m) out.push({ key: m[1].toLowerCase(), args: [], location });
      continue;
    }
    if (tokens.length === 0) continue;
    out.push({ key: tokens[0].toLowerCase(), args: tokens.slice(1), location });
  }
  return out;
}

// A file's entries with what lets an evaluation pass over blocks that
// cannot apply: the Include, Match and pattern Host lines in order, and the
// plain Host lines by the names they list.
interface ParsedFile {
  entries: Entry[];
  marks: number[];
  plainHosts: Map<string, number[]>;
}

function indexEntries(entries: Entry[]): ParsedFile {
  const marks: number[] = [];
  const plainHosts = new Map<string, number[]>();
  entries.forEach((e, i) => {
    if (e.key === "host") {
      e.lower = e.args.map((a) => a.toLowerCase());
      e.plain = e.lower.every((a) => !/[*?!]/.test(a)) ? new Set(e.lower) : null;
      if (e.plain) {
        for (const name of e.plain) {
          const list = plainHosts.get(name);
          if (list) list.push(i);
          else plainHosts.set(name, [i]);
        }
        return;
      }
    }
    if (e.key === "host" || e.key === "match" || e.key === "include") marks.push(i);
  });
  return { entries, marks, plainHosts };
}

// Texts in order of first appearance, each once.
class Warnings {
  private seen = new Set<string>();
  readonly list: string[] = [];
  add(text: string) {
    if (this.seen.has(text)) return;
    this.seen.add(text);
    this.list.push(text);
  }
}

// Glob match of the whole text: "*" any run, "?" one character. Both are
// already lower-cased.
function globMatch(pattern: string, text: string): boolean {
  let p = 0;
  let t = 0;
  let star = -1;
  let mark = 0;
  while (t < text.length) {
    if (p < pattern.length && (pattern[p] === "?" || pattern[p] === text[t])) {
      p++;
      t++;
    } else if (p < pattern.length && pattern[p] === "*") {
      star = p++;
      mark = t;
    } else if (star >= 0) {
      p = star + 1;
      t = ++mark;
    } else return false;
  }
  while (p < pattern.length && pattern[p] === "*") p++;
  return p === pattern.length;
}

export function hostPatternsMatch(patterns: readonly string[], alias: string): boolean {
  return lowerPatternsMatch(
    patterns.map((p) => p.toLowerCase()),
    alias.toLowerCase(),
  );
}

function lowerPatternsMatch(patterns: readonly string[], name: string): boolean {
  let positive = false;
  for (const pattern of patterns) {
    if (pattern.startsWith("!")) {
      if (globMatch(pattern.slice(1), name)) return false;
    } else if (!positive && globMatch(pattern, name)) positive = true;
  }
  return positive;
}

const isAliasText = (a: string) => !/[*!?\s]/.test(a);

interface Evaluation {
  found: boolean;
  values: Map<string, string>;
  notes: string[];
}

function endsDecimalPort(text: string): boolean {
  if (!/^[0-9]+$/.test(text)) return false;
  const n = Number(text);
  return n >= 1 && n <= 65535;
}

class ConfigModel {
  readonly warnings = new Warnings();
  private parsed = new Map<string, ParsedFile>();
  private evaluations = new Map<string, Evaluation>();
  readonly localUser: string;
  readonly home: string;

  constructor(readonly input: SshConfigRead) {
    for (const w of input.warnings ?? []) this.warnings.add(w);
    this.localUser = input.localUser ?? "";
    this.home = input.home ?? "";
  }

  parsedFile(file: string): ParsedFile | undefined {
    let got = this.parsed.get(file);
    if (got === undefined && Object.prototype.hasOwnProperty.call(this.input.files, file)) {
      got = indexEntries(readEntries(file, this.input.files[file], this.warnings));
      this.parsed.set(file, got);
    }
    return got;
  }

  // Every alias a Host line names, in the order the files are reached.
  candidateAliases(): string[] {
    const out: string[] = [];
    const seen = new Set<string>();
    const visited = new Set<string>();
    const walk = (file: string) => {
      if (visited.has(file)) return;
      visited.add(file);
      for (const e of this.parsedFile(file)?.entries ?? []) {
        if (e.key === "host") {
          for (const a of e.args) {
            const lower = a.toLowerCase();
            if (a !== "" && isAliasText(a) && !seen.has(lower)) {
              seen.add(lower);
              out.push(a);
            }
          }
        } else if (e.key === "include") {
          for (const arg of e.args) for (const f of this.input.includes[arg] ?? []) walk(f);
        }
      }
    };
    walk(this.input.root);
    return out;
  }

  evaluate(alias: string): Evaluation {
    const cacheKey = alias.toLowerCase();
    const cached = this.evaluations.get(cacheKey);
    if (cached) return cached;
    const values = new Map<string, string>();
    const notes = new Warnings();
    let found = false;
    let count = 0;
    let stopped = false;
    const apply = (e: Entry) => {
      const { key, args } = e;
      if (!SUPPORTED.has(key)) return notes.add(`Ignored setting: ${key}`);
      if (key !== "proxycommand" && (args.length > 1 || args[0] === "")) return notes.add(`Invalid ${key} skipped.`);
      const value = args.join(" ");
      if (key === "port" && !endsDecimalPort(value)) return notes.add("Invalid Port skipped; using another value or 22.");
      if (key === "proxyjump" || key === "proxycommand") {
        if (!values.has("proxyjump") && !values.has("proxycommand")) values.set(key, value);
        return;
      }
      const had = values.get(key);
      if (had === undefined) values.set(key, value);
      else if (had !== value && key === "identityfile") notes.add("Multiple IdentityFile entries: only the first is imported.");
      else if (had !== value && key === "certificatefile")
        notes.add("Multiple CertificateFile entries: only the first is imported.");
    };
    const limitReached = () => {
      if (count <= SSH_CONFIG_LINE_LIMIT) return false;
      this.warnings.add("Expanded config line limit reached.");
      stopped = true;
      return true;
    };
    // Entries are visited in order; while the section is inactive the walk
    // goes straight to the next line that could change that (an Include, a
    // Match, a pattern Host line or a Host line listing this alias), counting
    // the entries passed over as visited.
    const visit = (file: string, active: boolean, stack: string[]) => {
      const { entries, marks, plainHosts } = this.parsedFile(file)!;
      const mine = plainHosts.get(cacheKey) ?? [];
      let nextMark = 0;
      let nextMine = 0;
      const nextLine = (after: number) => {
        while (nextMark < marks.length && marks[nextMark] <= after) nextMark++;
        while (nextMine < mine.length && mine[nextMine] <= after) nextMine++;
        return Math.min(marks[nextMark] ?? entries.length, mine[nextMine] ?? entries.length);
      };
      let section = active;
      let i = 0;
      while (i < entries.length) {
        const e = entries[i];
        count++;
        if (limitReached()) return;
        if (e.key === "host") {
          section = active && (e.plain ? e.plain.has(cacheKey) : lowerPatternsMatch(e.lower!, cacheKey));
          if (section && (e.plain ? true : e.lower!.includes(cacheKey))) found = true;
        } else if (e.key === "match") {
          section = false;
          this.warnings.add(`${e.location}: Match blocks are not imported; review conditional settings manually.`);
        } else if (e.key === "include") {
          for (const arg of e.args) {
            const matched = this.input.includes[arg] ?? [];
            if (matched.length === 0) this.warnings.add(`${e.location}: Include has no readable matches: ${arg}`);
            for (const f of matched) {
              if (stack.includes(f)) this.warnings.add(`Include cycle skipped: ${f}`);
              else if (stack.length > INCLUDE_DEPTH_LIMIT) this.warnings.add(`Include depth limit reached: ${f}`);
              else if (this.parsedFile(f) === undefined) this.warnings.add(`Config file unavailable: ${f}`);
              else visit(f, section, [...stack, f]);
              if (stopped) return;
            }
          }
        } else if (section && e.args.length > 0) apply(e);
        if (section) {
          i++;
          continue;
        }
        const next = nextLine(i);
        count += next - i - 1;
        if (limitReached()) return;
        i = next;
      }
    };
    if (this.parsedFile(this.input.root) !== undefined) visit(this.input.root, true, [this.input.root]);
    const result = { found, values, notes: notes.list };
    this.evaluations.set(cacheKey, result);
    return result;
  }
}

// %-tokens of a text, one pass; unknown ones (and a trailing "%") stay.
function expandTokens(text: string, tokens: Record<string, string | undefined>): { text: string; unresolved: boolean } {
  let out = "";
  let unresolved = false;
  for (let i = 0; i < text.length; i++) {
    if (text[i] !== "%") {
      out += text[i];
      continue;
    }
    if (i + 1 >= text.length) {
      out += "%";
      unresolved = true;
      continue;
    }
    const t = text[i + 1];
    const value = t === "%" ? "%" : tokens[t];
    if (value === undefined) {
      out += "%" + t;
      unresolved = true;
    } else out += value;
    i++;
  }
  return { text: out, unresolved };
}

interface ProxyJumpHop {
  user?: string;
  host: string;
  port?: number;
}

// "[user@]host[:port]" or "[user@][address][:port]"; null when any part fails
// the saved-host rules.
export function parseProxyJumpHop(text: string): ProxyJumpHop | null {
  const at = text.lastIndexOf("@");
  const user = at >= 0 ? text.slice(0, at) : undefined;
  const rest = at >= 0 ? text.slice(at + 1) : text;
  if (user !== undefined && (user === "" || validateUsername(user))) return null;
  let host: string;
  let portText: string | undefined;
  if (rest.startsWith("[")) {
    const close = rest.indexOf("]");
    if (close < 0) return null;
    host = rest.slice(1, close);
    const tail = rest.slice(close + 1);
    if (tail !== "") {
      if (!tail.startsWith(":")) return null;
      portText = tail.slice(1);
    }
  } else {
    const colons = rest.split(":").length - 1;
    if (colons === 1) [host, portText] = rest.split(":");
    else host = rest;
  }
  if (host === "" || validateHostAddress(host)) return null;
  if (portText !== undefined && !isValidPortText(portText)) return null;
  return { user, host, port: portText === undefined ? undefined : Number(portText) };
}

function buildHost(
  model: ConfigModel,
  alias: string,
  hop: { user?: string; port?: number },
  chain: string[],
  hops: { count: number },
): ImportedHost {
  const { values } = model.evaluate(alias);
  const notes = new Warnings();
  for (const n of model.evaluate(alias).notes) notes.add(n);

  const named = expandTokens(values.get("hostname") ?? alias, { h: alias }).text;
  const host = stripHostBrackets(named.trim());
  const username = hop.user ?? values.get("user") ?? model.localUser ?? "";
  const portValue = values.get("port");
  const port = hop.port ?? (portValue !== undefined ? Number(portValue) : 22);
  const pathTokens = {
    h: host,
    n: alias,
    r: username,
    p: String(port),
    d: model.home || undefined,
    u: model.localUser || undefined,
  };
  const expandPath = (p: string) => {
    const r = expandTokens(p, pathTokens);
    if (r.unresolved || p.includes("${")) notes.add("Unresolved path tokens require manual review.");
    return r.text;
  };

  const out: ImportedHost = { label: alias, host, username, port, auth: "agent" };
  const identity = values.get("identityfile");
  if (identity !== undefined && identity.toLowerCase() !== "none") {
    out.auth = "key";
    out.key_path = expandPath(identity);
  }
  const certificate = values.get("certificatefile");
  if (certificate !== undefined && certificate.toLowerCase() !== "none") out.certificate_path = expandPath(certificate);
  for (const [key, field] of [
    ["forwardagent", "forwardAgent"],
    ["stricthostkeychecking", "strict"],
  ] as const) {
    const v = values.get(key);
    if (v === undefined) continue;
    const lower = v.toLowerCase();
    if (lower === "yes" || lower === "no") out[field] = lower === "yes";
    else notes.add(`${key} ${lower} requires manual review.`);
  }
  const proxyCommand = values.get("proxycommand");
  const proxyCommandUsed = proxyCommand !== undefined && proxyCommand.toLowerCase() !== "none";
  if (proxyCommandUsed) notes.add("ProxyCommand is preserved as a note; Pelko does not execute it. Configure a jump host manually.");
  const proxyJump = values.get("proxyjump");
  const proxyJumpUsed = proxyJump !== undefined && proxyJump.toLowerCase() !== "none";
  if (proxyJumpUsed) {
    const onChain = [...chain, alias];
    const expanded = expandTokens(proxyJump, { h: host, n: alias, r: username, p: String(port) }).text;
    let previous: ImportedHost | undefined;
    let dropped = false;
    for (const hopText of expanded.split(",")) {
      if (++hops.count > PROXY_JUMP_HOP_LIMIT) {
        notes.add("ProxyJump expansion limit reached; review the jump configuration.");
        dropped = true;
        break;
      }
      const parsed = parseProxyJumpHop(hopText);
      if (!parsed) {
        notes.add(`Unsupported ProxyJump target: ${hopText}`);
        dropped = true;
        break;
      }
      const name = parsed.host.toLowerCase();
      if (onChain.some((c) => c.toLowerCase() === name) || onChain.length >= PROXY_JUMP_DEPTH_LIMIT) {
        notes.add("ProxyJump cycle or depth limit: jump omitted; review before connecting.");
        dropped = true;
        break;
      }
      const jumpHost = buildHost(model, parsed.host, parsed, onChain, hops);
      if (previous) jumpHost.jump = previous;
      for (const n of jumpHost.sshConfig?.warnings ?? []) notes.add(`Jump ${parsed.host}: ${n}`);
      previous = jumpHost;
    }
    if (!dropped && previous) out.jump = previous;
  }
  if (notes.list.length > 0 || proxyCommandUsed || proxyJumpUsed) {
    out.sshConfig = { warnings: notes.list };
    if (proxyCommandUsed) out.sshConfig.proxyCommand = proxyCommand;
    if (proxyJumpUsed) out.sshConfig.proxyJump = proxyJump;
  }
  return out;
}

// The importable hosts of a configuration and its general notes.
export function parseSshConfig(input: SshConfigRead | string): SshConfigImportResult {
  const read: SshConfigRead =
    typeof input === "string" ? { root: "config", files: { config: input }, includes: {}, warnings: [] } : input;
  const model = new ConfigModel(read);
  const aliases = model.candidateAliases().filter((a) => model.evaluate(a).found);
  const hosts = aliases.map((a) => buildHost(model, a, {}, [], { count: 0 }));
  // The root's own notes (Match, Includes) still show without any alias.
  if (aliases.length === 0 && model.parsedFile(read.root) !== undefined) model.evaluate("");
  return { hosts, warnings: model.warnings.list };
}

// ---- against the saved list ---------------------------------------------

interface Endpoint {
  host: string;
  username?: string;
  port?: number;
  protocol?: unknown;
}

const endpointKey = (h: Endpoint) =>
  JSON.stringify([stripHostBrackets(String(h.host ?? "").trim()).toLowerCase(), String(h.username ?? "").trim(), h.port || 22]);

// For each imported host, whether it repeats a saved SSH endpoint or one
// listed before it.
export function markDuplicateEndpoints(imported: readonly ImportedHost[], saved: readonly Endpoint[]): boolean[] {
  const known = new Set<string>();
  for (const s of saved) if (s.protocol === undefined || s.protocol === "ssh") known.add(endpointKey(s));
  return imported.map((h) => {
    const key = endpointKey(h);
    const duplicate = known.has(key);
    known.add(key);
    return duplicate;
  });
}

export interface ImportedSavedHost extends Omit<ImportedHost, "jump"> {
  id: string;
  protocol: "ssh";
  group?: string;
  tags?: string[];
  jump?: ImportedSavedHost;
}

// Saved-host records for the chosen hosts that repeat no saved endpoint (nor
// one chosen before them): fresh ids all along each jump chain, the jumps
// staying embedded.
export function importedToSavedHosts(
  chosen: readonly ImportedHost[],
  saved: readonly Endpoint[],
  group: string,
  tags: readonly string[],
  newId: () => string = () => crypto.randomUUID(),
): ImportedSavedHost[] {
  const convert = (h: ImportedHost): ImportedSavedHost => {
    const { jump, ...rest } = h;
    const out: ImportedSavedHost = { ...rest, id: newId(), protocol: "ssh" };
    const g = group.trim();
    if (g) out.group = g;
    if (tags.length > 0) out.tags = [...tags];
    if (jump) out.jump = convert(jump);
    return out;
  };
  const duplicate = markDuplicateEndpoints(chosen, saved);
  return chosen.filter((_, i) => !duplicate[i]).map(convert);
}

export const IMPORT_LOCKED = "Unlock the vault before importing hosts.";
export const IMPORT_RACED = "The host list changed during import. Please try again.";
const IMPORT_ATTEMPTS = 3;

export interface ImportDeps<H> {
  vaultLocked(): boolean;
  hosts(): readonly H[];
  // Writes the whole list where hosts live.
  save(list: H[]): Promise<void>;
  // Makes a saved list current and asks for a sync push.
  commit(list: H[]): void;
}

// Appends the chosen hosts to the saved list. Instead of locking the list it
// retries when the list changed while the save ran.
export async function applySshConfigImport<H extends Endpoint>(
  deps: ImportDeps<H>,
  chosen: readonly ImportedHost[],
  group: string,
  tags: readonly string[],
): Promise<void> {
  for (let attempt = 0; attempt < IMPORT_ATTEMPTS; attempt++) {
    if (deps.vaultLocked()) throw new Error(IMPORT_LOCKED);
    const before = deps.hosts();
    const added = importedToSavedHosts(chosen, before, group, tags) as unknown as H[];
    if (added.length === 0) return;
    const next = [...before, ...added];
    await deps.save(next);
    if (deps.hosts() === before) {
      deps.commit(next);
      return;
    }
  }
  throw new Error(IMPORT_RACED);
}
