// Reading and writing the text of one file of either pane for the preview and
// the quick editor. A save never writes over a copy that changed since it was
// opened unless the caller says to overwrite: the host's copy is guarded by
// the remote editor's snapshot, a local one by its size and time.
import { backend } from "../../bridge/backend";
import { errorText } from "../../sync/folderSync";
import type { FileSide } from "./types";

export { errorText };

export const PREVIEW_LIMIT = 65_536; // bytes
export const QUICK_EDITOR_LIMIT = 1_000_000; // bytes

export const TRUNCATED_TEXT =
  `This file is larger than ${Math.round(QUICK_EDITOR_LIMIT / 1000)} KB and was truncated for preview. ` +
  "Editing is disabled to avoid data loss — open it in a full editor instead.";
export const LOCAL_CONFLICT_TEXT = "The file changed on disk since it was opened. Reload or explicitly overwrite.";

const REMOTE_CONFLICT_PREFIX = "REMOTE_EDITOR_CONFLICT:";
// The remote editor refuses files above its own limit; those open cut and read-only.
const REMOTE_TOO_LARGE = /exceeds the .* editor limit/;

const utf8 = new TextEncoder();
export const utf8Length = (text: string): number => utf8.encode(text).length;

interface Stat {
  isDir: boolean;
  size: number;
  mtimeMs: number;
}
interface RemoteSnapshot {
  size: number | null;
  mtime: number | null;
  hash: string | null;
}
// What tells a later save that the file changed meanwhile.
export type FileStamp = { side: "local"; size: number; mtimeMs: number } | { side: "remote"; snapshot: RemoteSnapshot };

// A save refused because the file is no longer what was opened.
export class EditConflict extends Error {}

export function readPreview(side: FileSide, connectionId: number | null, path: string): Promise<string> {
  if (side === "local") return backend.localReadText(path, PREVIEW_LIMIT);
  if (connectionId === null) return Promise.reject(new Error("Remote connection is closed."));
  return backend.sftpReadText(connectionId, path, PREVIEW_LIMIT);
}

export interface OpenedText {
  text: string;
  // The text may have stopped at the limit: it is shown but never saved.
  readOnly: boolean;
  stamp: FileStamp | null;
}

const cut = (text: string, stamp: FileStamp | null, known = false): OpenedText => {
  const readOnly = known || utf8Length(text) >= QUICK_EDITOR_LIMIT;
  return { text, readOnly, stamp: readOnly ? null : stamp };
};

export async function openForEdit(side: FileSide, connectionId: number | null, path: string): Promise<OpenedText> {
  if (side === "local") {
    // Taken before the read: a change in between reads as a conflict later, never as no change.
    const stat = (await backend.localStat(path)) as Stat;
    const text = await backend.localReadText(path, QUICK_EDITOR_LIMIT);
    return cut(text, { side, size: stat.size, mtimeMs: stat.mtimeMs });
  }
  if (connectionId === null) throw new Error("no SFTP connection");
  const stat = (await backend.sftpStat(connectionId, path)) as Stat;
  const readCut = async () => cut(await backend.sftpReadText(connectionId, path, QUICK_EDITOR_LIMIT), null, true);
  if (stat.size >= QUICK_EDITOR_LIMIT) return readCut();
  try {
    const file = (await backend.sftpEditorRead(connectionId, path)) as { contents: string; snapshot: RemoteSnapshot };
    return cut(file.contents, { side, snapshot: file.snapshot });
  } catch (e) {
    // Grown past the remote editor's limit since the stat.
    if (REMOTE_TOO_LARGE.test(errorText(e))) return readCut();
    throw e;
  }
}

const sameStat = (a: Stat | null, size: number, mtimeMs: number) => a !== null && a.size === size && a.mtimeMs === mtimeMs;

// Writes the whole text; resolves the stamp of what is now there.
export async function saveEdit(
  side: FileSide,
  connectionId: number | null,
  path: string,
  text: string,
  stamp: FileStamp | null,
  overwrite: boolean,
): Promise<FileStamp | null> {
  if (side === "local") {
    if (!overwrite && stamp?.side === "local") {
      const now = (await backend.localStat(path).catch(() => null)) as Stat | null;
      if (!sameStat(now, stamp.size, stamp.mtimeMs)) throw new EditConflict(LOCAL_CONFLICT_TEXT);
    }
    await backend.localWriteText(path, text);
    const after = (await backend.localStat(path)) as Stat;
    return { side, size: after.size, mtimeMs: after.mtimeMs };
  }
  if (connectionId === null) throw new Error("no SFTP connection");
  const expected = stamp?.side === "remote" ? stamp.snapshot : { size: null, mtime: null, hash: null };
  try {
    const saved = (await backend.sftpEditorSave(connectionId, path, text, expected, overwrite)) as { snapshot: RemoteSnapshot };
    return { side, snapshot: saved.snapshot };
  } catch (e) {
    const why = errorText(e);
    if (why.startsWith(REMOTE_CONFLICT_PREFIX)) throw new EditConflict(why.slice(REMOTE_CONFLICT_PREFIX.length).trim());
    throw e;
  }
}

// Gives an entry of either pane the chosen nine permission bits.
export function applyPermissions(side: FileSide, connectionId: number | null, path: string, mode: number): Promise<void> {
  if (side === "local") return backend.localChmod(path, mode);
  if (connectionId === null) return Promise.reject(new Error("no SFTP connection"));
  return backend.sftpChmod(connectionId, path, mode);
}
