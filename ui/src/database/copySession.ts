// The interface side of the copy worker: the worker (copy-driver.py beside
// this file) started as `python3 -u -c <script>` where the connection runs,
// and one request at a time over its standard streams, one JSON line each
// way. A session that fails keeps its first error; nothing here retries.
import { backend, type HostRecord, type Location, type VaultStatus } from "../bridge/backend";
import { runCommand, type CommandHandle } from "../bridge/exec";
import type { DbConnection } from "./client";
import { dbSecretId, platformSecrets, type SecretStore } from "./connections";
import copyDriverSource from "./copy-driver.py?raw";

// Over SSH the worker's text travels inside the exec request, which the SSH
// library sends as one packet of at most 40000 bytes: the text goes without
// its comment and blank lines and with one space per indentation level
// (four in the source), which Python reads the same.
export function compactPython(source: string): string {
  const lines: string[] = [];
  for (const line of source.split("\n")) {
    if (/^\s*(#|$)/.test(line)) continue;
    const indent = /^ */.exec(line)![0].length;
    lines.push(" ".repeat(Math.floor(indent / 4)) + line.slice(indent));
  }
  return lines.join("\n") + "\n";
}

export const COPY_DRIVER_SCRIPT = compactPython(copyDriverSource);

export const COPY_MAX_BYTES = 8 * 1024 * 1024;
export const COPY_REQUEST_TIMEOUT_MS = 70000;

export const COPY_TEXTS = {
  vaultLocked: "Unlock the vault before copying over SSH.",
  hostUnavailable: "Saved SSH host is unavailable.",
  cyclicJump: "Cyclic SSH jump host configuration.",
  sshSecret: "Copy requires a saved SSH password or key/agent authentication.",
  lockedDuring: "Vault was locked during SSH credential resolution.",
  dbPassword: "Saved database password is unavailable.",
  closed: "Copy worker is closed.",
  sequential: "Copy worker requests must be sequential.",
  tooLarge: "Copy request exceeds 8 MiB; reduce batchRows.",
  timedOut: "Copy request timed out; outcome may be unknown if COMMIT was sent.",
  stdin: "Copy stdin transport failed.",
  responseTooLarge: "Copy response exceeds 8 MiB.",
  invalidResponse: "Invalid copy worker response.",
  workerFailed: "Copy worker failed.",
  exited: "Copy worker exited before acknowledgement. Check Python 3 and the required database driver installation.",
  transport: "Copy worker transport failed.",
} as const;

export interface CopySession {
  request(message: Record<string, unknown>): Promise<unknown>;
  // Resolves true when the worker acknowledged `close`, or had already
  // rolled back and ended after an error answer.
  close(): Promise<boolean>;
}

export interface CopySessionDeps {
  run?(location: Location, argv: string[], options: { cwd: string; stdinOpen: boolean; interactive: boolean }, host?: HostRecord | null): CommandHandle;
  secrets?: SecretStore;
  vaultStatus?(): Promise<VaultStatus>;
  // The saved hosts: the vault's while it is enabled, else the hosts document.
  loadHosts?(vaultEnabled: boolean): Promise<HostRecord[]>;
  requestTimeoutMs?: number;
}

// A UTF-16 unit is one to three bytes of UTF-8 (a pair of them four): only
// a line between those bounds is encoded to be measured.
function overMaxBytes(text: string): boolean {
  if (text.length > COPY_MAX_BYTES) return true;
  if (text.length * 3 <= COPY_MAX_BYTES) return false;
  return new TextEncoder().encode(text).length > COPY_MAX_BYTES;
}

// The host of the location with its secret and its jump chain filled in,
// without any prompt: a copy runs unattended.
export async function resolveCopySshProfile(hostId: string, deps: CopySessionDeps = {}): Promise<HostRecord> {
  const status = deps.vaultStatus ?? (() => backend.vaultStatus());
  const secrets = deps.secrets ?? platformSecrets;
  const loadHosts = deps.loadHosts ?? ((vault: boolean) => (vault ? backend.vaultLoadHosts() : backend.loadHosts()));
  const before = await status();
  if (before.enabled && !before.unlocked) throw new Error(COPY_TEXTS.vaultLocked);
  const hosts = await loadHosts(before.enabled);
  const seen = new Set<string>();
  const resolve = async (id: string | undefined, embedded: HostRecord | null): Promise<HostRecord> => {
    const saved = id === undefined ? embedded : hosts.find((h) => h.id === id);
    if (!saved || (saved.protocol !== undefined && saved.protocol !== "ssh")) throw new Error(COPY_TEXTS.hostUnavailable);
    const key = saved.id ?? `@${saved.username}@${saved.host}:${saved.port}`;
    if (seen.has(key)) throw new Error(COPY_TEXTS.cyclicJump);
    seen.add(key);
    const out: HostRecord = { ...saved, password: null, passphrase: null };
    if (saved.auth !== "agent") {
      const secret = saved.id === undefined ? null : await secrets.get(saved.id);
      if (saved.auth === "password") {
        if (secret === null || secret === "") throw new Error(COPY_TEXTS.sshSecret);
        out.password = secret;
      } else if (secret) out.passphrase = secret;
    }
    out.jump = saved.jump ? await resolve(typeof saved.jump.id === "string" ? saved.jump.id : undefined, saved.jump) : null;
    return out;
  };
  const host = await resolve(hostId, null);
  const after = await status();
  if (after.enabled && !after.unlocked) throw new Error(COPY_TEXTS.lockedDuring);
  return host;
}

class Session implements CopySession {
  private failure: Error | null = null;
  private workerError = false;
  private closed = false;
  private pending: { resolve(v: unknown): void; reject(e: Error): void; timer: ReturnType<typeof setTimeout> } | null = null;
  private pieces: string[] = [];
  private pendingChars = 0;

  constructor(
    private readonly handle: CommandHandle,
    private readonly timeoutMs: number,
  ) {
    handle.onStdoutText((text) => this.onText(text));
    handle.onStderrText(() => {});
    handle.onExit.then(
      () => this.fail(new Error(COPY_TEXTS.exited), true),
      () => this.fail(new Error(COPY_TEXTS.transport), true),
    );
  }

  private fail(error: Error, ended = false): void {
    if (this.pending) {
      const p = this.pending;
      this.pending = null;
      clearTimeout(p.timer);
      p.reject(this.failure ?? error);
    }
    if (ended && !this.failure && !this.closed) this.failure = error;
    if (ended) return;
    if (!this.failure) this.failure = error;
    this.handle.cancel();
  }

  // An answer line of 8 MiB comes in many pieces: they are kept as a list
  // and only the new piece is searched for the line end.
  private onText(text: string): void {
    if (this.failure || this.closed) return;
    let rest = text;
    for (;;) {
      const at = rest.indexOf("\n");
      if (at < 0) break;
      this.pieces.push(rest.slice(0, at));
      const line = this.pieces.join("");
      this.pieces = [];
      this.pendingChars = 0;
      rest = rest.slice(at + 1);
      this.onLine(line);
      if (this.failure || this.closed) return;
    }
    if (rest) {
      this.pieces.push(rest);
      this.pendingChars += rest.length;
    }
    if (this.pendingChars > COPY_MAX_BYTES) this.fail(new Error(COPY_TEXTS.responseTooLarge));
  }

  private onLine(line: string): void {
    let message: unknown;
    try {
      message = JSON.parse(line);
    } catch {
      this.fail(new Error(COPY_TEXTS.invalidResponse));
      return;
    }
    const p = this.pending;
    const ok = (message as { ok?: unknown } | null)?.ok;
    if (!p || typeof message !== "object" || message === null || typeof ok !== "boolean") {
      this.fail(new Error(COPY_TEXTS.invalidResponse));
      return;
    }
    this.pending = null;
    clearTimeout(p.timer);
    if (ok) {
      p.resolve((message as { value?: unknown }).value ?? null);
      return;
    }
    const text = (message as { error?: unknown }).error;
    const error = new Error(typeof text === "string" ? text : COPY_TEXTS.workerFailed);
    this.failure = error;
    this.workerError = true;
    p.reject(error);
    this.handle.cancel();
  }

  request(message: Record<string, unknown>): Promise<unknown> {
    if (this.failure) return Promise.reject(this.failure);
    if (this.closed) return Promise.reject(new Error(COPY_TEXTS.closed));
    if (this.pending) return Promise.reject(new Error(COPY_TEXTS.sequential));
    const line = JSON.stringify(message) + "\n";
    if (overMaxBytes(line)) return Promise.reject(new Error(COPY_TEXTS.tooLarge));
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => this.fail(new Error(COPY_TEXTS.timedOut)), this.timeoutMs);
      this.pending = { resolve, reject, timer };
      this.handle.write(line).catch(() => this.fail(new Error(COPY_TEXTS.stdin)));
    });
  }

  async close(): Promise<boolean> {
    // A worker that answered with an error has rolled back and ends on its
    // own: its cleanup is known.
    let acknowledged = this.workerError;
    if (!this.failure && !this.closed) {
      try {
        await this.request({ op: "close" });
        acknowledged = true;
      } catch {
        // The run ends next either way.
      }
    }
    this.closed = true;
    this.handle.cancel();
    return acknowledged;
  }
}

// A session on the connection, once the worker has acknowledged `open`.
export async function openCopySession(
  connection: DbConnection,
  readOnly: boolean,
  writableTarget: boolean,
  crossEngine = false,
  deps: CopySessionDeps = {},
): Promise<CopySession> {
  const host = connection.location.kind === "ssh" ? await resolveCopySshProfile(connection.location.hostId, deps) : null;
  let password: string | null = null;
  if (connection.hasStoredPassword) {
    const secrets = deps.secrets ?? platformSecrets;
    password = await secrets.get(dbSecretId(connection.id)).catch(() => null);
    if (password === null) throw new Error(COPY_TEXTS.dbPassword);
  }
  const run = deps.run ?? runCommand;
  // Unattended: the SSH profile is already resolved, so nothing may prompt.
  const handle = run(connection.location, ["python3", "-u", "-c", COPY_DRIVER_SCRIPT], { cwd: "/", stdinOpen: true, interactive: false }, host);
  const session = new Session(handle, deps.requestTimeoutMs ?? COPY_REQUEST_TIMEOUT_MS);
  try {
    await session.request({ op: "open", connection, readOnly, writableTarget, crossEngine, password });
  } catch (e) {
    await session.close();
    throw e;
  }
  return session;
}
