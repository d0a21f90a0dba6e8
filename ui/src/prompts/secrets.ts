// Fills a saved host's secrets in just before it connects: from the secret
// store, or by asking the user for a password. Resolutions run one after
// another, so at most one password prompt is open, and a resolution whose
// world changed meanwhile (vault locked, host edited) yields null.
import type { HostRecord, VaultStatus } from "../bridge/backend";

export const MAX_JUMP_DEPTH = 32;
export const PASSPHRASE_MARKER = "KEY_PASSPHRASE_REQUIRED";

export interface SecretDeps {
  savedHosts(): HostRecord[];
  vaultStatus(): VaultStatus;
  secretGet(id: string): Promise<string | null>;
  secretSet(id: string, secret: string): Promise<void>;
  askPassword(host: HostRecord): Promise<{ secret: string; remember: boolean } | null>;
  showError(text: string): void;
}

const name = (h: HostRecord) => h.label || h.host;
const text = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));
const loopText = (h: HostRecord) =>
  `Jump host chain loops back to "${name(h)}". Fix the jump configuration before connecting.`;
const DEEP_TEXT = "Jump host chain is too deep. Fix the jump configuration before connecting.";

class Stop extends Error {}

export function createSecretResolver(deps: SecretDeps) {
  let queue: Promise<unknown> = Promise.resolve();

  async function resolve(h: HostRecord): Promise<HostRecord | null> {
    // 1-2: the chain with each host's saved version, checked for loops and depth.
    const used: HostRecord[] = [];
    const seen = new Set<string>();
    const current = (x: HostRecord) => {
      const saved = x.id ? deps.savedHosts().find((s) => s.id === x.id) : undefined;
      if (saved) used.push(saved);
      return saved ?? x;
    };
    let depth = 0;
    for (let x: HostRecord | null | undefined = current(h); x; x = x.jump ? current(x.jump) : null) {
      const key = x.id ?? `${x.username}@${x.host}:${x.port}`;
      if (seen.has(key)) {
        deps.showError(loopText(x));
        return null;
      }
      seen.add(key);
      if (x !== h && ++depth > MAX_JUMP_DEPTH) {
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
      if (saved) {
        copy.password = saved;
        return copy;
      }
      const answer = await deps.askPassword(host);
      if (!answer || !valid()) throw new Stop();
      if (answer.remember && host.id) {
        try {
          await deps.secretSet(host.id, answer.secret);
        } catch (e) {
          deps.showError(`Connected, but could not save the password to the system keyring: ${text(e)}`);
        }
        if (!valid()) throw new Stop();
      }
      copy.password = answer.secret;
      return copy;
    };
    try {
      const out = await fill(h);
      return valid() ? out : null;
    } catch (e) {
      if (e instanceof Stop) return null;
      throw e;
    }
  }

  return function resolveHostSecrets(h: HostRecord): Promise<HostRecord | null> {
    const next = queue.then(() => resolve(h));
    queue = next.catch(() => null);
    return next;
  };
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
