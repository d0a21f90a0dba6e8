// The team sharing panel: this device's identity and publishing it, the
// roster with its key-change alarm, adding a member after an out-of-band
// fingerprint check, sealing a host or snippet to a member, the inbox of
// grants addressed to this device with import, and the grants this device
// sent with revocation. One action at a time; a refresh that an older one
// started or that ends after the panel closed is dropped.
import { useCallback, useEffect, useRef, useState } from "react";
import { backend } from "../bridge/backend";
import { confirm as confirmDialog } from "../platform/dialog";
import { writeText } from "../platform/clipboard";
import { FeatureDialog } from "../shell/FeatureDialog";
import { backendSharingCore, checkGrantStillValid, createSharing, importSharedItem, type Identity, type Inbox, type Sharing, type SharedTransport } from "./sharing";
import {
  createPinStore,
  memberName,
  parsePublicKey,
  refreshFingerprints,
  sharedItemName,
  validateGrant,
  type ItemType,
  type KeyChange,
  type SharedItem,
  type SharingGrant,
  type TeamMember,
} from "./sharingModel";
import { syncEngine } from "./syncService";
import "../styles/sharing.css";

export interface SharingPanelProps {
  hosts: readonly SharedItem[];
  // Saves an imported host into the host list.
  importHost(host: SharedItem): Promise<void>;
  // The team documents' transport: the page's sync engine unless given.
  transport?: SharedTransport;
  onClose(): void;
}

type Message = { kind: "ok" | "info" | "error"; text: string };

const errorText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e)).replace(/^Error: /, "");

// One queue and one set of pins per device, whatever panel is open.
const sharingByTransport = new WeakMap<SharedTransport, Sharing>();
function sharingFor(transport: SharedTransport): Sharing {
  let s = sharingByTransport.get(transport);
  if (!s) sharingByTransport.set(transport, (s = createSharing(transport, backendSharingCore)));
  return s;
}
const pins = createPinStore(() => globalThis.localStorage ?? null);

const ackKey = (memberId: string, key: string) => `${memberId}\n${key}`;

export function SharingPanel({ hosts, importHost, transport = syncEngine, onClose }: SharingPanelProps) {
  const sharing = sharingFor(transport);
  const [identity, setIdentity] = useState<Identity | null>(null);
  const [label, setLabel] = useState("");
  const [snippets, setSnippets] = useState<SharedItem[]>([]);
  const [roster, setRoster] = useState<TeamMember[]>([]);
  const [inbox, setInbox] = useState<Pick<Inbox, "opened" | "unopenable">>({ opened: [], unopenable: [] });
  const [sent, setSent] = useState<SharingGrant[]>([]);
  const [changes, setChanges] = useState<KeyChange[]>([]);
  const [acks, setAcks] = useState<Set<string>>(new Set());
  const [pinWarning, setPinWarning] = useState(false);
  const [syncRunning, setSyncRunning] = useState(false);
  const [loading, setLoading] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [localError, setLocalError] = useState<string | null>(null);
  const [action, setAction] = useState<string | null>(null);
  const [message, setMessage] = useState<Message | null>(null);
  const [keyText, setKeyText] = useState("");
  const [memberLabel, setMemberLabel] = useState("");
  const [parsed, setParsed] = useState<{ text: string; member: TeamMember } | null>(null);
  const [parseError, setParseError] = useState<string | null>(null);
  const [verified, setVerified] = useState(false);
  const [itemChoice, setItemChoice] = useState("");
  const [memberChoice, setMemberChoice] = useState("");
  const seq = useRef(0);
  const open = useRef(true);

  const refresh = useCallback(async () => {
    const mine = ++seq.current;
    const current = () => open.current && mine === seq.current;
    const running = transport.isSyncRunning();
    setSyncRunning(running);
    setRoster([]);
    setInbox({ opened: [], unopenable: [] });
    setSent([]);
    setChanges([]);
    setAcks(new Set());
    setLoadError(null);
    if (!running) return;
    setLoading(true);
    try {
      const [read, me] = await Promise.all([sharing.loadRoster(), sharing.identity()]);
      const members = await refreshFingerprints(read);
      const box = await sharing.loadInbox(members);
      const pinned = pins.checkPins(members);
      if (!current()) return;
      setRoster(members);
      setInbox({ opened: box.opened, unopenable: box.unopenable });
      setChanges(pinned.changes);
      setPinWarning(!pinned.persistenceOk);
      const mineSent: SharingGrant[] = [];
      for (const g of box.grants) {
        try {
          const grant = validateGrant(g);
          if (grant.senderPublicKey === me.publicKey) mineSent.push(grant);
        } catch {
          // a malformed grant is nobody's to revoke here
        }
      }
      setSent(mineSent);
    } catch (e) {
      if (current()) setLoadError(`Couldn't load the shared roster/grants: ${errorText(e)}`);
    } finally {
      if (current()) setLoading(false);
    }
  }, [sharing, transport]);

  const loadLocal = useCallback(async () => {
    const errors: string[] = [];
    const [me, list] = await Promise.allSettled([sharing.identity(), backend.loadSnippets()]);
    if (!open.current) return;
    if (me.status === "fulfilled") setIdentity(me.value);
    else errors.push(`Could not load device identity: ${errorText(me.reason)}`);
    if (list.status === "fulfilled") setSnippets(list.value as SharedItem[]);
    else errors.push(`Could not load local snippets: ${errorText(list.reason)}`);
    setLocalError(errors.length ? errors.join(" ") : null);
    await refresh();
  }, [refresh, sharing]);

  useEffect(() => {
    open.current = true;
    void loadLocal();
    return () => {
      open.current = false;
    };
  }, [loadLocal]);

  // The pasted key is read as it changes; the result names the text it is for.
  useEffect(() => {
    let live = true;
    setVerified(false);
    if (!keyText.trim()) {
      setParsed(null);
      setParseError(null);
      return;
    }
    parsePublicKey(keyText, "", Date.now()).then(
      (member) => live && (setParsed({ text: keyText, member }), setParseError(null)),
      (e) => live && (setParsed(null), setParseError(errorText(e))),
    );
    return () => {
      live = false;
    };
  }, [keyText]);

  const busy = action !== null || loading;
  const changed = (memberId: string) => changes.some((c) => c.memberId === memberId);
  const meInRoster = identity ? roster.find((m) => m.memberId === identity.memberId && m.publicKey === identity.publicKey) : undefined;

  async function run(name: string, step: () => Promise<void>) {
    if (action) return;
    setAction(name);
    setMessage(null);
    try {
      await step();
    } catch (e) {
      if (open.current) setMessage({ kind: "error", text: errorText(e) });
    } finally {
      if (open.current) setAction(null);
    }
  }
  const say = (kind: Message["kind"], text: string) => open.current && setMessage({ kind, text });

  const publish = () =>
    run("publish", async () => {
      const name = label.trim() || "My device";
      await sharing.publishSelf(name);
      say("ok", `Published “${name}” to the team roster.`);
      await refresh();
    });

  const addMember = () =>
    run("add", async () => {
      if (!parsed || parsed.text !== keyText) throw new Error("Enter a valid public key first.");
      if (identity && parsed.member.publicKey === identity.publicKey)
        throw new Error("That is your own key — use “Publish me to the team” instead.");
      if (!verified) throw new Error("Confirm the fingerprint out-of-band before adding.");
      await sharing.addMember({ ...parsed.member, label: memberLabel.trim() || "Member", publishedAt: Date.now() });
      say("ok", "Member added to the team roster.");
      setKeyText("");
      setMemberLabel("");
      setVerified(false);
      await refresh();
    });

  const trustKey = (change: KeyChange) =>
    run("trust", async () => {
      if (!acks.has(ackKey(change.memberId, change.currentKey)))
        throw new Error("Re-verify the new fingerprint out-of-band before trusting it.");
      const members = await refreshFingerprints(await sharing.loadRoster());
      pins.checkPins(members);
      const member = members.find((m) => m.memberId === change.memberId);
      if (!member || member.publicKey !== change.currentKey) throw new Error("The roster changed again — refresh before re-verifying.");
      const who = member.label || "member";
      if (pins.repin(member)) say("ok", `Re-pinned ${who}'s new key after re-verification.`);
      else say("error", "Verified for this session only: the key pin could not be saved. Fix device storage before restarting.");
      await refresh();
    });

  const removeMember = (member: TeamMember) =>
    run("remove", async () => {
      const yes = await confirmDialog(
        `Remove ${member.label || "this member"} from the team roster and drop every grant sealed to them? This affects the WHOLE team and cannot be undone.\n\n` +
          "IMPORTANT: to fully cut them off you must ALSO rotate the team sync code — a removed member who kept it still holds the shared transport key.",
        { title: "Remove member", kind: "warning" },
      );
      if (!yes) return;
      await sharing.removeTeamMember(member.memberId);
      say("info", `Removed ${member.label || "member"} and dropped their grants. To fully cut them off, ROTATE the team sync code — they may still hold the shared transport key.`);
      await refresh();
    });

  const share = () =>
    run("share", async () => {
      if (!itemChoice) throw new Error("Pick a host or snippet to share.");
      if (!meInRoster) throw new Error("Publish this device to the team roster before sharing, so recipients can verify the sender.");
      const member = roster.find((m) => m.memberId === memberChoice);
      if (!member) throw new Error("Pick a roster member to share with.");
      if (changed(member.memberId)) throw new Error("This member's published key changed — re-verify their fingerprint before sharing.");
      const [kind, ...rest] = itemChoice.split(":");
      const id = rest.join(":");
      const type = kind as ItemType;
      const item = (type === "host" ? hosts : snippets).find((x) => x.id === id);
      if (!item) throw new Error("That item no longer exists.");
      await sharing.shareItem(member, type, item);
      const name = sharedItemName(type, item);
      say("ok", type === "host"
        ? `Shared “${name}” — the host's password/passphrase were stripped before sealing.`
        : `Shared “${name}” with ${memberName(member)}.`);
      await refresh();
    });

  const accept = (grant: SharingGrant) =>
    run("import", async () => {
      if (!transport.isSyncRunning()) throw new Error("Team sync must be running to verify this grant before importing.");
      const members = await refreshFingerprints(await sharing.loadRoster());
      const pinned = pins.checkPins(members);
      if (!checkGrantStillValid(grant, await sharing.loadGrants()))
        throw new Error("This grant changed or was revoked. Refresh the inbox before importing.");
      const sender = members.find((m) => m.publicKey === grant.senderPublicKey);
      if (!sender || pinned.changes.some((c) => c.memberId === sender.memberId))
        throw new Error("The sender is removed or their key changed. Verify the roster before importing.");
      const opened = await sharing.openGrant(grant, members);
      const item = await importSharedItem(opened, {
        upsertHost: importHost,
        loadSnippets: backend.loadSnippets,
        saveSnippets: backend.saveSnippets,
      });
      if (grant.itemType === "snippet") setSnippets((await backend.loadSnippets()) as SharedItem[]);
      say("ok", `Imported “${sharedItemName(grant.itemType, item)}” into your ${grant.itemType === "host" ? "hosts" : "snippets"}.`);
    });

  const revoke = (grant: SharingGrant) =>
    run("revoke", async () => {
      await sharing.revokeGrant(grant.grantId);
      say("ok", "Grant revoked.");
      await refresh();
    });

  const copyKey = () =>
    run("copy", async () => {
      if (!identity) return;
      try {
        await writeText(identity.publicKey);
      } catch {
        throw new Error("Clipboard is unavailable.");
      }
      say("ok", "Public key copied — send it to a teammate to be added.");
    });

  const shareReady = syncRunning && !loadError;
  const chosenMember = roster.find((m) => m.memberId === memberChoice);
  const senderOf = (g: SharingGrant) => roster.find((m) => m.publicKey === g.senderPublicKey);

  return (
    <FeatureDialog
      title="Team sealed sharing"
      description="Seal a host or snippet to one teammate's key — only they can open it. Sealed end-to-end, on top of your team cloud sync."
      className="sharing-panel"
      onClose={onClose}
    >
      {message && (
        <p className={`sharing-message sharing-${message.kind}`} role={message.kind === "error" ? "alert" : "status"}>
          {message.text}
        </p>
      )}
      {!syncRunning && (
        <div className="sharing-note sharing-sync-off">
          Team cloud sync is not running. Enable sync (Settings → Sync) to load the roster, share, and receive grants. Your device
          identity is shown below and needs no sync.{" "}
          <button type="button" className="btn" disabled={busy} onClick={() => void refresh()}>
            Check again
          </button>
        </div>
      )}
      {loadError && (
        <div className="feature-error sharing-load-error">
          {loadError}{" "}
          <button type="button" className="btn" disabled={busy} onClick={() => void refresh()}>
            Retry
          </button>
        </div>
      )}
      {localError && (
        <div className="feature-error sharing-local-error">
          {localError}{" "}
          <button type="button" className="btn" disabled={busy} onClick={() => void loadLocal()}>
            Retry local data
          </button>
        </div>
      )}
      {pinWarning && (
        <p className="feature-error">
          Key pins can't be saved on this device (storage unavailable or full), so they won't survive a restart and the key-change
          alarm is weakened. Fix device storage before trusting new shares.
        </p>
      )}
      {changes.length > 0 && (
        <section className="sharing-alarm" role="alert">
          <h3>Roster key change detected</h3>
          <p>
            A published public key changed for{" "}
            {changes.length === 1 ? "a member you had already verified" : `${changes.length} members you had already verified`}. Anyone
            with the team sync code can substitute a member's key so future shares seal to <b>them</b> instead. Do NOT trust the new key
            until you re-verify the fingerprint out-of-band. Sharing with these members is blocked until you do.
          </p>
          {changes.map((c) => {
            const key = ackKey(c.memberId, c.currentKey);
            return (
              <div key={key} className="sharing-change" data-member-id={c.memberId}>
                <b>{c.label}</b>
                <div>
                  Previously verified: <code>{c.pinnedFingerprint || "(unknown)"}</code>
                </div>
                <div>
                  Now published: <code>{c.currentFingerprint}</code>
                </div>
                <label>
                  <input
                    type="checkbox"
                    checked={acks.has(key)}
                    onChange={(e) =>
                      setAcks((s) => {
                        const next = new Set(s);
                        if (e.target.checked) next.add(key);
                        else next.delete(key);
                        return next;
                      })
                    }
                  />{" "}
                  I re-verified the NEW fingerprint with this member out-of-band.
                </label>
                <button type="button" className="btn" disabled={busy} onClick={() => void trustKey(c)}>
                  Trust new key
                </button>
              </div>
            );
          })}
        </section>
      )}

      <section className="sharing-identity">
        <h3>My device identity</h3>
        {identity ? (
          <>
            <p className="muted">Read this fingerprint aloud to teammates over a trusted channel so they can verify your key (TOFU).</p>
            <code className="sharing-fingerprint">{identity.fingerprint}</code>{" "}
            <button type="button" className="btn" disabled={busy} onClick={() => void copyKey()}>
              Copy my public key
            </button>
            <div className="muted sharing-member-id">{identity.memberId.slice(0, 16)}…</div>
            <label className="prompt-field">
              <span>Device label</span>
              <input value={label} onChange={(e) => setLabel(e.target.value)} />
            </label>
            <button type="button" className="btn" disabled={busy || !shareReady} onClick={() => void publish()}>
              Publish me to the team
            </button>
          </>
        ) : (
          <p className="muted">{localError ? "Device identity unavailable. Retry local data above." : "Preparing this device's sharing identity…"}</p>
        )}
      </section>

      <section className="sharing-roster">
        <h3>Team roster</h3>
        {roster.length === 0 ? (
          <p className="muted">
            {loading
              ? "Loading roster…"
              : loadError
                ? "Roster unavailable. Retry the shared-data load above."
                : syncRunning
                  ? "No members yet. Publish yourself, or add a teammate by their public key below."
                  : "Roster loads when team sync is running."}
          </p>
        ) : (
          roster.map((m) => {
            const me = identity?.memberId === m.memberId;
            return (
              <div key={m.memberId} className="sharing-row sharing-member" data-member-id={m.memberId}>
                <span>
                  {m.label || "(unnamed)"}
                  {me && " · you"}
                  {changed(m.memberId) && <span className="sharing-changed"> key changed — re-verify</span>}
                </span>
                <code>{m.fingerprint}</code>
                {!me && (
                  <button type="button" className="btn btn-danger" title="Remove member (revoke fully)" disabled={busy} onClick={() => void removeMember(m)}>
                    Remove
                  </button>
                )}
              </div>
            );
          })
        )}
      </section>

      <details className="sharing-add">
        <summary>Add a member by public key</summary>
        <label className="prompt-field">
          <span>Their base64 public key</span>
          <textarea value={keyText} placeholder="Paste the public key they sent you" onChange={(e) => setKeyText(e.target.value)} />
        </label>
        <label className="prompt-field">
          <span>Label</span>
          <input value={memberLabel} onChange={(e) => setMemberLabel(e.target.value)} />
        </label>
        {parseError && <p className="field-error">{parseError}</p>}
        {parsed && parsed.text === keyText && (
          <div className="sharing-confirm">
            <p>Confirm THIS fingerprint matches what they read to you out-of-band:</p>
            <code className="sharing-fingerprint">{parsed.member.fingerprint}</code>
            <label>
              <input type="checkbox" checked={verified} onChange={(e) => setVerified(e.target.checked)} /> I verified this fingerprint
              out-of-band.
            </label>
          </div>
        )}
        <button
          type="button"
          className="btn"
          disabled={busy || !shareReady || !parsed || parsed.text !== keyText || !verified}
          onClick={() => void addMember()}
        >
          Add to roster
        </button>
      </details>

      <section className="sharing-share">
        <h3>Share a host or snippet</h3>
        <p className="muted">Host passwords &amp; passphrases are stripped before sealing — the teammate connects with their own credentials.</p>
        <label className="prompt-field">
          <span>Item</span>
          <select value={itemChoice} onChange={(e) => setItemChoice(e.target.value)}>
            <option value="">Choose…</option>
            <optgroup label="Hosts">
              {hosts.map((h) => (
                <option key={h.id} value={`host:${h.id}`}>
                  {sharedItemName("host", h)}
                </option>
              ))}
            </optgroup>
            <optgroup label="Snippets">
              {snippets.map((s) => (
                <option key={s.id} value={`snippet:${s.id}`}>
                  {sharedItemName("snippet", s)}
                </option>
              ))}
            </optgroup>
          </select>
        </label>
        <label className="prompt-field">
          <span>To</span>
          <select value={memberChoice} onChange={(e) => setMemberChoice(e.target.value)}>
            <option value="">Choose member…</option>
            {roster
              .filter((m) => m.memberId !== identity?.memberId)
              .map((m) => (
                <option key={m.memberId} value={m.memberId}>
                  {`${memberName(m)} — ${m.fingerprint}${changed(m.memberId) ? "  ⚠ key changed" : ""}`}
                </option>
              ))}
          </select>
        </label>
        <button
          type="button"
          className="btn btn-accent"
          disabled={busy || !shareReady || !itemChoice || !chosenMember || changed(chosenMember.memberId)}
          onClick={() => void share()}
        >
          Seal &amp; share
        </button>
      </section>

      <section className="sharing-inbox">
        <h3>Inbox</h3>
        <p className="muted">
          Imports are saved separately from your local items. Imported hosts omit startup commands, agent forwarding, and device credential
          paths; configure these after review.
        </p>
        <button type="button" className="btn" disabled={busy} onClick={() => void refresh()}>
          Refresh
        </button>
        {loading && <p className="muted">Refreshing sealed shares…</p>}
        {inbox.opened.length === 0 && inbox.unopenable.length === 0 ? (
          <p className="muted">
            {loading
              ? "Verifying roster and grants…"
              : loadError
                ? "Inbox unavailable. Retry the shared-data load above."
                : syncRunning
                  ? "Nothing shared with you yet. Ask a teammate to share with your published device key."
                  : "Inbox loads when team sync is running."}
          </p>
        ) : (
          <>
            {inbox.opened.map(({ grant, item }) => {
              const sender = senderOf(grant);
              const senderChanged = !sender || changed(sender.memberId);
              return (
                <div key={grant.grantId} className="sharing-row sharing-grant" data-grant-id={grant.grantId}>
                  <b>{sharedItemName(grant.itemType, item)}</b>
                  {senderChanged ? (
                    <span className="sharing-changed">
                      Sender's key changed since you pinned it — re-verify their fingerprint (roster above) before importing.
                    </span>
                  ) : (
                    <>
                      <span className="muted">{`${grant.itemType} from ${sender.label || "Unnamed member"} · ${sender.fingerprint}`}</span>
                      <button type="button" className="btn" disabled={busy} onClick={() => void accept(grant)}>
                        Accept &amp; import
                      </button>
                    </>
                  )}
                </div>
              );
            })}
            {inbox.unopenable.map(({ grant, reason }, i) => (
              <div key={`refused-${i}`} className="sharing-row sharing-refused" data-grant-id={String(grant.grantId ?? "")}>
                <b>{`${String(grant.itemType ?? "item")} grant`}</b>
                <span className="field-error">{`Refused: ${reason}`}</span>
              </div>
            ))}
          </>
        )}
      </section>

      {sent.length > 0 && (
        <section className="sharing-sent">
          <h3>Grants you've shared</h3>
          {sent.map((g) => {
            const to = roster.find((m) => m.memberId === g.recipientId);
            return (
              <div key={g.grantId} className="sharing-row sharing-sent-grant" data-grant-id={g.grantId}>
                <span>{`${g.itemType} → ${to?.label || g.recipientId.slice(0, 8)}`}</span>
                <span className="muted">{new Date(g.createdAt).toLocaleString()}</span>
                <button type="button" className="btn" title="Revoke this grant" disabled={busy} onClick={() => void revoke(g)}>
                  Revoke
                </button>
              </div>
            );
          })}
        </section>
      )}
    </FeatureDialog>
  );
}
