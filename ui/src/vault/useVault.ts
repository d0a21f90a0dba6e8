// The vault's flows in the page: unlock, enable, lock and disable from the
// lock screen and the settings rows, the biometric switch, and loading the
// hosts once the vault opens. Every operation and every lock screen opening
// takes the next number of one counter; a result is applied only while the
// counter still holds its number, so a superseded result is dropped.
import { useCallback, useEffect, useRef, useState } from "react";
import { backend, type HostRecord, type VaultStatus } from "../bridge/backend";
import { showMessage } from "../shell/dialogs";
import { stripHostSecrets, type SavedHost } from "../hosts/model";

export type LockMode = "unlock" | "set" | null;

export interface BiometricState {
  available: boolean;
  enrolled: boolean | null;
  error?: string;
}

export interface VaultFlowDeps {
  vault(): VaultStatus;
  setVault(v: VaultStatus): void;
  hosts(): HostRecord[];
  // Reads the hosts from the open vault; null when superseded.
  loadHosts(stillCurrent: () => boolean): Promise<SavedHost[] | null>;
  // The hosts the vault opened with (after an unlock).
  onUnlocked(hosts: SavedHost[]): void;
  // The hosts a disable handed back, already saved plainly.
  onDisabled(hosts: SavedHost[]): void;
  // Asks for the passcode in a masked field; null when cancelled.
  askPasscode(message: string): Promise<string | null>;
  confirm(message: string, title: string): Promise<boolean>;
  // Why the vault may not take the current hosts now (they could not be
  // read), or null.
  enableBlocked?(): string | null;
}

export const MIN_PASSCODE_CHARS = 8;
// The name this platform gives its biometric unlock (none exists here).
export const BIOMETRIC_NAME = "system keyring";

const withoutErrorPrefix = (e: unknown) =>
  (typeof e === "string" ? e : e instanceof Error ? e.message : String(e)).replace(/^Error:\s*/, "");
const audit = (type: string) => void backend.auditAppend({ type }).catch(() => {});

export const PASSCODE_RULE = `Use at least ${MIN_PASSCODE_CHARS} characters.`;
export const PASSCODES_DIFFER = "Passcodes don't match.";

// The lock screen's own check of a new passcode; null when it may be sent.
export function passcodeProblem(passcode: string, confirmation: string): string | null {
  if ([...passcode].length < MIN_PASSCODE_CHARS) return PASSCODE_RULE;
  if (passcode !== confirmation) return PASSCODES_DIFFER;
  return null;
}

export const disableWarning = (count: number) =>
  `The vault holds ${count} named secret${count === 1 ? "" : "s"}. Disabling it destroys ${count === 1 ? "it" : "them"}; hosts are kept, unencrypted. Disable the vault?`;

export function useVaultFlows(deps: VaultFlowDeps) {
  const d = useRef(deps);
  d.current = deps;
  const [mode, setModeState] = useState<LockMode>(null);
  const [error, setError] = useState<string | null>(null);
  const [pending, setPending] = useState(false);
  const [disabling, setDisabling] = useState(false);
  const [switching, setSwitching] = useState(false);
  const [bio, setBio] = useState<BiometricState>({ available: false, enrolled: null });
  const [bioPending, setBioPending] = useState(false);
  const op = useRef(0);
  const inFlight = useRef<number | null>(null);
  const bioInFlight = useRef<number | null>(null);
  const bioStatus = useRef(0);
  const modeRef = useRef<LockMode>(null);
  const busy = useRef({ disabling: false, switching: false });
  const bioRef = useRef(bio);
  bioRef.current = bio;

  const setMode = (m: LockMode) => {
    modeRef.current = m;
    setModeState(m);
  };
  const open = () => d.current.vault().enabled && d.current.vault().unlocked;

  const afterUnlock = async (n: number) => {
    const hosts = await d.current.loadHosts(() => op.current === n);
    if (op.current !== n || hosts === null) return;
    d.current.setVault({ enabled: true, unlocked: true });
    setMode(null);
    setError(null);
    d.current.onUnlocked(hosts);
  };

  // One unlock or enable at a time; it supersedes a biometric unlock.
  const runPasscode = async (body: (n: number) => Promise<void>) => {
    if (modeRef.current === null || inFlight.current !== null) return;
    const n = ++op.current;
    inFlight.current = n;
    setPending(true);
    setError(null);
    try {
      await body(n);
    } catch (e) {
      if (op.current === n) setError(withoutErrorPrefix(e));
    } finally {
      if (inFlight.current === n) {
        inFlight.current = null;
        setPending(false);
      }
    }
  };

  const unlock = (passcode: string) =>
    runPasscode(async (n) => {
      const ok = await backend.vaultUnlock(passcode);
      if (op.current !== n) return;
      if (ok !== true) setError("Incorrect passcode");
      else await afterUnlock(n);
    });

  // Locks the vault under operation n and asks for the passcode again.
  const lockAs = async (n: number) => {
    d.current.setVault({ enabled: true, unlocked: false });
    setError(null);
    setMode("unlock");
    try {
      await backend.vaultLock();
    } catch (e) {
      if (op.current === n) setError(`Could not lock the vault: ${withoutErrorPrefix(e)}`);
    }
  };

  // "Enable & lock" does both: the new vault is locked at once, so the
  // passcode just set opens it.
  const enable = (passcode: string) =>
    runPasscode(async (n) => {
      const blocked = d.current.enableBlocked?.();
      if (blocked) throw blocked;
      const result = (await backend.vaultEnable(passcode, d.current.hosts().map(stripHostSecrets))) as { warning?: string } | null;
      if (op.current !== n) return;
      audit("vault-enabled");
      if (result && typeof result.warning === "string") showMessage(result.warning, { title: "Encrypted vault", kind: "warning" });
      autoOffer.current = false;
      await lockAs(++op.current);
    });

  const startEnable = () => {
    op.current++;
    setError(null);
    setMode("set");
  };

  const cancel = () => {
    op.current++;
    setMode(null);
  };

  // Shown at a locked start-up; the counter is left alone. Only this
  // screen offers the biometric unlock by itself, once.
  const autoOffer = useRef(false);
  const showLocked = () => {
    autoOffer.current = true;
    setMode("unlock");
  };

  const lock = async () => {
    if (busy.current.disabling || busy.current.switching || !open()) return;
    autoOffer.current = false;
    await lockAs(++op.current);
  };

  const disable = async () => {
    if (busy.current.disabling || busy.current.switching || !open()) return;
    // Named secrets do not survive a disable: say how many go first.
    let count = 0;
    try {
      count = (await backend.vaultListSecretNames()).length;
    } catch {
      count = -1;
    }
    if (count !== 0) {
      const text =
        count > 0
          ? disableWarning(count)
          : "The vault's named secrets could not be counted; disabling the vault destroys every one of them. Disable the vault?";
      if (!(await d.current.confirm(text, "Disable vault"))) return;
    }
    const passcode = await d.current.askPasscode("Enter your passcode to disable the vault (hosts will be stored unencrypted):");
    if (!passcode) return;
    busy.current.disabling = true;
    setDisabling(true);
    const n = ++op.current;
    try {
      const hosts = await backend.vaultDisable(passcode);
      if (op.current !== n) return;
      const list = (Array.isArray(hosts) ? hosts : []) as SavedHost[];
      d.current.setVault({ enabled: false, unlocked: false });
      await backend.saveHosts(list).catch(() => {});
      d.current.onDisabled(list);
      audit("vault-disabled");
    } catch (e) {
      if (op.current === n) showMessage(withoutErrorPrefix(e), { title: "Could not disable vault", kind: "error" });
    } finally {
      busy.current.disabling = false;
      setDisabling(false);
    }
  };

  const refreshBiometric = useCallback(async () => {
    if (busy.current.switching) return;
    const n = ++bioStatus.current;
    const [available, has] = await Promise.allSettled([backend.biometricAvailable(), backend.biometricHas()]);
    if (bioStatus.current !== n || busy.current.switching) return;
    setBio((b) => ({
      available: available.status === "fulfilled" ? available.value === true : b.available,
      enrolled: has.status === "fulfilled" ? has.value === true : b.enrolled,
      error:
        has.status === "rejected"
          ? `Could not check ${BIOMETRIC_NAME} enrollment`
          : available.status === "rejected"
            ? `Could not check ${BIOMETRIC_NAME} availability`
            : undefined,
    }));
  }, []);

  const vaultNow = deps.vault();
  useEffect(() => {
    void refreshBiometric();
  }, [vaultNow.enabled, vaultNow.unlocked, refreshBiometric]);

  const bioOffered = () => {
    const b = bioRef.current;
    return modeRef.current === "unlock" && b.available && b.enrolled === true && !b.error;
  };

  const biometricUnlock = async () => {
    const v = d.current.vault();
    if (bioInFlight.current !== null || inFlight.current !== null || !v.enabled || v.unlocked || !bioOffered()) return;
    const n = ++op.current;
    bioInFlight.current = n;
    setBioPending(true);
    setError(null);
    try {
      if ((await backend.vaultBiometricUnlock()) === true && op.current === n) await afterUnlock(n);
    } catch (e) {
      if (op.current === n) {
        setError(withoutErrorPrefix(e));
        void refreshBiometric();
      }
    } finally {
      if (bioInFlight.current === n) {
        bioInFlight.current = null;
        setBioPending(false);
      }
    }
  };

  const toggleBiometric = async () => {
    const b = bioRef.current;
    if (busy.current.disabling || busy.current.switching || b.enrolled === null || b.error || (!b.available && !b.enrolled) || !open())
      return;
    const on = !b.enrolled;
    let passcode = "";
    if (on) {
      passcode = (await d.current.askPasscode(`Enter your vault passcode to enable ${BIOMETRIC_NAME} unlock:`)) ?? "";
      if (!passcode) return;
    }
    busy.current.switching = true;
    setSwitching(true);
    bioStatus.current++;
    op.current++;
    setBio((x) => ({ ...x, error: undefined }));
    try {
      if (on) await backend.biometricEnroll(passcode);
      else await backend.biometricDisable();
      setBio((x) => ({ ...x, enrolled: on, error: undefined }));
      audit(on ? "biometric-enabled" : "biometric-disabled");
    } catch (e) {
      const enrolled = await backend.biometricHas().then((v) => v === true, () => b.enrolled);
      const what = on ? `Could not enable ${BIOMETRIC_NAME}` : `Could not turn off ${BIOMETRIC_NAME}`;
      setBio((x) => ({ ...x, enrolled, error: `${what}: ${withoutErrorPrefix(e)}` }));
    } finally {
      busy.current.switching = false;
      setSwitching(false);
    }
  };

  const offered = mode === "unlock" && bio.available && bio.enrolled === true && !bio.error;
  useEffect(() => {
    if (offered && autoOffer.current) {
      autoOffer.current = false;
      void biometricUnlock();
    }
  });

  return {
    mode,
    error,
    pending,
    bioPending,
    disabling,
    switching,
    biometric: bio,
    biometricOffered: offered,
    unlock,
    enable,
    startEnable,
    cancel,
    showLocked,
    lock,
    disable,
    biometricUnlock,
    toggleBiometric,
    refreshBiometric,
  };
}

export type VaultFlows = ReturnType<typeof useVaultFlows>;
