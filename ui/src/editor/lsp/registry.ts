// The running language servers: one per server kind, location and project
// root, started on the project's location through command execution, only
// for a trusted project while the setting is on. Each open file is one
// protocol document with a version counter and debounced whole-text
// changes. Every wait re-checks the guard, so a change of project, trust,
// host, setting or vault lock during start-up leaves nothing behind.
import type { HostRecord, Location } from "../../bridge/backend";
import { runCommand, type CommandHandle } from "../../bridge/exec";
import { projectTargetKey, type Project } from "../../projects/model";
import { LspClient, type LspPosition } from "./client";
import {
  connectionIdentity, fileUriToPath, hostMatchesLocation, isWithinRoot, languageServerFor, normalizeEditorPath, pathToFileUri,
} from "./addressing";

export const CHANGE_DEBOUNCE_MS = 300;
export const INITIALIZE_TIMEOUT_MS = 8000;

export type RunCommand = (location: Location, argv: string[], options: { cwd: string; env: Record<string, string>; stdinOpen: true; interactive?: boolean }, host?: HostRecord | null) => CommandHandle;

export interface RegistryDeps {
  resolveLocationHost(location: Location): Promise<HostRecord | null>;
  getProject(id: string): Project | null;
  sshBlocked(): boolean;
  lspEnabled(): boolean;
  run?: RunCommand;
  initializeTimeoutMs?: number;
  requestTimeoutMs?: number;
}

export interface DefinitionTarget {
  uri: string;
  position: LspPosition;
}

export interface LspDocumentHandle {
  readonly uri: string;
  didChange(text: () => string): void;
  didSave(text: string): void;
  hover(position: LspPosition): Promise<unknown>;
  definition(position: LspPosition): Promise<DefinitionTarget[]>;
  readonly canComplete: boolean;
  readonly canResolveCompletion: boolean;
  readonly triggerCharacters: readonly string[];
  completion(position: LspPosition, context?: unknown): { promise: Promise<unknown>; cancel(): void };
  resolveCompletion(item: unknown): Promise<unknown>;
  readonly canRename: boolean;
  readonly canPrepareRename: boolean;
  prepareRename(position: LspPosition): Promise<unknown>;
  rename(position: LspPosition, newName: string): Promise<unknown>;
  close(): void;
}

export type DiagnosticsListener = (diagnostics: unknown[]) => void;

interface DocRecord {
  uri: string;
  version: number;
  listeners: Set<DiagnosticsListener>;
  closers: Set<() => void>;
}

interface ServerRecord {
  key: string;
  locKey: string;
  root: string;
  client: LspClient | null;
  ready: Promise<boolean>;
  docs: Map<string, DocRecord>;
  identity: string;
  openedProfile: HostRecord | null;
  initializing: boolean;
  failed: boolean;
  stopped: boolean;
}

export interface OpenRequest {
  project: Project;
  path: string;
  languageId: string;
  text: string;
  onDiagnostics: DiagnosticsListener;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

export const locationKey = (l: Location): string => (l.kind === "ssh" ? `ssh:${l.hostId}` : "local");

// Where a definition points: the first target form that fits each entry.
export function definitionTargets(result: unknown): DefinitionTarget[] {
  if (result === null || result === undefined) return [];
  const list = Array.isArray(result) ? result : [result];
  const out: DefinitionTarget[] = [];
  const startOf = (r: unknown): LspPosition | null =>
    isObject(r) && isObject(r.start) && typeof r.start.line === "number" && typeof r.start.character === "number"
      ? { line: r.start.line, character: r.start.character }
      : null;
  for (const e of list) {
    if (!isObject(e)) continue;
    if (typeof e.targetUri === "string") {
      const p = startOf(e.targetSelectionRange) ?? startOf(e.targetRange);
      if (p) out.push({ uri: e.targetUri, position: p });
    } else if (typeof e.uri === "string") {
      const p = startOf(e.range);
      if (p) out.push({ uri: e.uri, position: p });
    }
  }
  return out;
}

const deepCopy = <T>(v: T): T => JSON.parse(JSON.stringify(v)) as T;

export class LanguageServerRegistry {
  private readonly servers = new Map<string, ServerRecord>();
  private revision = 0;
  private readonly run: RunCommand;

  constructor(private readonly deps: RegistryDeps) {
    this.run = deps.run ?? ((location, argv, options, host) => runCommand(location, argv, options, host));
  }

  // For tests and the panel's status: the keys of the running servers.
  get keys(): string[] {
    return [...this.servers.keys()];
  }

  async openDocument(req: OpenRequest): Promise<LspDocumentHandle | null> {
    try {
      return await this.open(req);
    } catch {
      return null;
    }
  }

  private async open(req: OpenRequest): Promise<LspDocumentHandle | null> {
    const { project, path } = req;
    const spec = languageServerFor(path, project.root);
    if (!spec || !isWithinRoot(project.root, normalizeEditorPath(path))) return null;
    const targetKey = projectTargetKey(project);
    const revision = this.revision;
    const location = project.location;
    const guard = (): boolean => {
      if (this.revision !== revision || !this.deps.lspEnabled()) return false;
      const now = this.deps.getProject(project.id);
      if (!now || now.trust !== "trusted" || projectTargetKey(now) !== targetKey) return false;
      return location.kind !== "ssh" || !this.deps.sshBlocked();
    };
    if (!guard()) return null;
    let profile: HostRecord | null = null;
    let identity = "";
    if (location.kind === "ssh") {
      const host = await this.deps.resolveLocationHost(location);
      if (!guard() || !host || !hostMatchesLocation(host, host, location)) return null;
      profile = deepCopy(host);
      identity = connectionIdentity(host);
    }
    const locKey = locationKey(location);
    const key = `${spec.id}|${locKey}|${project.root}`;
    let server = this.servers.get(key);
    if (server && location.kind === "ssh" && !hostMatchesLocation(profile, server.openedProfile, location)) {
      this.disposeServer(key);
      server = undefined;
    }
    if (server?.failed) return null;
    if (!server) server = this.createServer(key, locKey, spec.candidates, project, profile, identity, guard);
    if (!server.openedProfile && profile) server.openedProfile = profile;
    const ok = await server.ready;
    if (!ok || !server.client || !guard() || this.servers.get(key) !== server) return null;
    return this.attachDocument(server, server.client, req);
  }

  private attachDocument(server: ServerRecord, client: LspClient, req: OpenRequest): LspDocumentHandle {
    const uri = pathToFileUri(req.path);
    let doc = server.docs.get(uri);
    if (!doc) {
      doc = { uri, version: 1, listeners: new Set(), closers: new Set() };
      server.docs.set(uri, doc);
      client.didOpen(uri, req.languageId, 1, req.text);
    }
    const record = doc;
    const listener: DiagnosticsListener = (d) => req.onDiagnostics(d);
    record.listeners.add(listener);
    let getter: (() => string) | null = null;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let closed = false;
    const send = () => {
      if (timer) clearTimeout(timer);
      timer = null;
      const g = getter;
      getter = null;
      if (!g || closed) return;
      record.version++;
      client.didChange(uri, record.version, g());
    };
    const flushed = <T>(fn: () => T): T => {
      send();
      return fn();
    };
    const closer = () => {
      if (closed) return;
      closed = true;
      if (timer) clearTimeout(timer);
      timer = null;
      getter = null;
      record.closers.delete(closer);
      record.listeners.delete(listener);
      if (record.listeners.size === 0 && server.docs.get(uri) === record) {
        server.docs.delete(uri);
        client.didClose(uri);
      }
    };
    record.closers.add(closer);
    return {
      uri,
      didChange: (text) => {
        if (closed) return;
        getter = text;
        if (timer) clearTimeout(timer);
        timer = setTimeout(send, CHANGE_DEBOUNCE_MS);
      },
      didSave: (text) => flushed(() => !closed && client.didSave(uri, text)),
      hover: (position) => flushed(() => client.hover(uri, position)),
      definition: (position) => flushed(() => client.definition(uri, position).then(definitionTargets)),
      get canComplete() {
        return client.completionProvider;
      },
      get canResolveCompletion() {
        return client.completionResolveProvider;
      },
      get triggerCharacters() {
        return client.completionTriggerCharacters;
      },
      completion: (position, context) => flushed(() => client.completion(uri, position, context)),
      resolveCompletion: (item) => client.completionResolve(item),
      get canRename() {
        return client.renameProvider;
      },
      get canPrepareRename() {
        return client.renamePrepareProvider;
      },
      prepareRename: (position) => flushed(() => client.prepareRename(uri, position)),
      rename: (position, newName) => flushed(() => client.rename(uri, position, newName)),
      close: closer,
    };
  }

  private createServer(
    key: string, locKey: string, candidates: string[][], project: Project, profile: HostRecord | null, identity: string, guard: () => boolean,
  ): ServerRecord {
    const record: ServerRecord = {
      key, locKey, root: project.root, client: null, ready: Promise.resolve(false), docs: new Map(), identity,
      openedProfile: profile, initializing: true, failed: false, stopped: false,
    };
    this.servers.set(key, record);
    const location: Location = deepCopy(project.location);
    const env = { ...(project.env ?? {}) };
    const rootUri = pathToFileUri(project.root);
    record.ready = (async () => {
      for (const argv of candidates) {
        if (record.stopped || !guard()) break;
        let client: LspClient | null = null;
        client = new LspClient({
          spawn: () => this.run(location, argv, { cwd: project.root, env: { ...env }, stdinOpen: true, interactive: false }, profile ? deepCopy(profile) : null),
          onDiagnostics: (uri, diagnostics) => this.route(key, uri, diagnostics),
          onExit: () => this.serverExited(record, client),
          requestTimeoutMs: this.deps.requestTimeoutMs,
        });
        record.client = client;
        try {
          let timer: ReturnType<typeof setTimeout> | undefined;
          const timeout = new Promise<never>((_, reject) => {
            timer = setTimeout(() => reject(new Error("LSP initialize timed out.")), this.deps.initializeTimeoutMs ?? INITIALIZE_TIMEOUT_MS);
          });
          const encoding = await Promise.race([client.initialize(rootUri), timeout]).finally(() => clearTimeout(timer));
          if (encoding !== "utf-16") throw new Error(`Unsupported position encoding ${encoding}.`);
          if (record.stopped || !guard()) {
            record.client = null;
            void client.dispose();
            break;
          }
          record.initializing = false;
          return true;
        } catch {
          record.client = null;
          void client.dispose();
        }
      }
      record.initializing = false;
      record.failed = true;
      return false;
    })();
    return record;
  }

  private route(key: string, uri: string, diagnostics: unknown[]): void {
    const doc = this.servers.get(key)?.docs.get(uri);
    if (!doc) return;
    for (const l of [...doc.listeners]) l(diagnostics);
  }

  private serverExited(record: ServerRecord, client: LspClient | null): void {
    if (record.initializing || record.client !== client) return;
    this.closeDocuments(record, true);
    if (this.servers.get(record.key) === record) this.servers.delete(record.key);
    record.client = null;
  }

  private closeDocuments(record: ServerRecord, clearDiagnostics: boolean): void {
    for (const doc of [...record.docs.values()]) {
      if (clearDiagnostics) for (const l of [...doc.listeners]) l([]);
      for (const c of [...doc.closers]) c();
    }
    record.docs.clear();
  }

  private disposeServer(key: string): void {
    const record = this.servers.get(key);
    if (!record) return;
    this.servers.delete(key);
    record.stopped = true;
    this.closeDocuments(record, false);
    const client = record.client;
    record.client = null;
    if (client) void client.dispose();
  }

  disposeForProject(project: Project): void {
    this.revision++;
    const locKey = locationKey(project.location);
    for (const r of [...this.servers.values()]) if (r.locKey === locKey && r.root === project.root) this.disposeServer(r.key);
  }

  disposeAll(): void {
    this.revision++;
    for (const key of [...this.servers.keys()]) this.disposeServer(key);
  }
}

// A definition target's file inside the project, or null.
export function targetPathWithin(root: string, uri: string): string | null {
  const p = fileUriToPath(uri);
  if (p === null) return null;
  const n = normalizeEditorPath(p);
  return isWithinRoot(root, n) ? n : null;
}
