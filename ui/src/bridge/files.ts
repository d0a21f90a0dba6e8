// One set of file operations over local files and files on SSH hosts, chosen
// by a Location. Remote operations share one SFTP connection per host, opened
// on first use and opened again once when the core reports it lost. The page
// owns the read cap, the guard against overwriting a file changed since it
// was read, and the rules of remote names and paths.
import { backend, type HostRecord, type Location } from "./backend";

export const READ_CAP_BYTES = 4 * 1024 * 1024;
export const LOST_SESSION_TEXT = "no such sftp session";

export interface StatResult {
  isDir: boolean;
  size: number;
  mtimeMs: number;
  [key: string]: unknown;
}

export interface ReadResult {
  contents: string;
  truncated: boolean;
  size: number;
  mtimeMs: number;
}

// A read-back compares the written text with what the file holds now, both
// given as the same kind of token: the texts themselves, or (local files,
// whose bytes the core hashes where they lie) their SHA-256 digests, so that
// a save never carries the whole file back through the page.
export interface ReadBack {
  written: string;
  readBack: string;
  truncated: boolean;
  mtimeMs: number;
}

export interface WriteOptions {
  // The modification time (ms) at which the caller read the file; absent or
  // 0 writes without a guard.
  ifUnmodifiedSinceMs?: number;
  // The size the file had when it was read. SFTP reports whole seconds, so a
  // change within the second of the read shows only in the size.
  expectedSize?: number;
}

export class OverwriteConflictError extends Error {
  readonly currentMtimeMs: number;
  readonly expectedMtimeMs: number;
  constructor(currentMtimeMs: number, expectedMtimeMs: number) {
    super("File changed on disk since it was opened.");
    this.name = "OverwriteConflictError";
    this.currentMtimeMs = currentMtimeMs;
    this.expectedMtimeMs = expectedMtimeMs;
  }
}

// Lower-case hex SHA-256 of the UTF-8 bytes of `text`.
export async function sha256OfText(text: string): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text)));
  let hex = "";
  for (const b of digest) hex += b.toString(16).padStart(2, "0");
  return hex;
}

const positive = (n: unknown): n is number => typeof n === "number" && Number.isFinite(n) && n > 0;

// A time that differs from the one read counts as a change in either
// direction: a file put back from a backup keeps its older time, and must not
// be overwritten without asking.
export function isChangedMtime(current: unknown, expected: unknown): boolean {
  if (!positive(current) || !positive(expected)) return false;
  return current !== expected;
}

const ABSOLUTE_TEXT = "Remote path must be absolute.";
const NAME_TEXT = "Enter a single file or folder name, without path separators, '.' or '..'.";

function requireAbsolute(path: string): void {
  if (!path.startsWith("/")) throw new Error(ABSOLUTE_TEXT);
}

export function remoteJoin(directory: string, name: string): string {
  if (name === "" || name === "." || name === ".." || /[/\\\0]/.test(name)) throw new Error(NAME_TEXT);
  return directory.replace(/\/+$/, "") + "/" + name;
}

export function remoteParent(path: string): string | null {
  requireAbsolute(path);
  const trimmed = path.replace(/\/+$/, "");
  if (trimmed === "") return null;
  const slash = trimmed.lastIndexOf("/");
  return slash === 0 ? "/" : trimmed.slice(0, slash);
}

function isLostSession(e: unknown): boolean {
  const text = typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
  return text.includes(LOST_SESSION_TEXT);
}

export type ProfileResolver = (hostId: string) => HostRecord | null | undefined | Promise<HostRecord | null | undefined>;

export interface Files {
  list(location: Location, path: string): Promise<unknown>;
  stat(location: Location, path: string): Promise<StatResult>;
  read(location: Location, path: string, maxBytes: number): Promise<ReadResult>;
  write(location: Location, path: string, contents: string, options?: WriteOptions): Promise<void>;
  readBack(location: Location, path: string, written: string, maxBytes: number): Promise<ReadBack>;
  mkdir(location: Location, path: string): Promise<void>;
  rename(location: Location, from: string, to: string): Promise<void>;
  remove(location: Location, path: string, isDir: boolean): Promise<void>;
  chmod(location: Location, path: string, mode: number): Promise<void>;
  home(location: Location): Promise<string>;
  join(location: Location, directory: string, name: string): Promise<string>;
  parent(location: Location, path: string): Promise<string | null>;
  disconnect(hostId: string): void;
}

export function createFiles(resolveProfile: ProfileResolver): Files {
  const connections = new Map<string, Promise<number>>();

  function connect(hostId: string): Promise<number> {
    const cached = connections.get(hostId);
    if (cached) return cached;
    const pending = (async () => {
      const host = await resolveProfile(hostId);
      if (!host) throw new Error(`Unknown host: ${hostId}`);
      return backend.sftpConnect(host);
    })();
    connections.set(hostId, pending);
    pending.catch(() => {
      if (connections.get(hostId) === pending) connections.delete(hostId);
    });
    return pending;
  }

  async function remote<T>(hostId: string, op: (id: number) => Promise<T>): Promise<T> {
    const first = connect(hostId);
    try {
      return await op(await first);
    } catch (e) {
      if (!isLostSession(e)) throw e;
      if (connections.get(hostId) === first) connections.delete(hostId);
      return op(await connect(hostId));
    }
  }

  // Runs the local or the remote form of one operation.
  function on<T>(location: Location, local: () => Promise<T>, ssh: (id: number) => Promise<T>): Promise<T> {
    return location.kind === "ssh" ? remote(location.hostId, ssh) : local();
  }

  // Remote paths are checked before any command is sent.
  function checked(location: Location, ...paths: string[]): Promise<void> {
    try {
      if (location.kind === "ssh") for (const p of paths) requireAbsolute(p);
      return Promise.resolve();
    } catch (e) {
      return Promise.reject(e);
    }
  }

  const stat = async (location: Location, path: string): Promise<StatResult> => {
    await checked(location, path);
    return on(
      location,
      () => backend.localStat(path) as Promise<StatResult>,
      (id) => backend.sftpStat(id, path) as Promise<StatResult>,
    );
  };

  const statOrNull = (location: Location, path: string) => stat(location, path).catch(() => null);

  const read = async (location: Location, path: string, maxBytes: number): Promise<ReadResult> => {
    await checked(location, path);
    const limit = Math.min(maxBytes, READ_CAP_BYTES);
    const info = await statOrNull(location, path);
    const size = info?.size ?? 0;
    const mtimeMs = info?.mtimeMs ?? 0;
    const contents = await on(
      location,
      () => backend.localReadText(path, maxBytes),
      (id) => backend.sftpReadText(id, path, maxBytes),
    );
    return { contents, truncated: size > limit, size, mtimeMs };
  };

  return {
    async list(location, path) {
      await checked(location, path);
      return on(location, () => backend.listLocalDir(path), (id) => backend.sftpList(id, path));
    },
    stat,
    read,
    async write(location, path, contents, options = {}) {
      await checked(location, path);
      const expected = options.ifUnmodifiedSinceMs ?? 0;
      if (expected > 0) {
        const info = await statOrNull(location, path);
        const current = info?.mtimeMs ?? 0;
        if (!info || !positive(current)) throw new OverwriteConflictError(current, expected);
        if (isChangedMtime(current, expected)) throw new OverwriteConflictError(current, expected);
        if (options.expectedSize !== undefined && info.size !== options.expectedSize) {
          throw new OverwriteConflictError(current, expected);
        }
      }
      await on(
        location,
        () => backend.localWriteText(path, contents),
        (id) => backend.sftpWriteText(id, path, contents),
      );
    },
    async readBack(location, path, written, maxBytes) {
      await checked(location, path);
      if (location.kind === "ssh") {
        const back = await read(location, path, maxBytes);
        return { written, readBack: back.contents, truncated: back.truncated, mtimeMs: back.mtimeMs };
      }
      // The page hashes its text while the core reads and hashes the file.
      const [disk, own] = await Promise.all([
        backend.localFileDigest(path, Math.min(maxBytes, READ_CAP_BYTES)),
        sha256OfText(written),
      ]);
      return { written: own, readBack: disk.sha256, truncated: disk.truncated, mtimeMs: disk.mtimeMs };
    },
    async mkdir(location, path) {
      await checked(location, path);
      await on(location, () => backend.localMkdir(path), (id) => backend.sftpMkdir(id, path));
    },
    async rename(location, from, to) {
      await checked(location, from, to);
      await on(location, () => backend.localRename(from, to), (id) => backend.sftpRename(id, from, to));
    },
    async remove(location, path, isDir) {
      await checked(location, path);
      await on(location, () => backend.localDelete(path, isDir), (id) => backend.sftpRemove(id, path, isDir));
    },
    async chmod(location, path, mode) {
      await checked(location, path);
      await on(location, () => backend.localChmod(path, mode), (id) => backend.sftpChmod(id, path, mode));
    },
    home(location) {
      return on(location, () => backend.localHome(), (id) => backend.sftpHome(id));
    },
    async join(location, directory, name) {
      if (location.kind === "ssh") return remoteJoin(directory, name);
      return backend.localPathJoin(directory, name);
    },
    async parent(location, path) {
      if (location.kind === "ssh") return remoteParent(path);
      return backend.localPathParent(path);
    },
    disconnect(hostId) {
      const pending = connections.get(hostId);
      if (!pending) return;
      connections.delete(hostId);
      pending.then(
        (id) => backend.sftpDisconnect(id).catch(() => {}),
        () => {},
      );
    },
  };
}
