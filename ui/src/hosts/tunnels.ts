// The rows of the tunnels view: what the core lists at open, what a start
// adds, and how a status event changes a row.
export type TunnelKind = "local" | "remote" | "dynamic";

export interface TunnelRow {
  id: number;
  kind: TunnelKind;
  summary: string;
  state: string;
  message?: string;
}

export interface ForwardStatus {
  id: number;
  state: string;
  message?: string | null;
}

const KINDS: readonly TunnelKind[] = ["local", "remote", "dynamic"];

// The running forwards as the core describes them; anything malformed is
// left out rather than shown half-read. Every listed forward is running, so
// it shows as listening whatever its last event said.
export function rowsFromList(value: unknown): TunnelRow[] {
  if (!Array.isArray(value)) return [];
  const rows: TunnelRow[] = [];
  for (const item of value) {
    if (typeof item !== "object" || item === null) continue;
    const { id, kind, descr } = item as Record<string, unknown>;
    if (typeof id !== "number" || typeof descr !== "string") continue;
    const k = KINDS.includes(kind as TunnelKind) ? (kind as TunnelKind) : "local";
    rows.push({ id, kind: k, summary: descr, state: "listening" });
  }
  return rows;
}

export function tunnelSummary(kind: TunnelKind, localPort: string, host: string, remotePort: string): string {
  if (kind === "dynamic") return `SOCKS proxy on localhost:${localPort}`;
  if (kind === "local") return `localhost:${localPort} → ${host}:${remotePort}`;
  return `remote:${remotePort} → ${host}:${localPort}`;
}

export function withStatus(row: TunnelRow, status: ForwardStatus): TunnelRow {
  const next: TunnelRow = { ...row, state: status.state };
  if (typeof status.message === "string" && status.message !== "") next.message = status.message;
  else delete next.message;
  return next;
}

export function applyStatus(rows: readonly TunnelRow[], status: ForwardStatus): TunnelRow[] {
  if (!rows.some((r) => r.id === status.id)) return rows as TunnelRow[];
  return rows.map((r) => (r.id === status.id ? withStatus(r, status) : r));
}
