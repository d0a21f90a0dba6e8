// What the folder sync dialog shows of a plan and its rows, without DOM: the
// summary lines, the row pages, the remote folder steps and the host choice.
import type { HostRecord } from "../bridge/backend";
import type { SyncRow, SyncSummary } from "./folderSync";

export const SYNC_ROWS_PER_PAGE = 100;

const n = (v: number) => v.toLocaleString("en-US");

export function planSummaryText(s: SyncSummary): string {
  return `${s.upload} uploads · ${s.download} downloads · ${s.delete} deletes · ${s.conflict} conflicts · ${n(s.bytes)} bytes planned`;
}

export function rowsSummaryText(rows: readonly SyncRow[]): string {
  const c = { pending: 0, transferring: 0, done: 0, skipped: 0, conflict: 0, failed: 0, cancelled: 0 };
  let bytes = 0;
  for (const r of rows) {
    c[r.status]++;
    if (r.status === "done" && r.action !== "delete" && r.source) bytes += r.source.size;
  }
  return (
    `${c.done} completed · ${c.pending + c.transferring} remaining · ${c.skipped} skipped · ` +
    `${c.conflict} conflicts · ${c.failed} failed · ${c.cancelled} cancelled · ${n(bytes)} bytes transferred`
  );
}

export function pageCount(rows: number): number {
  return Math.max(1, Math.ceil(rows / SYNC_ROWS_PER_PAGE));
}

export function pageRows<T>(rows: readonly T[], page: number): readonly T[] {
  return rows.slice(page * SYNC_ROWS_PER_PAGE, (page + 1) * SYNC_ROWS_PER_PAGE);
}

// The folder above a remote path: the text before the last "/" once trailing
// slashes are gone, or "/".
export function remoteParentFolder(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  const cut = trimmed.lastIndexOf("/");
  return cut <= 0 ? "/" : trimmed.slice(0, cut);
}

export function remoteChildFolder(path: string, name: string): string {
  return `${path.replace(/\/+$/, "")}/${name}`;
}

// Only SSH hosts can sync: those without a protocol or with "ssh".
export function sshHosts(hosts: readonly HostRecord[]): HostRecord[] {
  return hosts.filter((h) => typeof h.id === "string" && h.id !== "" && (h.protocol === undefined || h.protocol === "ssh"));
}
