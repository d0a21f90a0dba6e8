// What a pane types into a fresh shell on the user's behalf: the colour set-up
// of SSH shells, the change to the start folder and the host's startup
// commands. Vault values named in those commands are never typed: they go
// into a private file that the shell sources and deletes at once. These
// writes bypass typed-line tracking, suggestions and broadcast.
import { backend } from "../bridge/backend";
import { tempDir } from "../platform/path";
import type { Settings } from "../settings/defaults";
import type { TerminalPane } from "./workspace";

export const COLOR_SETUP_DELAY_MS = 450;
export const STARTUP_DELAY_MS = 650;

export const remoteColorSetup =
  "export CLICOLOR=1 LS_COLORS='di=1;34:ln=1;36:pi=33:so=1;35:bd=1;33:cd=1;33:or=1;31:mi=1;31:ex=1;32:*.tar=31:*.tgz=31:*.gz=31:*.zip=31:*.7z=31:*.bz2=31:*.jpg=1;35:*.jpeg=1;35:*.png=1;35:*.gif=1;35:*.svg=1;35:*.mp4=1;35:*.mp3=36:*.pdf=1;31:*.md=1;37:*.json=33:*.yml=33:*.yaml=33:*.sh=1;32:*.log=90'; alias ls='ls --color=auto' grep='grep --color=auto' egrep='egrep --color=auto' fgrep='fgrep --color=auto' diff='diff --color=auto' ip='ip -color=auto' 2>/dev/null\r";

const VAULT_REF = /\$\{vault:([A-Za-z_][A-Za-z0-9_]*)\}/g;
// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f]/;

export const singleQuote = (s: string) => `'${s.replaceAll("'", "'\\''")}'`;

// The start-folder line; a folder with a control character cannot be typed
// safely and gives null.
export function cdLine(folder: string): string | null {
  if (CONTROL.test(folder)) return null;
  if (folder === "~") return 'cd -- "$HOME"';
  if (folder.startsWith("~/")) return `cd -- "$HOME"/${singleQuote(folder.slice(2))}`;
  return `cd -- ${singleQuote(folder)}`;
}

// The line with each vault reference replaced by its staged variable, quoted
// so that the value stays one word wherever the reference stood: a reference
// already inside double quotes must not add a second pair (that would leave
// the value unquoted and split at blanks), and one inside single quotes
// steps out of them for the value.
export function replaceVaultReferences(line: string): string {
  let out = "";
  let quote: "'" | '"' | null = null;
  for (let i = 0; i < line.length; ) {
    const ref = line.startsWith("${vault:", i) ? /^\$\{vault:([A-Za-z_][A-Za-z0-9_]*)\}/.exec(line.slice(i)) : null;
    if (ref) {
      const name = `PELKO_VAULT_${ref[1]}`;
      out += quote === '"' ? `\${${name}}` : quote === "'" ? `'"$${name}"'` : `"$${name}"`;
      i += ref[0].length;
      continue;
    }
    const ch = line[i];
    if (ch === "\\" && quote !== "'") {
      out += line.slice(i, i + 2);
      i += 2;
      continue;
    }
    if (quote === null && (ch === "'" || ch === '"')) quote = ch;
    else if (ch === quote) quote = null;
    out += ch;
    i++;
  }
  return out;
}

export async function injectVaultReferences(
  lines: string[],
  resolve: (name: string) => Promise<string>,
  stage: (text: string) => Promise<string>,
  onStaged: (path: string) => void = () => {},
): Promise<string[]> {
  const names: string[] = [];
  for (const line of lines) for (const m of line.matchAll(VAULT_REF)) if (!names.includes(m[1])) names.push(m[1]);
  if (names.length === 0) return lines;
  const values: string[] = [];
  for (const name of names) values.push(await resolve(name));
  const text = names.map((n, i) => `export PELKO_VAULT_${n}=${singleQuote(values[i])}\n`).join("");
  const path = await stage(text);
  onStaged(path);
  const q = singleQuote(path);
  return [`. ${q} && rm -f -- ${q}`, ...lines.map(replaceVaultReferences)];
}

const PRIVATE_DIR = 0o700;
const PRIVATE_FILE = 0o600;

// A Telnet or serial shell runs on another machine that cannot read a file
// staged here, and the only other way in is typing the value: refused.
export const REMOTE_LINE_REFUSED = "vault references are not supported on Telnet or serial connections";

export async function stageVaultEnvFile(pane: TerminalPane, text: string): Promise<string> {
  const uuid = crypto.randomUUID();
  if (pane.kind === "ssh" && pane.host) {
    const id = await backend.sftpConnect(pane.host);
    try {
      const folder = `/tmp/.pelko-vault-${uuid}`;
      const path = `${folder}/env`;
      await backend.sftpMkdir(id, folder);
      await backend.sftpChmod(id, folder, PRIVATE_DIR);
      await backend.sftpWriteText(id, path, "");
      await backend.sftpChmod(id, path, PRIVATE_FILE);
      await backend.sftpWriteText(id, path, text);
      return path;
    } finally {
      backend.sftpDisconnect(id).catch(() => {});
    }
  }
  const path = `${(await tempDir()).replace(/\/+$/, "")}/.pelko-vault-${uuid}`;
  await backend.localWriteText(path, "");
  await backend.localChmod(path, PRIVATE_FILE);
  await backend.localWriteText(path, text);
  return path;
}

export async function removeVaultEnvFile(pane: TerminalPane, path: string): Promise<void> {
  try {
    if (pane.kind === "ssh" && pane.host) {
      const id = await backend.sftpConnect(pane.host);
      try {
        await backend.sftpRemove(id, path, false).catch(() => {});
        const folder = path.slice(0, path.lastIndexOf("/"));
        if (/^\.pelko-vault-[0-9a-fA-F-]+$/.test(folder.slice(folder.lastIndexOf("/") + 1))) await backend.sftpRemove(id, folder, true);
      } finally {
        backend.sftpDisconnect(id).catch(() => {});
      }
    } else await backend.localDelete(path, false);
  } catch {
    // Nothing more to do about a file that cannot be removed.
  }
}

const errorText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

// Starts the writes for a pane whose session just became known; the answer
// cancels the timers that have not fired yet.
export function startPostConnect(
  pane: TerminalPane,
  settings: Settings,
  sessionId: number,
  view: { disposed(): boolean; onError(message: string): void },
): () => void {
  if (pane.command || (pane.kind === "ssh" && pane.host?.persistent)) return () => {};
  const timers: ReturnType<typeof setTimeout>[] = [];
  if (pane.kind === "ssh" && settings.colorize !== false)
    timers.push(
      setTimeout(() => {
        if (!view.disposed()) backend.write(sessionId, remoteColorSetup).catch(() => {});
      }, COLOR_SETUP_DELAY_MS),
    );
  const onConnect = typeof pane.host?.onConnect === "string" ? pane.host.onConnect : "";
  const lines = onConnect
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter(Boolean);
  const folder = pane.kind === "ssh" ? pane.startDirectory || null : null;
  if (lines.length > 0 || folder)
    timers.push(
      setTimeout(() => {
        if (!view.disposed()) void typeStartup(pane, sessionId, lines, folder, view);
      }, STARTUP_DELAY_MS),
    );
  return () => timers.forEach(clearTimeout);
}

async function typeStartup(
  pane: TerminalPane,
  sessionId: number,
  startup: string[],
  folder: string | null,
  view: { disposed(): boolean; onError(message: string): void },
): Promise<void> {
  const commands: string[] = [];
  if (folder) {
    const cd = cdLine(folder);
    if (cd === null) return;
    commands.push(cd);
  }
  let staged: string | null = null;
  let lines = startup;
  if (startup.some((l) => new RegExp(VAULT_REF.source).test(l))) {
    try {
      if (pane.kind === "telnet" || pane.kind === "serial") throw new Error(REMOTE_LINE_REFUSED);
      lines = await injectVaultReferences(
        startup,
        (name) => backend.vaultResolveSecret(name),
        (text) => stageVaultEnvFile(pane, text),
        (path) => (staged = path),
      );
    } catch (e) {
      if (staged) void removeVaultEnvFile(pane, staged);
      if (!view.disposed()) view.onError(`Vault secret injection failed: ${errorText(e)}`);
      return;
    }
  }
  if (view.disposed()) {
    if (staged) void removeVaultEnvFile(pane, staged);
    return;
  }
  commands.push(...lines);
  if (commands.length === 0) return;
  const written = staged;
  backend.write(sessionId, commands.map((c) => `${c}\r`).join("")).catch(() => {
    if (written) void removeVaultEnvFile(pane, written);
  });
}
