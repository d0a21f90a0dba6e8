// The audit log's rows as the view shows them: the core stamps each entry
// with `ts` (Unix seconds); the rest is what the page appended.

export type AuditEntry = Record<string, unknown>;

export const AUDIT_READ_LIMIT = 500;

// The entries of an `audit_read` answer: anything but a list is none, and
// only objects are entries.
export function auditEntries(answer: unknown): AuditEntry[] {
  if (!Array.isArray(answer)) return [];
  return answer.filter((e): e is AuditEntry => !!e && typeof e === "object" && !Array.isArray(e));
}

const shown = (v: unknown) => (typeof v === "string" ? v : typeof v === "object" ? JSON.stringify(v) : String(v));

// Every other field with a value, in the entry's order.
export function auditDetails(entry: AuditEntry): string {
  return Object.entries(entry)
    .filter(([k, v]) => k !== "ts" && k !== "type" && k !== "host" && v !== null && v !== undefined && v !== "")
    .map(([k, v]) => `${k}=${shown(v)}`)
    .join("  ");
}

export function auditTime(entry: AuditEntry): string {
  const ts = entry.ts;
  if (typeof ts !== "number" || !Number.isFinite(ts) || ts === 0) return "—";
  const d = new Date(ts * 1000);
  if (Number.isNaN(d.getTime())) return "—";
  return d.toLocaleString(undefined, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

export const auditText = (v: unknown): string => (typeof v === "string" && v ? v : "—");
