// What the host-key dialog shows for one request.
import type { HostKeyRequest } from "../bridge/backend";

export function hostKeyEndpoint(host: string, port: number): string {
  const bare = host.startsWith("[") && host.endsWith("]") ? host.slice(1, -1) : host;
  return bare.includes(":") ? `[${bare}]:${port}` : `${bare}:${port}`;
}

export interface HostKeyView {
  endpoint: string;
  title: string;
  acceptLabel: string;
  acceptAria: string;
  warning: boolean;
}

export function hostKeyView(r: HostKeyRequest): HostKeyView {
  return {
    endpoint: hostKeyEndpoint(r.host, r.port),
    title: r.changed ? "Remote host key changed" : r.unverifiable ? "Host key cannot be verified" : "Verify host key",
    acceptLabel: r.unverifiable ? "Connect once" : "Trust & connect",
    acceptAria: r.unverifiable ? "Accept host key for this connection only" : "Trust host key and connect",
    warning: r.changed || r.unverifiable || Boolean(r.knownKeyNote),
  };
}
