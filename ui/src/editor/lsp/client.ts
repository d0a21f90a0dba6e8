// One language server process spoken to over its standard streams: JSON-RPC
// requests with time-outs and cancellation, the few server requests it
// answers, the initialize handshake and the shutdown sequence. Writes go one
// after another through the exec handle, never overlapping.
import type { CommandHandle } from "../../bridge/exec";
import { encodeLspMessage, LspMessageDecoder } from "./framing";

export const REQUEST_TIMEOUT_MS = 20000;
export const SHUTDOWN_WAIT_MS = 1500;
export const EXIT_WAIT_MS = 150;
export const WRITE_RETRY_MS = 15;
export const WRITE_RETRIES = 40;

export const NOT_RUNNING_TEXT = "LSP client is not running.";
export const EXITED_TEXT = "Language server exited.";
export const DISPOSED_TEXT = "LSP client disposed.";

export interface LspPosition {
  line: number;
  character: number;
}

export interface LspClientDeps {
  spawn(): CommandHandle;
  onDiagnostics(uri: string, diagnostics: unknown[]): void;
  onExit(): void;
  // Overridable for tests; defaults to the real timers.
  requestTimeoutMs?: number;
}

interface Pending {
  resolve(value: unknown): void;
  reject(error: Error): void;
  timer: ReturnType<typeof setTimeout>;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export const CLIENT_CAPABILITIES = {
  general: { positionEncodings: ["utf-16"] },
  textDocument: {
    synchronization: { dynamicRegistration: false, didSave: true },
    publishDiagnostics: { relatedInformation: false },
    hover: { contentFormat: ["markdown", "plaintext"] },
    definition: { linkSupport: true },
    completion: {
      dynamicRegistration: false,
      contextSupport: true,
      completionItem: {
        snippetSupport: true,
        insertReplaceSupport: true,
        documentationFormat: ["markdown", "plaintext"],
        resolveSupport: { properties: ["documentation", "detail", "additionalTextEdits"] },
      },
    },
    rename: { dynamicRegistration: false, prepareSupport: true },
  },
  workspace: { configuration: true, workspaceFolders: true },
};

export class LspClient {
  positionEncoding = "utf-16";
  completionProvider = false;
  completionTriggerCharacters: string[] = [];
  completionResolveProvider = false;
  renameProvider = false;
  renamePrepareProvider = false;
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  private writeChain: Promise<void> = Promise.resolve();
  private disposed = false;
  private disposing = false;
  private exited = false;
  // A framing fault leaves the stream unreadable: later bytes are dropped.
  private broken = false;
  private readonly decoder = new LspMessageDecoder();
  private readonly handle: CommandHandle;
  // How long a request waits for its answer.
  requestTimeoutMs: number;

  constructor(private readonly deps: LspClientDeps) {
    this.requestTimeoutMs = deps.requestTimeoutMs ?? REQUEST_TIMEOUT_MS;
    this.handle = deps.spawn();
    this.handle.onStdout((bytes) => this.receive(bytes));
    this.handle.onExit.then(
      () => this.handleExit(),
      () => this.handleExit(),
    );
  }

  get running(): boolean {
    return !this.disposed && !this.exited;
  }

  private receive(bytes: Uint8Array): void {
    if (this.disposed || this.broken) return;
    let messages: unknown[];
    try {
      messages = this.decoder.push(bytes);
    } catch {
      this.broken = true;
      void this.dispose();
      return;
    }
    for (const m of messages) this.dispatch(m);
  }

  private dispatch(m: unknown): void {
    if (!isObject(m)) return;
    const hasId = m.id !== undefined && m.id !== null;
    if (typeof m.method === "string" && hasId) this.answerServerRequest(m.id, m.method, m.params);
    else if (typeof m.method === "string") this.notification(m.method, m.params);
    else if (hasId) this.response(m);
  }

  private response(m: Record<string, unknown>): void {
    const id = m.id as number;
    const entry = this.pending.get(id);
    if (!entry) return;
    this.pending.delete(id);
    clearTimeout(entry.timer);
    if (m.error !== undefined && m.error !== null) {
      const message = isObject(m.error) && typeof m.error.message === "string" && m.error.message ? m.error.message : "LSP request failed";
      entry.reject(new Error(message));
    } else entry.resolve(m.result);
  }

  private notification(method: string, params: unknown): void {
    if (method !== "textDocument/publishDiagnostics" || !isObject(params) || typeof params.uri !== "string") return;
    this.deps.onDiagnostics(params.uri, Array.isArray(params.diagnostics) ? params.diagnostics : []);
  }

  private answerServerRequest(id: unknown, method: string, params: unknown): void {
    let result: unknown = null;
    if (method === "workspace/configuration") {
      const items = isObject(params) ? params.items : undefined;
      result = Array.isArray(items) ? items.map(() => null) : null;
    }
    this.write({ jsonrpc: "2.0", id, result }).catch(() => void this.dispose());
  }

  private handleExit(): void {
    if (this.exited) return;
    this.exited = true;
    this.rejectAll(EXITED_TEXT);
    this.deps.onExit();
  }

  private rejectAll(message: string): void {
    const entries = [...this.pending.values()];
    this.pending.clear();
    for (const e of entries) {
      clearTimeout(e.timer);
      e.reject(new Error(message));
    }
  }

  // Written strictly in order; a busy standard input is tried again briefly.
  private write(message: unknown): Promise<void> {
    const frame = encodeLspMessage(message);
    const run = this.writeChain.then(async () => {
      if (this.disposed || this.exited) return;
      for (let attempt = 0; ; attempt++) {
        try {
          await this.handle.write(frame);
          return;
        } catch (e) {
          if (attempt >= WRITE_RETRIES || this.disposed || this.exited) throw e;
          await sleep(WRITE_RETRY_MS);
          if (this.disposed || this.exited) return;
        }
      }
    });
    this.writeChain = run.catch(() => {});
    return run;
  }

  requestC<T = unknown>(method: string, params: unknown): { promise: Promise<T>; cancel(): void } {
    if (this.disposed || this.exited) {
      return { promise: Promise.reject(new Error(NOT_RUNNING_TEXT)), cancel: () => {} };
    }
    const id = this.nextId++;
    let entry!: Pending;
    const promise = new Promise<T>((resolve, reject) => {
      entry = {
        resolve: resolve as (v: unknown) => void,
        reject,
        timer: setTimeout(() => {
          if (this.pending.get(id) !== entry) return;
          this.pending.delete(id);
          reject(new Error(`LSP request "${method}" timed out.`));
        }, this.requestTimeoutMs),
      };
    });
    this.pending.set(id, entry);
    this.write({ jsonrpc: "2.0", id, method, params }).catch((e) => {
      if (this.pending.get(id) !== entry) return;
      this.pending.delete(id);
      clearTimeout(entry.timer);
      entry.reject(e instanceof Error ? e : new Error(String(e)));
    });
    const cancel = () => {
      if (this.pending.get(id) !== entry) return;
      this.pending.delete(id);
      clearTimeout(entry.timer);
      entry.reject(new Error(`LSP request "${method}" cancelled.`));
      this.notify("$/cancelRequest", { id });
    };
    return { promise, cancel };
  }

  request<T = unknown>(method: string, params: unknown): Promise<T> {
    return this.requestC<T>(method, params).promise;
  }

  notify(method: string, params?: unknown): void {
    if (this.disposed || this.exited) return;
    this.write(params === undefined ? { jsonrpc: "2.0", method } : { jsonrpc: "2.0", method, params }).catch(() => void this.dispose());
  }

  async initialize(rootUri: string | null): Promise<string> {
    const result = await this.request("initialize", {
      processId: null,
      clientInfo: { name: "Pelko", version: "0.9" },
      rootUri,
      workspaceFolders: rootUri ? [{ uri: rootUri, name: "root" }] : null,
      capabilities: CLIENT_CAPABILITIES,
    });
    this.notify("initialized", {});
    const caps = isObject(result) && isObject(result.capabilities) ? result.capabilities : {};
    this.positionEncoding = typeof caps.positionEncoding === "string" ? caps.positionEncoding : "utf-16";
    const completion = caps.completionProvider;
    if (completion) {
      this.completionProvider = true;
      if (isObject(completion)) {
        const triggers = completion.triggerCharacters;
        this.completionTriggerCharacters = Array.isArray(triggers) ? triggers.filter((t): t is string => typeof t === "string") : [];
        this.completionResolveProvider = completion.resolveProvider === true;
      }
    }
    const rename = caps.renameProvider;
    if (rename) {
      this.renameProvider = true;
      this.renamePrepareProvider = isObject(rename) && rename.prepareProvider === true;
    }
    return this.positionEncoding;
  }

  didOpen(uri: string, languageId: string, version: number, text: string): void {
    this.notify("textDocument/didOpen", { textDocument: { uri, languageId, version, text } });
  }

  didChange(uri: string, version: number, text: string): void {
    this.notify("textDocument/didChange", { textDocument: { uri, version }, contentChanges: [{ text }] });
  }

  didSave(uri: string, text?: string): void {
    this.notify("textDocument/didSave", text === undefined ? { textDocument: { uri } } : { textDocument: { uri }, text });
  }

  didClose(uri: string): void {
    this.notify("textDocument/didClose", { textDocument: { uri } });
  }

  hover(uri: string, position: LspPosition): Promise<unknown> {
    return this.request("textDocument/hover", { textDocument: { uri }, position });
  }

  definition(uri: string, position: LspPosition): Promise<unknown> {
    return this.request("textDocument/definition", { textDocument: { uri }, position });
  }

  completion(uri: string, position: LspPosition, context?: unknown): { promise: Promise<unknown>; cancel(): void } {
    const params: Record<string, unknown> = { textDocument: { uri }, position };
    if (context !== undefined) params.context = context;
    return this.requestC("textDocument/completion", params);
  }

  completionResolve(item: unknown): Promise<unknown> {
    return this.request("completionItem/resolve", item);
  }

  prepareRename(uri: string, position: LspPosition): Promise<unknown> {
    return this.request("textDocument/prepareRename", { textDocument: { uri }, position });
  }

  rename(uri: string, position: LspPosition, newName: string): Promise<unknown> {
    return this.request("textDocument/rename", { textDocument: { uri }, position, newName });
  }

  async dispose(): Promise<void> {
    if (this.disposing || this.disposed) return;
    this.disposing = true;
    if (!this.exited) {
      const shutdown = this.request("shutdown", null).catch(() => {});
      await Promise.race([shutdown, sleep(SHUTDOWN_WAIT_MS)]);
      this.notify("exit");
      await sleep(EXIT_WAIT_MS);
    }
    this.disposed = true;
    this.handle.cancel();
    this.rejectAll(DISPOSED_TEXT);
  }
}
