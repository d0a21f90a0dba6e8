// The dialog that creates or edits a saved host, including the credential
// kept for it in the secret store (never in the draft itself).
import { ADD_INTEGRATION_LABEL, INTEGRATION_MARKER, withIntegrationScript } from "../terminal/shellIntegration";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { backend, normalizeTags } from "../bridge/backend";
import { Modal } from "../shell/Modal";
import { AUTH_CHOICES, shownErrors } from "./hostEditor";
import {
  BAUD_RATES,
  credentialAction,
  DEFAULT_BAUD,
  hostName,
  protocolOf,
  sameCredentialTarget,
  stripHostBrackets,
  validateHost,
  type HostField,
  type HostProtocol,
  type SavedHost,
} from "./model";

export interface HostEditorProps {
  host: SavedHost | null;
  presetProtocol?: "telnet" | "serial";
  hosts: readonly SavedHost[];
  onSave(host: SavedHost): Promise<void>;
  onCancel(): void;
}

const DEFAULT_TINT = "#e8a87c";
const message = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

export function newHostDraft(preset?: "telnet" | "serial"): SavedHost {
  const draft: SavedHost = {
    id: crypto.randomUUID(),
    label: "",
    host: "",
    port: preset === "telnet" ? 23 : 22,
    username: "",
    key_path: "",
    group: "",
    auth: "agent",
    protocol: preset ?? "ssh",
  };
  if (preset === "serial") draft.baud = DEFAULT_BAUD;
  return draft;
}

const trimOrDrop = (h: SavedHost, key: "key_path" | "certificate_path" | "serialPort" | "group") => {
  const v = typeof h[key] === "string" ? (h[key] as string).trim() : "";
  if (v) (h as Record<string, unknown>)[key] = v;
  else delete (h as Record<string, unknown>)[key];
};

// The host as it is saved: trimmed fields, a label filled in, no secrets.
export function hostToSave(draft: SavedHost, pendingTags: string): SavedHost {
  const protocol = protocolOf(draft);
  const tags = [...(Array.isArray(draft.tags) ? draft.tags : [])];
  for (const t of normalizeTags(pendingTags)) if (!tags.includes(t)) tags.push(t);
  const h: SavedHost = { ...draft, protocol, host: stripHostBrackets(String(draft.host ?? "")), username: String(draft.username ?? "").trim() };
  for (const k of ["key_path", "certificate_path", "serialPort", "group"] as const) trimOrDrop(h, k);
  const label = String(draft.label ?? "").trim();
  h.label = label || (protocol === "serial" ? (h.serialPort as string | undefined) || "serial" : stripHostBrackets(String(draft.host ?? "").trim()));
  if (tags.length) h.tags = tags;
  else delete h.tags;
  delete h.password;
  delete h.passphrase;
  return h;
}

// A labelled field. A field that validates (`name`) reports when it is
// left, and once its message has stood it keeps the line for it, so the form
// does not jump when the message goes.
function Field({ label, name, error, slot, onLeave, children }: {
  label: string;
  name?: HostField;
  error?: string;
  slot?: boolean;
  onLeave?(name: HostField): void;
  children: ReactNode;
}) {
  return (
    <label className="prompt-field host-editor-field" onBlur={name && onLeave ? () => onLeave(name) : undefined}>
      {label}
      {children}
      {(error || slot) && <span className="field-error">{error}</span>}
    </label>
  );
}

export function HostEditor({ host, presetProtocol, hosts, onSave, onCancel }: HostEditorProps) {
  const [draft, setDraft] = useState<SavedHost>(() => (host ? { ...host } : newHostDraft(presetProtocol)));
  const [secret, setSecret] = useState("");
  const [showSecret, setShowSecret] = useState(false);
  const [stored, setStored] = useState(false);
  const [checking, setChecking] = useState(!!host);
  const [checkError, setCheckError] = useState<string | null>(null);
  const [ports, setPorts] = useState<string[]>([]);
  const [tagText, setTagText] = useState("");
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  // Fields whose messages stand (left once, or Save pressed).
  const [revealed, setRevealed] = useState<ReadonlySet<HostField>>(new Set());
  const reveal = useCallback((fields: Iterable<HostField>) => {
    setRevealed((r) => {
      const more = [...fields].filter((f) => !r.has(f));
      return more.length ? new Set([...r, ...more]) : r;
    });
  }, []);
  const leave = useCallback((field: HostField) => reveal([field]), [reveal]);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const check = useCallback(async () => {
    if (!host) return;
    setChecking(true);
    setCheckError(null);
    try {
      const has = await backend.secretHas(host.id);
      if (alive.current) setStored(!!has);
    } catch (e) {
      if (alive.current) setCheckError(message(e));
    } finally {
      if (alive.current) setChecking(false);
    }
  }, [host]);
  useEffect(() => {
    void check();
  }, [check]);

  const protocol = protocolOf(draft);
  useEffect(() => {
    if (protocol !== "serial" || ports.length) return;
    backend.listSerialPorts().then(
      (list) => {
        if (alive.current && Array.isArray(list)) setPorts(list.map((p) => (typeof p === "string" ? p : String((p as { path?: unknown })?.path ?? ""))).filter(Boolean));
      },
      () => {},
    );
  }, [protocol]); // eslint-disable-line react-hooks/exhaustive-deps

  const set = (patch: Partial<SavedHost>) => setDraft((d) => ({ ...d, ...patch }));
  const errors = validateHost(draft, hosts as SavedHost[]);
  const invalid = Object.keys(errors).length > 0;
  const shown = shownErrors(errors, draft, revealed);
  // A message that stood while its field was being typed in keeps its line.
  const standing = Object.keys(shown) as HostField[];
  useEffect(() => reveal(standing), [standing.join(), reveal]); // eslint-disable-line react-hooks/exhaustive-deps
  const field = (name: HostField) => ({ name, error: shown[name], slot: revealed.has(name), onLeave: leave });
  const secretShown = protocol === "ssh" && (draft.auth === "password" || draft.auth === "key");
  const secretLabel = draft.auth === "password" ? "Password" : "Passphrase";
  const sameTarget = sameCredentialTarget(host, draft);

  const changeProtocol = (next: HostProtocol) => {
    setSecret("");
    setDraft((d) => {
      const out: SavedHost = { ...d, protocol: next };
      if (next === "telnet" && d.port === 22) out.port = 23;
      if (next === "ssh" && d.port === 23) out.port = 22;
      if (next === "serial" && !d.baud) out.baud = DEFAULT_BAUD;
      return out;
    });
  };

  const commitTags = (text: string) => {
    const tags = [...(Array.isArray(draft.tags) ? draft.tags : [])];
    for (const t of normalizeTags(text)) if (!tags.includes(t)) tags.push(t);
    set({ tags });
    setTagText("");
  };

  const jumpChoices = hosts.filter((h) => h.id !== draft.id && protocolOf(h) === "ssh");
  const jumpIsSaved = !!draft.jump && jumpChoices.some((h) => h.id === draft.jump!.id);

  const save = async () => {
    reveal(Object.keys(errors) as HostField[]);
    if (invalid || checking || checkError !== null || saving) return;
    const out = hostToSave(draft, tagText);
    setTagText("");
    setSaving(true);
    setSaveError(null);
    try {
      const action = credentialAction(host, out, secret, stored);
      if (action === "set") await backend.secretSet(out.id, secret);
      else if (action === "delete") await backend.secretDelete(out.id);
      await onSave(out);
    } catch (e) {
      if (alive.current) setSaveError(`Could not save connection: ${message(e)}`);
    } finally {
      if (alive.current) setSaving(false);
    }
  };

  const close = () => {
    if (!saving) onCancel();
  };
  const notes = draft.sshConfig as { proxyCommand?: string; warnings?: string[] } | undefined;

  return (
    <Modal label={host ? "Edit connection" : "New connection"} className="host-editor" onEscape={close} onBackdrop={close}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <h2>{host ? "Edit connection" : "New connection"}</h2>
        <div className="host-editor-body">
          {notes && (notes.proxyCommand || notes.warnings?.length) && (
            <details className="host-editor-notes">
              <summary>SSH config import notes</summary>
              {notes.proxyCommand && <p>ProxyCommand (not executed): {notes.proxyCommand}</p>}
              <ul>
                {(notes.warnings ?? []).map((w) => (
                  <li key={w}>{w}</li>
                ))}
              </ul>
            </details>
          )}
          <Field label="Protocol">
            <select value={protocol} onChange={(e) => changeProtocol(e.target.value as HostProtocol)}>
              <option value="ssh">SSH</option>
              <option value="telnet">Telnet</option>
              <option value="serial">Serial console</option>
            </select>
          </Field>
          <Field label="Label">
            <input value={String(draft.label ?? "")} onChange={(e) => set({ label: e.target.value })} />
          </Field>
          <Field label="Group">
            <input value={String(draft.group ?? "")} onChange={(e) => set({ group: e.target.value })} />
          </Field>
          {protocol === "serial" ? (
            <>
              <Field label="Serial port" {...field("serialPort")}>
                <input list="host-editor-ports" value={String(draft.serialPort ?? "")} onChange={(e) => set({ serialPort: e.target.value })} />
                <datalist id="host-editor-ports">
                  {ports.map((p) => (
                    <option key={p} value={p} />
                  ))}
                </datalist>
              </Field>
              <Field label="Baud rate">
                <select value={Number(draft.baud ?? DEFAULT_BAUD)} onChange={(e) => set({ baud: Number(e.target.value) })}>
                  {BAUD_RATES.map((b) => (
                    <option key={b} value={b}>
                      {b}
                    </option>
                  ))}
                </select>
              </Field>
            </>
          ) : (
            <>
              <Field label="Host" {...field("host")}>
                <input value={String(draft.host ?? "")} onChange={(e) => set({ host: e.target.value })} />
              </Field>
              <Field label="Port" {...field("port")}>
                <input
                  type="number"
                  value={Number.isFinite(draft.port) ? draft.port : ""}
                  onChange={(e) => set({ port: e.target.value === "" ? NaN : Number(e.target.value) })}
                />
              </Field>
            </>
          )}
          {protocol === "ssh" && (
            <>
              <Field label="Username" {...field("username")}>
                <input value={String(draft.username ?? "")} onChange={(e) => set({ username: e.target.value })} />
                {!String(draft.username ?? "").trim() && (
                  <span className="muted">A username is required to connect. You can save this draft and fill it in later.</span>
                )}
              </Field>
              <Field label="Auth" {...field("auth")}>
                <select
                  value={draft.auth}
                  onChange={(e) => {
                    setSecret("");
                    setShowSecret(false);
                    set({ auth: e.target.value as SavedHost["auth"] });
                  }}
                >
                  {AUTH_CHOICES.map((c) => (
                    <option key={c.value} value={c.value}>
                      {c.label}
                    </option>
                  ))}
                </select>
              </Field>
              {draft.auth === "key" && (
                <>
                  <Field label="Key path" {...field("key_path")}>
                    <input
                      value={String(draft.key_path ?? "")}
                      onChange={(e) => {
                        setSecret("");
                        set({ key_path: e.target.value });
                      }}
                    />
                  </Field>
                  <Field label="Certificate (optional)" {...field("certificate_path")}>
                    <input value={String(draft.certificate_path ?? "")} onChange={(e) => set({ certificate_path: e.target.value })} />
                  </Field>
                </>
              )}
              {secretShown && (
                <div className="host-editor-secret">
                  <Field label={secretLabel}>
                    <input
                      type={showSecret ? "text" : "password"}
                      autoComplete="off"
                      value={secret}
                      placeholder={
                        stored && sameTarget
                          ? "•••••••• saved in Keychain — leave blank to keep"
                          : draft.auth === "key"
                            ? "(only if the key has a passphrase)"
                            : "leave blank to be prompted on connect"
                      }
                      onChange={(e) => setSecret(e.target.value)}
                    />
                  </Field>
                  <button type="button" onClick={() => setShowSecret((s) => !s)}>
                    {(showSecret ? "Hide " : "Show ") + secretLabel.toLowerCase()}
                  </button>
                  {stored && !sameTarget && (
                    <p className="muted">
                      The previous credential will be removed on save. Enter a credential for the new auth method or key if needed.
                    </p>
                  )}
                  <p className="muted">
                    {secretLabel}s are stored in your <b>system keyring</b>, never in plaintext on disk.
                  </p>
                </div>
              )}
              <Field label="Jump host (ProxyJump)" {...field("jump")}>
                <select
                  value={draft.jump ? (jumpIsSaved ? draft.jump.id : "__embedded") : ""}
                  onChange={(e) => {
                    const v = e.target.value;
                    if (v === "__embedded") return;
                    const picked = jumpChoices.find((h) => h.id === v);
                    setDraft((d) => {
                      const out = { ...d };
                      if (picked) out.jump = { ...picked };
                      else delete out.jump;
                      return out;
                    });
                  }}
                >
                  <option value="">None (direct)</option>
                  {draft.jump && !jumpIsSaved && <option value="__embedded">{`${hostName(draft.jump)} (embedded jump)`}</option>}
                  {jumpChoices.map((h) => (
                    <option key={h.id} value={h.id}>
                      {hostName(h)}
                    </option>
                  ))}
                </select>
              </Field>
              <label className="label-inline">
                <input type="checkbox" checked={!!draft.strict} onChange={(e) => set({ strict: e.target.checked })} />
                Strict host-key check
              </label>
              <label className="label-inline">
                <input type="checkbox" checked={!!draft.persistent} onChange={(e) => set({ persistent: e.target.checked })} />
                Persistent session (tmux)
              </label>
            </>
          )}
          {stored && !secretShown && (
            <p className="muted">
              This connection's saved credential will be removed from your Keychain when you save, because the selected auth method
              doesn't use one.
            </p>
          )}
          <Field label="Color tag">
            <span className="host-editor-tint">
              <input
                type="color"
                value={typeof draft.tint === "string" && draft.tint ? draft.tint : DEFAULT_TINT}
                onChange={(e) => set({ tint: e.target.value })}
              />
              <button
                type="button"
                onClick={() =>
                  setDraft((d) => {
                    const out = { ...d };
                    delete out.tint;
                    return out;
                  })
                }
              >
                clear
              </button>
            </span>
          </Field>
          <Field label="Startup commands">
            <textarea
              placeholder="One command per line, run on connect"
              value={String(draft.onConnect ?? "")}
              onChange={(e) => set({ onConnect: e.target.value })}
            />
            {!String(draft.onConnect ?? "").includes(INTEGRATION_MARKER) && (
              <button
                type="button"
                className="host-editor-link"
                onClick={() => set({ onConnect: withIntegrationScript(String(draft.onConnect ?? "")) })}
              >
                {ADD_INTEGRATION_LABEL}
              </button>
            )}
          </Field>
          <Field label="Tags">
            <span className="host-editor-tags">
              {(Array.isArray(draft.tags) ? draft.tags : []).map((t) => (
                <span key={t} className="tag-chip">
                  #{t}
                  <button
                    type="button"
                    aria-label={`Remove tag ${t}`}
                    onClick={() => set({ tags: (draft.tags as string[]).filter((x) => x !== t) })}
                  >
                    ✕
                  </button>
                </span>
              ))}
              <input
                placeholder="add tag…"
                value={tagText}
                onChange={(e) => {
                  const v = e.target.value;
                  if (/[\s,]/.test(v)) commitTags(v);
                  else setTagText(v);
                }}
                onKeyDown={(e) => {
                  if (e.key === "Enter" && tagText) {
                    e.preventDefault();
                    commitTags(tagText);
                  } else if (e.key === "Backspace" && tagText === "" && Array.isArray(draft.tags) && draft.tags.length) {
                    set({ tags: draft.tags.slice(0, -1) });
                  }
                }}
              />
            </span>
          </Field>
        </div>
        {/* The footer stays in view however far the fields scroll. */}
        <div className="host-editor-foot">
          {checking && <p className="muted">Checking saved credential…</p>}
          {checkError !== null && (
            <p className="field-error" role="alert">
              Could not check the saved credential: {checkError}{" "}
              <button type="button" onClick={() => void check()}>
                Retry
              </button>
            </p>
          )}
          {saveError && (
            <p className="field-error" role="alert">
              {saveError}
            </p>
          )}
          <div className="modal-actions">
            <button type="button" onClick={close}>
              Cancel
            </button>
            <button
              type="submit"
              className="btn-accent"
              disabled={Object.keys(shown).length > 0 || checking || checkError !== null || saving}
            >
              {saving ? "Saving…" : "Save"}
            </button>
          </div>
        </div>
      </form>
    </Modal>
  );
}
