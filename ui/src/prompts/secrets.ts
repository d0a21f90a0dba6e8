// Fills a saved host's secrets in just before it connects: from the secret
// store, or by asking the user for a password. Resolutions run one after
// another, so at most one password prompt is open, and a resolution whose
// world changed meanwhile (vault locked, host edited) yields null.
// A typed password is kept only once it worked: the resolution holds it
// until its connection reports that the login succeeded. A stored password
// the server refused is not used again: the next resolution of that host
// asks for it, saying why, and the new one replaces it once it works.
import type { HostRecord, VaultStatus } from "../bridge/backend";

export const MAX_JUMP_DEPTH = 32;
export const PASSPHRASE_MARKER = "KEY_PASSPHRASE_REQUIRED";

export interface SecretDeps {
  savedHosts(): HostRecord[];
  vaultStatus(): VaultStatus;
  secretGet(id: string): Promise<string | null>;
  secretSet(id: string, secret: string): Promise<void>;
  // `refused`: the saved password was refused by the server.
  askPassword(host: HostRecord, refused?: boolean): Promise<{ secret: string; remember: boolean } | null>;
  showError(text: string): void;
}

export interface SecretResolver {
  (h: HostRecord): Promise<HostRecord | null>;
  // The connection made with a resolved host logged in: the passwords typed
  // for it with "Save" ticked are stored now.
  authenticated(resolved: HostRecord): Promise<void>;
  // It failed with `message`: a password the server refused is not used
  // again (a stored one is asked for anew); true when it was one of this
  // resolution's, so a retry must resolve the host again.
  failed(resolved: HostRecord, message: string): boolean;
}

// The user and host an authentication failure names ("auth failed for u@h: ...").
export function refusedSubject(message: string): string | null {
  const m = /auth failed for ([^\s@]+)@([^\s:]+):/.exec(message);
  return m ? `${m[1]}@${m[2]}` : null;
}

const name = (h: HostRecord) => h.label || h.host;
const text = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));
const loopText = (h: HostRecord) =>
  `Jump host chain loops back to "${name(h)}". Fix the jump configuration before connecting.`;
const DEEP_TEXT = "Jump host chain is too deep. Fix the jump configuration before connecting.";

class Stop extends Error {}

interface FilledSecret {
  id: string;
  who: string; // user@host, as failures name it
  secret: string;
  typed: boolean; // asked for now, not read from the store
  remember: boolean;
}

export function createSecretResolver(deps: SecretDeps): SecretResolver {
  let queue: Promise<unknown> = Promise.resolve();
  // The passwords each resolved host carries, until its connection reports.
  const filled = new WeakMap<HostRecord, FilledSecret[]>();
  // Hosts whose stored password the server refused: asked for until one works.
  const refusedIds = new Set<string>();

  async function resolve(h: HostRecord): Promise<HostRecord | null> {
    // 1-2: the chain with each host's saved version, checked for loops and depth.
    const used: HostRecord[] = [];
    const seen = new Set<string>();
    const current = (x: HostRecord) => {
      const saved = x.id ? deps.savedHosts().find((s) => s.id === x.id) : undefined;
      if (saved) used.push(saved);
      return saved ?? x;
    };
    // Jump hosts are counted by their place in the chain, never by which
    // object stands for the host: the saved record and a copy count alike.
    let jumps = -1;
    for (let x: HostRecord | null | undefined = current(h); x; x = x.jump ? current(x.jump) : null) {
      const key = x.id ?? `${x.username}@${x.host}:${x.port}`;
      if (seen.has(key)) {
        deps.showError(loopText(x));
        return null;
      }
      seen.add(key);
      if (++jumps > MAX_JUMP_DEPTH) {
        deps.showError(DEEP_TEXT);
        return null;
      }
    }

    // 3: what the resolution depends on.
    const vaultAtStart = deps.vaultStatus();
    const valid = () => {
      const v = deps.vaultStatus();
      if (v !== vaultAtStart || (v.enabled && !v.unlocked)) return false;
      const hosts = deps.savedHosts();
      return used.every((u) => hosts.includes(u));
    };
    if (!valid()) return null;

    // 4: each host of the chain, jump hosts first.
    const met = new Set<string>();
    const secrets: FilledSecret[] = [];
    const fill = async (x: HostRecord): Promise<HostRecord> => {
      const host = x.id ? deps.savedHosts().find((s) => s.id === x.id) ?? x : x;
      const key = host.id ?? `${host.username}@${host.host}:${host.port}`;
      if (met.has(key)) {
        deps.showError(loopText(host));
        throw new Stop();
      }
      met.add(key);
      const copy: HostRecord = { ...host };
      if (host.jump) copy.jump = await fill(host.jump);
      if (host.auth === "agent") return copy;
      let saved: string | null;
      try {
        saved = host.id ? await deps.secretGet(host.id) : null;
      } catch (e) {
        deps.showError(`Could not read the saved secret for ${name(host)}: ${text(e)}`);
        throw new Stop();
      }
      if (!valid()) throw new Stop();
      if (host.auth === "key") {
        if (saved) copy.passphrase = saved;
        return copy;
      }
      const who = `${host.username}@${host.host}`;
      const refused = !!host.id && refusedIds.has(host.id);
      if (saved && !refused) {
        copy.password = saved;
        if (host.id) secrets.push({ id: host.id, who, secret: saved, typed: false, remember: false });
        return copy;
      }
      const answer = await deps.askPassword(host, refused && !!saved);
      if (!answer || !valid()) throw new Stop();
      if (host.id) secrets.push({ id: host.id, who, secret: answer.secret, typed: true, remember: answer.remember });
      copy.password = answer.secret;
      return copy;
    };
    try {
      const out = await fill(h);
      if (!valid()) return null;
      filled.set(out, secrets);
      return out;
    } catch (e) {
      if (e instanceof Stop) return null;
      throw e;
    }
  }

  const resolveHostSecrets = (h: HostRecord): Promise<HostRecord | null> => {
    const next = queue.then(() => resolve(h));
    queue = next.catch(() => null);
    return next;
  };

  async function authenticated(resolved: HostRecord) {
    const secrets = filled.get(resolved);
    if (!secrets) return;
    filled.delete(resolved);
    for (const s of secrets) {
      if (!s.typed) continue;
      refusedIds.delete(s.id);
      if (!s.remember) continue;
      try {
        await deps.secretSet(s.id, s.secret);
      } catch (e) {
        deps.showError(`Connected, but could not save the password to the system keyring: ${text(e)}`);
      }
    }
  }

  function failed(resolved: HostRecord, message: string): boolean {
    const secrets = filled.get(resolved);
    const who = refusedSubject(message);
    if (!secrets || who === null) return false;
    // Only the host the server named refused its password: the others of
    // the chain keep theirs.
    const refused = secrets.filter((s) => s.who === who);
    if (refused.length === 0) return false;
    filled.delete(resolved);
    for (const s of refused) if (!s.typed) refusedIds.add(s.id);
    return true;
  }

  return Object.assign(resolveHostSecrets, { authenticated, failed });
}

// What the SSH library says when an agent login finds no agent to ask.
const NO_AGENT_LIBRARY_TEXT = "no auth sock variable";
export const NO_AGENT_TEXT =
  "No SSH agent is running (SSH_AUTH_SOCK is not set). Save the host with a key or a password to connect.";

// A connect error as shown: without the passphrase marker and the ": " after
// it, and with what the library's jargon means said first.
export function shownConnectError(message: string): string {
  const text = message.replace(new RegExp(`^${PASSPHRASE_MARKER}:\\s?`), "");
  return text.includes(NO_AGENT_LIBRARY_TEXT) ? `${NO_AGENT_TEXT} ${text}` : text;
}

// The user and host an encrypted-key failure names, as "(user@host:".
export function passphraseSubject(message: string): string | null {
  if (!message.includes(PASSPHRASE_MARKER)) return null;
  const m = /\(([^()\s]+)@([^()\s:]+):/.exec(message);
  return m ? `${m[1]}@${m[2]}` : null;
}

// The host of the pane's chain whose key needs the passphrase.
export function passphraseTarget(host: HostRecord, message: string): HostRecord | null {
  if (!message.includes(PASSPHRASE_MARKER)) return null;
  const subject = passphraseSubject(message);
  for (let x: HostRecord | null | undefined = host; x; x = x.jump) {
    if (x.auth !== "key") continue;
    if (subject === null || `${x.username}@${x.host}` === subject) return x;
  }
  return null;
}
