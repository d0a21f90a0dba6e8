// The saved host record and its rules: the quick-connect address parser,
// field validation with the messages the editor shows, and which stored
// credential a save keeps, replaces or deletes. Pure functions, no I/O.
import type { HostRecord } from "../bridge/backend";
import { normalizeTags } from "../bridge/backend";

export { normalizeTags };

export type HostProtocol = "ssh" | "telnet" | "serial";

// One host of the hosts document. `password` and `passphrase` exist only on
// a resolved copy handed to a connection; the document never holds them.
export interface SavedHost extends HostRecord {
  id: string;
  label: string;
  group?: string;
  protocol?: HostProtocol;
  baud?: number;
  serialPort?: string;
  tags?: string[];
  tint?: string;
  onConnect?: string;
  sshConfig?: { proxyCommand?: string; proxyJump?: string; warnings?: string[] };
  jump?: SavedHost | null;
}

export type HostField = "serialPort" | "host" | "port" | "username" | "auth" | "key_path" | "certificate_path" | "jump";
export type HostErrors = Partial<Record<HostField, string>>;

export const BAUD_RATES = [9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600] as const;
export const DEFAULT_BAUD = 115200;
export const DEFAULT_GROUP = "Hosts";
export const MAX_JUMP_HOSTS = 16;
export const AUTH_KINDS = ["agent", "key", "password"] as const;

export const MSG = {
  quickSpaces: "Enter a host address without spaces or control characters.",
  quickForm: "Use [user@]host[:port].",
  quickIpv6Port: "Use [IPv6-address]:port for an IPv6 address with a port.",
  quickBrackets: "IPv6 address brackets are incomplete.",
  hostEmpty: "Enter a host address.",
  port: "Port must be a whole number between 1 and 65535.",
  hostControl: "Host cannot contain control characters.",
  hostOnly: "Enter only a hostname or IP address; use the separate username and port fields.",
  ipv6: "Enter a valid IPv6 address; use the separate port field.",
  hostname: "Enter a valid hostname or IP address.",
  username: "Username cannot contain spaces or control characters.",
  serialPort: "Enter a serial device path without control characters.",
  auth: "Choose a supported authentication method.",
  keyPath: "Enter a private key path without control characters.",
  certificatePath: "Certificate path cannot contain control characters.",
  jumpCycle: "Jump hosts form a cycle. Choose a different jump host or connect directly.",
  jumpDepth: "Use at most 16 jump hosts.",
  jumpSsh: "Jump hosts must use SSH.",
} as const;

const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
const HOST_PUNCTUATION = /[\s/@\\,#?[\]"']/;
const HOSTNAME = /^[\p{L}\p{N}_.-]+$/u;
const ZONE = /^[A-Za-z0-9_.-]+$/;

export const hasControl = (text: string) => CONTROL.test(text);
export const protocolOf = (h: { protocol?: unknown }): HostProtocol =>
  h.protocol === "telnet" || h.protocol === "serial" ? h.protocol : "ssh";
export const hostName = (h: { label?: unknown; host?: unknown }) =>
  (typeof h.label === "string" && h.label) || (typeof h.host === "string" ? h.host : "");

// A port typed as text: decimal digits only, 1 to 65535.
export function isValidPortText(text: string): boolean {
  return /^[0-9]+$/.test(text) && Number(text) >= 1 && Number(text) <= 65535;
}

const isValidPort = (port: unknown) => typeof port === "number" && Number.isInteger(port) && port >= 1 && port <= 65535;

export function stripHostBrackets(text: string): string {
  return text.startsWith("[") && text.endsWith("]") ? text.slice(1, -1) : text;
}

export interface QuickTarget {
  host: string;
  username: string;
  port: number;
}

// "[user@]host[:port]", with IPv6 addresses (and a zone) in brackets when a
// port follows. Throws an Error with the message to show.
export function parseQuickConnect(input: string): QuickTarget {
  const text = input.trim();
  if (!text || /\s/.test(text) || CONTROL.test(text)) throw new Error(MSG.quickSpaces);
  const parts = text.split("@");
  if (parts.length > 2 || (parts.length === 2 && parts[0] === "")) throw new Error(MSG.quickForm);
  const username = parts.length === 2 ? parts[0] : "root";
  const address = parts[parts.length - 1];
  let host: string;
  let portText: string | null = null;
  if (address.startsWith("[")) {
    const m = /^\[([^[\]]*)\](?::(.*))?$/.exec(address);
    if (!m || !m[1].includes(":")) throw new Error(MSG.quickIpv6Port);
    host = m[1];
    portText = m[2] ?? null;
  } else if (address.includes("[") || address.includes("]")) {
    throw new Error(MSG.quickBrackets);
  } else {
    const colons = address.split(":").length - 1;
    if (colons === 1) [host, portText] = address.split(":");
    else host = address;
  }
  if (!host) throw new Error(MSG.hostEmpty);
  if (portText !== null && !isValidPortText(portText)) throw new Error(MSG.port);
  return { host, username, port: portText === null ? 22 : Number(portText) };
}

// The URL parser decides what a valid IPv6 address is; the zone, which it
// does not take, is checked apart.
function isIpv6(text: string): boolean {
  const pieces = text.split("%");
  if (pieces.length > 2) return false;
  if (pieces.length === 2 && !ZONE.test(pieces[1])) return false;
  try {
    new URL(`http://[${pieces[0]}]/`);
    return true;
  } catch {
    return false;
  }
}

export function validateHostAddress(input: string): string | undefined {
  if (CONTROL.test(input)) return MSG.hostControl;
  const trimmed = input.trim();
  const text = stripHostBrackets(trimmed);
  if (!text) return MSG.hostEmpty;
  if (HOST_PUNCTUATION.test(text)) return MSG.hostOnly;
  if (text.includes(":")) return isIpv6(text) ? undefined : MSG.ipv6;
  if (trimmed.startsWith("[") || !HOSTNAME.test(text) || text.startsWith("-") || /^\.+$/.test(text)) return MSG.hostname;
  return undefined;
}

export function validateUsername(input: string): string | undefined {
  return CONTROL.test(input) || /\s/.test(input.trim()) ? MSG.username : undefined;
}

const str = (v: unknown) => (typeof v === "string" ? v : "");

// The host's own fields, without its jump chain.
function fieldErrors(h: SavedHost): HostErrors {
  const errors: HostErrors = {};
  const protocol = protocolOf(h);
  if (protocol === "serial") {
    const path = str(h.serialPort);
    if (!path.trim() || CONTROL.test(path)) errors.serialPort = MSG.serialPort;
    return errors;
  }
  const host = validateHostAddress(str(h.host));
  if (host) errors.host = host;
  if (!isValidPort(h.port)) errors.port = MSG.port;
  if (protocol === "telnet") return errors;
  const user = validateUsername(str(h.username));
  if (user) errors.username = user;
  if (!(AUTH_KINDS as readonly unknown[]).includes(h.auth)) errors.auth = MSG.auth;
  if (h.auth === "key") {
    const key = str(h.key_path);
    if (!key.trim() || CONTROL.test(key)) errors.key_path = MSG.keyPath;
    if (CONTROL.test(str(h.certificate_path))) errors.certificate_path = MSG.certificatePath;
  }
  return errors;
}

// A map from field to message; empty when the host may be saved. Hops of
// the jump chain are taken in their saved version when the list has one.
export function validateHost(h: SavedHost, saved: readonly SavedHost[]): HostErrors {
  const errors = fieldErrors(h);
  if (protocolOf(h) !== "ssh") return errors;
  const visited = new Set<string>([h.id]);
  for (let hop = h.jump ?? null; hop; ) {
    if (visited.has(hop.id)) return { ...errors, jump: MSG.jumpCycle };
    if (visited.size > MAX_JUMP_HOSTS) return { ...errors, jump: MSG.jumpDepth };
    visited.add(hop.id);
    const current: SavedHost = saved.find((s) => s.id === hop!.id) ?? hop;
    if (protocolOf(current) !== "ssh") return { ...errors, jump: MSG.jumpSsh };
    const first = Object.values(fieldErrors({ ...current, jump: undefined }))[0];
    if (first) return { ...errors, jump: `Fix jump host ${hostName(current)}: ${first}` };
    hop = current.jump ?? null;
  }
  return errors;
}

const usesCredential = (h: SavedHost) => protocolOf(h) === "ssh" && (h.auth === "password" || h.auth === "key");

// The stored credential still belongs to the edited host: same kind of
// secret, and for a key the same key file.
export function sameCredentialTarget(before: SavedHost | null | undefined, after: SavedHost): boolean {
  if (!before || protocolOf(before) !== "ssh" || protocolOf(after) !== "ssh" || before.auth !== after.auth) return false;
  if (after.auth === "password") return true;
  return after.auth === "key" && str(before.key_path).trim() === str(after.key_path).trim();
}

export type CredentialAction = "set" | "delete" | "keep";

export function credentialAction(
  before: SavedHost | null | undefined,
  after: SavedHost,
  typedSecret: string,
  stored: boolean,
): CredentialAction {
  const applies = usesCredential(after);
  if (applies && typedSecret) return "set";
  if (stored && (!applies || !sameCredentialTarget(before, after))) return "delete";
  return "keep";
}

// The document form of a host: no secret at any level of the jump chain.
export function stripHostSecrets<T extends HostRecord>(h: T): T {
  const { password: _p, passphrase: _s, ...rest } = h;
  const out = rest as T;
  if (h.jump) out.jump = stripHostSecrets(h.jump) as T["jump"];
  return out;
}

// The secret a host still carries inline (the password when both are set).
export function inlineSecret(h: HostRecord): string | null {
  if (typeof h.password === "string" && h.password) return h.password;
  if (typeof h.passphrase === "string" && h.passphrase) return h.passphrase;
  return null;
}

export const hasInlineSecret = (h: HostRecord) =>
  (h.password !== undefined && h.password !== null) || (h.passphrase !== undefined && h.passphrase !== null);
