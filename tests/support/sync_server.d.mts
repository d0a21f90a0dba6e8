// Types of the test sync service (sync_server.mjs).
export interface SyncServerFaults {
  noEtag?: boolean;
  preconditionFailures?: number;
  oversize?: { bytes: number; chunked?: boolean };
  slowMs?: number;
  dropMidWrite?: number;
  status?: (method: string, doc: string) => number | undefined;
}
export interface SyncServerRequest {
  method: string;
  syncId: string;
  doc: string;
  ifMatch: string | null;
  ifNoneMatch: string | null;
  status: number;
}
export interface SyncServer {
  url: string;
  port: number;
  faults: SyncServerFaults;
  requests: SyncServerRequest[];
  blob(syncId: string, doc: string): string | undefined;
  tag(syncId: string, doc: string): string | undefined;
  docs: Map<string, { body: string; etag: string }>;
  close(): Promise<void>;
}
export function startSyncServer(options?: { host?: string }): Promise<SyncServer>;
