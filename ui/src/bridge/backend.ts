// The page's one road to the native core: a method per native command the
// page uses, each sending the command's exact argument keys, plus the event
// subscriptions the tools share. The facade keeps no state; a failing
// command rejects with its one-line text (a plain string), unchanged.
import { invoke } from "../platform/core";
import { base64ToBytes, bytesToBase64 } from "./base64";
import { listen, type UnlistenFn } from "../platform/event";
import { SETTINGS_DEFAULTS, type Settings } from "../settings/defaults";

export { SETTINGS_DEFAULTS, type Settings };
export type { UnlistenFn };

// ---- shared records -------------------------------------------------------

export type AuthKind = "agent" | "key" | "password" | (string & {});

// A saved host as the hosts document holds it. Only the connection fields
// travel to the core; everything else stays in the page.
export interface HostRecord {
  id?: string;
  label?: string;
  host: string;
  port: number;
  username: string;
  auth: AuthKind;
  key_path?: string | null;
  certificate_path?: string | null;
  passphrase?: string | null;
  password?: string | null;
  strict?: boolean | null;
  jump?: HostRecord | null;
  forwardAgent?: boolean | null;
  persistent?: boolean | null;
  [key: string]: unknown;
}

export interface SshProfile {
  host: string;
  port: number;
  username: string;
  auth: AuthKind;
  key_path: string | null;
  certificate_path: string | null;
  passphrase: string | null;
  password: string | null;
  strict: boolean | null;
  jump: SshProfile | null;
  forward_agent: boolean | null;
  persistent: boolean | null;
}

export interface LocalFileDigest { sha256: string; truncated: boolean; size: number; mtimeMs: number }
export type Location = { kind: "local" } | { kind: "ssh"; hostId: string };

export interface ExecOptions {
  cwd?: string;
  env?: Record<string, string> | null;
  interactive?: boolean;
  stdinOpen?: boolean;
  // The run's output is only ever read as text (text listeners): the core
  // sends it as text, which the page takes as it comes. Byte listeners of
  // such a run get the UTF-8 of that text.
  text?: boolean;
  // The caller keeps only what the last this many bytes of each stream make
  // (a log with a limit): while the page is behind, a local run then drops
  // older output instead of pausing the command, and says how much it
  // dropped (the handle's `onDropped`). A remote run pauses as ever.
  keepLast?: number;
}

export interface VaultStatus {
  enabled: boolean;
  unlocked: boolean;
}

export interface HostKeyRequest {
  reqId: number;
  host: string;
  port: number;
  fingerprint: string;
  changed: boolean;
  unverifiable: boolean;
  keyType?: string;
  /** Set when known_hosts lists the host only by a key that cannot be checked here: which key, and why. */
  knownKeyNote?: string;
}

export interface SshPromptRequest {
  reqId: number;
  name: string;
  instruction: string;
  prompt: string;
  echo: boolean;
}

// A stream's output comes as Base64 in `data`.
export interface SessionOutput { id: number; data: string }
export interface SessionExit { id: number; message: string | null }
export interface RdData { id: number; data: string }
export interface RdStatus { id: number; state: string; message: string }
export interface ForwardStatus { id: number; state: string; message: string | null }
export interface QuickTunnelStatus { id: number; state: "ready" | "closed" | (string & {}); url: string | null; message: string | null }
export interface WebhookSummary { id: number; method: string; path: string; timestamp: number; durationMs: number; bodyBytes: number }
export interface WebhookStatus { port: number | null; requests: WebhookSummary[]; storedBytes: number; evicted: number }
export interface WebhookCapture extends WebhookSummary { headers: { name: string; value: string }[]; bodyBase64: string }
export interface WebhookReplayResult { responseBase64: string; durationMs: number; sizeBytes: number }
export interface SftpProgress { connectionId: number; path: string; name: string; transferred: number; total: number; direction: "up" | "down" }
// A run's output: its bytes in Base64 (`data`), or, for a run started with
// `text`, their text and how many bytes it was made of; or word that
// `dropped` bytes of it were dropped (a run started with `keepLast`).
export interface ExecOutput {
  execId: string;
  stream: "stdout" | "stderr";
  data?: string;
  text?: string;
  // Text sent apart from the delivery (see outputPieces.ts): its token.
  bulk?: string;
  bytes?: number;
  dropped?: number;
}
export interface ExecExit { execId: string; code: number | null; signal: string | null; error?: string | null }

// ---- conversions ----------------------------------------------------------

const emptyToNull = (v: string | null | undefined): string | null => (v === undefined || v === null || v === "" ? null : v);
const missingToNull = <T>(v: T | null | undefined): T | null => (v === undefined ? null : v);

// Maps a host record to the profile the core reads. Jump hosts nest to any
// depth; `forwardAgent` is the one key renamed on the way.
export function toSshProfile(host: HostRecord): SshProfile {
  return {
    host: host.host,
    port: host.port,
    username: host.username,
    auth: host.auth,
    key_path: emptyToNull(host.key_path),
    certificate_path: emptyToNull(host.certificate_path),
    passphrase: emptyToNull(host.passphrase),
    password: emptyToNull(host.password),
    strict: missingToNull(host.strict),
    jump: host.jump ? toSshProfile(host.jump) : null,
    forward_agent: missingToNull(host.forwardAgent),
    persistent: missingToNull(host.persistent),
  };
}

export { base64ToBytes, bytesToBase64 };

export function normalizeTags(text: string): string[] {
  const seen = new Set<string>();
  for (const piece of text.split(/[\s,]+/)) {
    const tag = piece.trim().toLowerCase();
    if (tag) seen.add(tag);
  }
  return [...seen];
}

// ---- commands -------------------------------------------------------------

function call<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return invoke<T>(cmd, args);
}

// Told of each host a connecting command (SFTP, a forward, a remote desktop)
// has just logged in to: a password typed for it is kept only once it worked.
let loggedIn: (host: HostRecord) => void = () => {};
export function onLoggedIn(listener: (host: HostRecord) => void): void {
  loggedIn = listener;
}

// A command that logs in to `host` with its profile.
function connecting<T>(host: HostRecord, cmd: string, args: Record<string, unknown>): Promise<T> {
  return call<T>(cmd, { ...args, profile: toSshProfile(host) }).then((value) => {
    loggedIn(host);
    return value;
  });
}

async function list<T = unknown>(cmd: string): Promise<T[]> {
  const value = await invoke<T[] | null | undefined>(cmd, {});
  return value ?? [];
}

async function notify(title: string, body: string): Promise<void> {
  try {
    const page = (globalThis as { Notification?: { permission: string } }).Notification;
    let allowed: boolean;
    if (!page || page.permission === "default") {
      allowed = (await invoke<boolean | null>("plugin:notification|is_permission_granted", {})) === true;
    } else {
      allowed = page.permission === "granted";
    }
    if (!allowed) {
      allowed = (await invoke<string>("plugin:notification|request_permission", {})) === "granted";
    }
    if (allowed) await invoke("plugin:notification|notify", { options: { title, body } });
  } catch {
    // A notice that cannot be shown is not worth an error.
  }
}

export const backend = {
  // application shell
  openSupportEmail: () => call<void>("open_support_email"),
  setBlur: (enabled: boolean) => call<void>("set_blur", { enabled }),
  openExternal: (url: string) => call<void>("open_external", { url }),
  tcpLatency: (host: string, port: number) => call<number>("tcp_latency", { host, port }),
  setGlobalHotkey: (accelerator: string | null) => call<void>("set_global_hotkey", { accelerator }),
  completeSessionSave: (requestId: number) => call<void>("complete_session_save", { requestId }),
  // While held, a close of the main window is refused (the page closes it again itself).
  holdWindowClose: (hold: boolean) => call<void>("hold_window_close", { hold }),

  // local documents and files
  loadHosts: () => list<HostRecord>("load_hosts"),
  saveHosts: (hosts: unknown[]) => call<void>("save_hosts", { hosts }),
  async loadSettings(): Promise<Settings> {
    const stored = await invoke<Record<string, unknown> | null>("load_settings", {});
    return { ...SETTINGS_DEFAULTS, ...(stored ?? {}) } as Settings;
  },
  saveSettings: (settings: Settings) => call<void>("save_settings", { settings }),
  loadSnippets: () => list("load_snippets"),
  saveSnippets: (snippets: unknown[]) => call<void>("save_snippets", { snippets }),
  loadProjects: () => list("load_projects"),
  saveProjects: (projects: unknown[]) => call<void>("save_projects", { projects }),
  loadWorkspaces: () => list("load_workspaces"),
  saveWorkspaces: (workspaces: unknown[]) => call<void>("save_workspaces", { workspaces }),
  loadSessionSnapshot: () => call<string | null>("load_session_snapshot"),
  saveSessionSnapshot: (snapshot: string | null) => call<void>("save_session_snapshot", { snapshot }),
  historyLoad: () => list("history_load"),
  historyAppend: (command: string) => call<void>("history_append", { command }),
  exportBundle: () => call("export_bundle"),
  importBundle: (bundle: unknown, merge: boolean) => call("import_bundle", { bundle, merge }),
  exportBundleTo: (path: string) => call("export_bundle_to", { path }),
  importBundleFrom: (path: string, merge: boolean) => call("import_bundle_from", { path, merge }),
  localHome: () => call<string>("local_home"),
  localPathParent: (path: string) => call<string | null>("local_path_parent", { path }),
  localPathJoin: (directory: string, name: string) => call<string>("local_path_join", { directory, name }),
  listLocalDir: (path: string) => call("list_local_dir", { path }),
  localMkdir: (path: string) => call<void>("local_mkdir", { path }),
  localDelete: (path: string, isDir: boolean) => call<void>("local_delete", { path, isDir }),
  localRename: (from: string, to: string) => call<void>("local_rename", { from, to }),
  localReadText: (path: string, maxBytes: number) => call<string>("local_read_text", { path, maxBytes }),
  localWriteText: (path: string, contents: string) => call<void>("local_write_text", { path, contents }),
  localFileDigest: (path: string, maxBytes: number) =>
    call<LocalFileDigest>("local_file_digest", { path, maxBytes }),
  localChmod: (path: string, mode: number) => call<void>("local_chmod", { path, mode }),
  localStat: (path: string) => call("local_stat", { path }),

  // SSH connection core
  readSshConfig: () => call("read_ssh_config"),
  respondHostKey: (reqId: number, accept: boolean) => call<void>("respond_host_key", { reqId, accept }),
  respondSshPrompt: (reqId: number, response: string) => call<void>("respond_ssh_prompt", { reqId, response }),

  // terminal sessions
  createLocalSession: (
    cols: number,
    rows: number,
    cwd?: string | null,
    argv?: string[] | null,
    persistent?: boolean | null,
    tmuxName?: string | null,
  ) =>
    call<number>("create_local_session", {
      cols,
      rows,
      cwd: emptyToNull(cwd),
      argv: missingToNull(argv),
      persistent: missingToNull(persistent),
      tmuxName: missingToNull(tmuxName),
    }),
  createSshSession: (host: HostRecord, cols: number, rows: number, argv?: string[] | null, cwd?: string | null) =>
    call<number>("create_ssh_session", {
      profile: toSshProfile(host),
      cols,
      rows,
      argv: missingToNull(argv),
      cwd: missingToNull(cwd),
    }),
  startSession: (id: number) => call<void>("start_session", { id }),
  createTelnetSession: (host: string, port: number, cols: number, rows: number) =>
    call<number>("create_telnet_session", { host, port, cols, rows }),
  createSerialSession: (port: string, baud: number, cols: number, rows: number) =>
    call<number>("create_serial_session", { port, baud, cols, rows }),
  listSerialPorts: () => list("list_serial_ports"),
  write: (id: number, data: string) => call<void>("write_session", { id, data }),
  resize: (id: number, cols: number, rows: number) => call<void>("resize_session", { id, cols, rows }),
  close: (id: number) => call<void>("close_session", { id }),
  // What the page has consumed of each stream's output, as [id, bytes] pairs.
  ackOutput: (sessions: [number, number][], runs: [string, number][], desktops: [number, number][] = []) =>
    call<void>("ack_output", { sessions, runs, desktops }),
  sessionDirectories: () => call("session_directories"),

  // command execution
  execRun: (location: Location, argv: string[], options: ExecOptions = {}, host?: HostRecord | null) =>
    call<string>("exec_run", {
      location,
      argv,
      cwd: options.cwd,
      env: options.env ?? null,
      profile: host ? toSshProfile(host) : null,
      interactive: options.interactive !== false,
      stdinOpen: options.stdinOpen === true,
      text: options.text === true,
      keepLast: options.keepLast ?? null,
    }),
  execWrite: (execId: string, data: string) => call<void>("exec_write", { execId, data }),
  execCancel: (execId: string) => call<void>("exec_cancel", { execId }),

  // SFTP
  sftpConnect: (host: HostRecord) => connecting<number>(host, "sftp_connect", {}),
  sftpDisconnect: (id: number) => call<void>("sftp_disconnect", { id }),
  sftpHome: (id: number) => call<string>("sftp_home", { id }),
  sftpList: (id: number, path: string) => call("sftp_list", { id, path }),
  sftpStat: (id: number, path: string) => call("sftp_stat", { id, path }),
  sftpReadText: (id: number, path: string, maxBytes: number) => call<string>("sftp_read_text", { id, path, maxBytes }),
  sftpWriteText: (id: number, path: string, contents: string) => call<void>("sftp_write_text", { id, path, contents }),
  sftpMkdir: (id: number, path: string) => call<void>("sftp_mkdir", { id, path }),
  sftpRemove: (id: number, path: string, isDir: boolean) => call<void>("sftp_remove", { id, path, isDir }),
  sftpRename: (id: number, from: string, to: string) => call<void>("sftp_rename", { id, from, to }),
  sftpChmod: (id: number, path: string, mode: number) => call<void>("sftp_chmod", { id, path, mode }),
  sftpUpload: (id: number, local: string, remote: string, token = 0) =>
    call("sftp_upload", { id, local, remote, token }),
  sftpDownload: (id: number, remote: string, local: string, token = 0) =>
    call("sftp_download", { id, remote, local, token }),
  sftpUploadDir: (id: number, local: string, remote: string, token = 0) =>
    call("sftp_upload_dir", { id, local, remote, token }),
  sftpDownloadDir: (id: number, remote: string, local: string, token = 0) =>
    call("sftp_download_dir", { id, remote, local, token }),
  sftpCancel: (id: number, token: number) => call<void>("sftp_cancel", { id, token }),
  sftpEditorRetain: (id: number) => call("sftp_editor_retain", { id }),
  sftpEditorRead: (id: number, path: string) => call("sftp_editor_read", { id, path }),
  sftpEditorSave: (id: number, path: string, contents: string, expected: unknown, overwrite: boolean) =>
    call("sftp_editor_save", { id, path, contents, expected, overwrite }),
  sftpSyncRoots: (id: number, local: string, remote: string) => call("sftp_sync_roots", { id, local, remote }),
  sftpSyncList: (id: number | null, root: string, relative: string) => call("sftp_sync_list", { id, root, relative }),
  sftpSyncApply: (id: number, request: unknown) => call("sftp_sync_apply", { id, request }),

  // network relays
  startLocalForward: (host: HostRecord, localPort: number, remoteHost: string, remotePort: number) =>
    connecting(host, "start_local_forward", { localPort, remoteHost, remotePort }),
  startRemoteForward: (host: HostRecord, remotePort: number, localHost: string, localPort: number) =>
    connecting(host, "start_remote_forward", { remotePort, localHost, localPort }),
  startDynamicForward: (host: HostRecord, localPort: number) =>
    connecting(host, "start_dynamic_forward", { localPort }),
  stopForward: (id: number) => call<void>("stop_forward", { id }),
  listForwards: () => call("list_forwards"),
  cloudflaredStatus: () => call("cloudflared_status"),
  startQuickTunnel: (port: number) => call("start_quick_tunnel", { port }),
  stopQuickTunnel: (id: number) => call<void>("stop_quick_tunnel", { id }),
  listQuickTunnels: () => call("list_quick_tunnels"),
  webhookStart: (port: number) => call<number>("webhook_start", { port }),
  webhookStop: () => call<void>("webhook_stop"),
  webhookStatus: () => call<WebhookStatus>("webhook_status"),
  webhookGet: (id: number) => call<WebhookCapture>("webhook_get", { id }),
  // A capture's id, or null for every capture.
  webhookDelete: (id: number | null) => call<void>("webhook_delete", { id }),
  webhookReplay: (id: number, target: string) => call<WebhookReplayResult>("webhook_replay", { id, target }),
  remoteDesktopOpen: (host: HostRecord, remoteHost: string, remotePort: number) =>
    connecting(host, "remote_desktop_open", { remoteHost, remotePort }),
  remoteDesktopSend: (id: number, data: Uint8Array) => call<void>("remote_desktop_send", { id, data: bytesToBase64(data) }),
  remoteDesktopClose: (id: number) => call<void>("remote_desktop_close", { id }),

  // vault, secrets and cryptography
  secretSet: (id: string, secret: string) => call<void>("secret_set", { id, secret }),
  secretGet: (id: string) => call<string | null>("secret_get", { id }),
  secretHas: (id: string) => call<boolean>("secret_has", { id }),
  secretDelete: (id: string) => call<void>("secret_delete", { id }),
  vaultStatus: () => call<VaultStatus>("vault_status"),
  vaultEnable: (passcode: string, hosts: unknown[]) => call("vault_enable", { passcode, hosts }),
  vaultUnlock: (passcode: string) => call("vault_unlock", { passcode }),
  vaultLock: () => call<void>("vault_lock"),
  vaultChangePasscode: (old: string, next: string) => call<void>("vault_change_passcode", { old, new: next }),
  vaultDisable: (passcode: string) => call("vault_disable", { passcode }),
  vaultLoadHosts: () => call<HostRecord[]>("vault_load_hosts"),
  vaultSaveHosts: (hosts: unknown[]) => call<void>("vault_save_hosts", { hosts }),
  vaultSetSecret: (name: string, value: string) => call<void>("vault_set_secret", { name, value }),
  vaultDeleteSecret: (name: string) => call<void>("vault_delete_secret", { name }),
  vaultListSecretNames: () => list<string>("vault_list_secret_names"),
  vaultResolveSecret: (name: string) => call<string>("vault_resolve_secret", { name }),
  biometricAvailable: () => call<boolean>("biometric_available"),
  biometricAuthenticate: (reason: string) => call("biometric_authenticate", { reason }),
  biometricHas: () => call<boolean>("biometric_has"),
  biometricEnroll: (passcode: string) => call<void>("biometric_enroll", { passcode }),
  biometricDisable: () => call<void>("biometric_disable"),
  vaultBiometricUnlock: () => call("vault_biometric_unlock"),
  syncEnable: (passphrase: string) => call("sync_enable", { passphrase }),
  syncDisable: () => call<void>("sync_disable"),
  syncStatus: () => call("sync_status"),
  syncEncrypt: (plaintextJson: string, docType: string) => call<string>("sync_encrypt", { plaintextJson, docType }),
  syncDecrypt: (ciphertextB64: string, docType: string) => call<string>("sync_decrypt", { ciphertextB64, docType }),
  sharingHasIdentity: () => call<boolean>("sharing_has_identity"),
  sharingIdentityPublic: () => call<{ memberId: string; publicKey: string; fingerprint: string }>("sharing_identity_public"),
  sharingRotateIdentity: () => call("sharing_rotate_identity"),
  sharingSeal: (recipientPublicKey: string, plaintextJson: string, context: string) =>
    call<string>("sharing_seal", { recipientPublicKey, plaintextJson, context }),
  sharingOpen: (sealedB64: string, context: string) =>
    call<{ plaintext: string; senderPublicKey: string }>("sharing_open", { sealedB64, context }),
  auditAppend: (event: Record<string, unknown>) => call<void>("audit_append", { event }),
  auditRead: (limit: number) => call("audit_read", { limit }),
  auditClear: () => call<void>("audit_clear"),

  notify,
};

export type Backend = typeof backend;

// ---- event subscriptions --------------------------------------------------

// Resolves once the listener is in place: a caller that needs every event of
// an operation awaits this before it starts the operation.
function subscribe<T>(event: string) {
  return (handler: (payload: T) => void): Promise<UnlistenFn> => listen<T>(event, (e) => handler(e.payload));
}

export const onHostKeyRequest = subscribe<HostKeyRequest>("host-key-request");
export const onSshPrompt = subscribe<SshPromptRequest>("ssh-prompt");
export const onSessionOutput = subscribe<SessionOutput>("session-output");
export const onSessionExit = subscribe<SessionExit>("session-exit");
export const onRdData = subscribe<RdData>("rd-data");
export const onRdStatus = subscribe<RdStatus>("rd-status");
export const onForwardStatus = subscribe<ForwardStatus>("forward-status");
export const onQuickTunnelStatus = subscribe<QuickTunnelStatus>("quick-tunnel-status");
export const onSftpProgress = subscribe<SftpProgress>("sftp-progress");
export const onExecOutput = subscribe<ExecOutput>("exec-output");
export const onExecExit = subscribe<ExecExit>("exec-exit");

// The core's answer for a command whose module this build does not carry.
// Callers treat that feature as absent rather than as a failure.
export function isNotAvailable(error: unknown): boolean {
  return typeof error === "string" && / is not available in this build$/.test(error);
}
