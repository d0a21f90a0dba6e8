// Tools reach a saved SSH host through its id: one running resolution per
// host id is shared by every caller (so one password prompt, not one per
// tool), and when a host resolves to a different connection than last time
// the file layer's cached connection for it is dropped.
import type { HostRecord, Location } from "../bridge/backend";

export interface LocationHostDeps {
  savedHosts(): readonly HostRecord[];
  vaultLocked(): boolean;
  // The host with its secrets filled in, or null (cancelled, refused, changed).
  resolve(host: HostRecord): Promise<HostRecord | null>;
  dropConnection(hostId: string): void;
}

const orEmpty = (v: unknown) => (typeof v === "string" ? v : "");

// Two resolved hosts with equal identities reach the same server the same way.
export function profileIdentity(h: HostRecord | null | undefined): unknown {
  if (!h) return null;
  return [
    h.host,
    h.port,
    h.username,
    h.auth,
    orEmpty(h.password),
    orEmpty(h.passphrase),
    orEmpty(h.key_path),
    orEmpty(h.certificate_path),
    typeof h.strict === "boolean" ? h.strict : null,
    profileIdentity(h.jump),
  ];
}

export function createLocationHosts(deps: LocationHostDeps) {
  const running = new Map<string, Promise<HostRecord | null>>();
  const last = new Map<string, HostRecord>();

  function resolveLocationHost(location: Location): Promise<HostRecord | null> {
    if (location.kind !== "ssh" || deps.vaultLocked()) return Promise.resolve(null);
    const { hostId } = location;
    const saved = deps.savedHosts().find((h) => h.id === hostId);
    if (!saved) return Promise.resolve(null);
    const shared = running.get(hostId);
    if (shared) return shared;
    const run = (async () => {
      try {
        const resolved = await deps.resolve(saved);
        if (!resolved) return null;
        const before = last.get(hostId);
        if (before && JSON.stringify(profileIdentity(before)) !== JSON.stringify(profileIdentity(resolved))) deps.dropConnection(hostId);
        last.set(hostId, resolved);
        return resolved;
      } finally {
        running.delete(hostId);
      }
    })();
    running.set(hostId, run);
    return run;
  }

  // What the file layer connects with: the last resolved host, else the saved one.
  const connectionHost = (hostId: string) => last.get(hostId) ?? deps.savedHosts().find((h) => h.id === hostId) ?? null;

  return { resolveLocationHost, connectionHost };
}
