// The runbooks panel: the library kept on this device, the Markdown editor,
// and the preview with a run button under each runnable block. Every run
// passes the gate: trust once per revision in this panel, then confirmation
// of the exact argument vector, destination and working folder; anything
// that changes in between drops the launch.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { createPortal } from "react-dom";
import type { HostRecord, Location } from "../bridge/backend";
import { runCommand, type CommandHandle } from "../bridge/exec";
import { renderNoteMarkdown } from "../notes/markdown";
import { confirm } from "../platform/dialog";
import { FeatureDialog } from "../shell/FeatureDialog";
import { PLATFORM } from "../shell/platform";
import {
  extractRunbookBlocks,
  fingerprintText,
  hostTarget,
  isSameRevision,
  isSshHost,
  keepAside,
  loadRunbooks,
  MAX_BODY,
  MAX_RUNBOOKS,
  MAX_TITLE,
  newRunbookId,
  readRunbooks,
  reviewJson,
  reviseRunbook,
  RunGate,
  runbookBlockArgv,
  RUNBOOKS_KEY,
  saveRunbooks,
  truncateForReview,
  type Runbook,
  type RunbookBlock,
} from "./model";
import { OUTPUT_LIMIT } from "./runAcross";
import "../styles/runbooks.css";

export interface RunbooksPanelProps {
  hosts: readonly HostRecord[];
  initialRunbookId?: string | null;
  resolveLocationHost?(location: Location): Promise<HostRecord | null>;
  sshBlocked: boolean;
  onClose(): void;
}

interface BlockOutput {
  stdout: string;
  stderr: string;
  truncated: boolean;
  status: string;
  review: string;
  error?: string;
}

const KEPT_OUTPUTS = 20;
const FLUSH_MS = 50;
const PLATFORM_NAME = PLATFORM === "windows" ? "Windows" : PLATFORM === "macos" ? "macOS" : "Linux";
const LOCAL_LABEL = `Local ${PLATFORM_NAME}`;

export const TEXT = {
  cancelled: "Execution cancelled because the runbook, destination, parameters, or vault state changed. Review and run again.",
  otherWindowUnsaved: "Runbooks changed in another window. Save your in-memory text before reloading.",
  otherWindowRunning: "The saved runbook changed during execution. Reopen the panel after this run to review it.",
  otherWindow: "Runbooks changed in another window. Review the current revision before running.",
  unreadable:
    "The saved runbooks could not be read. This panel is read only so the stored value stays untouched; reset to keep the old value aside and start again.",
  unreadableUnavailable: "The saved runbooks could not be read because local storage is unavailable. This panel is read only.",
  keepAsideFailed: "Could not keep the unreadable runbooks aside. Local storage is unavailable or full.",
} as const;

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e)).replace(/^Error: /, "");
const titleOf = (r: Pick<Runbook, "title">) => r.title || "Untitled runbook";
const hostLabel = (h: HostRecord) => (typeof h.label === "string" && h.label ? h.label : h.host);

// The outputs kept once `index` starts: its own and at most 19 others, those
// with the highest positions.
function keepOutputs(outputs: Record<number, BlockOutput>, index: number, next: BlockOutput): Record<number, BlockOutput> {
  const others = Object.keys(outputs)
    .map(Number)
    .filter((k) => k !== index)
    .sort((a, b) => b - a)
    .slice(0, KEPT_OUTPUTS - 1);
  const kept: Record<number, BlockOutput> = { [index]: next };
  for (const k of others) kept[k] = outputs[k];
  return kept;
}

export function RunbooksPanel({ hosts, initialRunbookId, resolveLocationHost, sshBlocked, onClose }: RunbooksPanelProps) {
  const [loaded] = useState(() => readRunbooks());
  const [unreadable, setUnreadable] = useState(loaded.unreadable);
  const readOnly = unreadable !== null;
  const [list, setList] = useState<Runbook[]>(loaded.list);
  const [saved, setSaved] = useState(true);
  const [selectedId, setSelectedId] = useState<string | null>(
    () => loaded.list.find((r) => r.id === initialRunbookId)?.id ?? loaded.list[0]?.id ?? null,
  );
  const [preview, setPreview] = useState(false);
  const [destination, setDestination] = useState("");
  const [cwd, setCwd] = useState("");
  const [values, setValues] = useState<Record<string, string>>({});
  const [outputs, setOutputs] = useState<Record<number, BlockOutput>>({});
  const [busy, setBusy] = useState<null | "review" | "running">(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const gate = useRef(new RunGate());
  const running = useRef<CommandHandle | null>(null);
  const mounted = useRef(true);
  const busyRef = useRef(false);
  const importGeneration = useRef(0);
  const fileInput = useRef<HTMLInputElement>(null);

  const selected = list.find((r) => r.id === selectedId) ?? null;
  let blocks: RunbookBlock[] = [];
  try {
    blocks = selected ? extractRunbookBlocks(selected.body) : [];
  } catch {
    blocks = [];
  }
  const params = useMemo(() => [...new Set(blocks.flatMap((b) => b.params))], [blocks.map((b) => b.params.join(",")).join(";")]);

  const sshHosts = hosts.filter((h) => typeof h.id === "string" && isSshHost(h));
  const destHost = destination.startsWith("ssh:") ? (sshHosts.find((h) => h.id === destination.slice(4)) ?? null) : null;
  let fingerprint = "";
  let fingerprintError = "";
  if (destHost) {
    try {
      fingerprint = fingerprintText(destHost, hosts);
    } catch (e) {
      fingerprintError = messageOf(e);
    }
  }
  const reviewKey = JSON.stringify([selectedId, selected?.body ?? null, destination, cwd, values, fingerprint, fingerprintError, sshBlocked]);
  const keyRef = useRef(reviewKey);
  const savedRef = useRef(saved);
  const listRef = useRef(list);
  // Any change of destination, working folder or parameters drops a request in progress.
  if (keyRef.current !== reviewKey) gate.current.invalidate();
  keyRef.current = reviewKey;
  savedRef.current = saved;
  listRef.current = list;

  useEffect(() => {
    mounted.current = true;
    const g = gate.current;
    return () => {
      mounted.current = false;
      g.invalidate();
      running.current?.cancel();
    };
  }, []);

  const persist = (next: Runbook[]): boolean => {
    if (readOnly) return false;
    const ok = saveRunbooks(next);
    setSaved(ok);
    return ok;
  };

  // Another window changed the stored list.
  useEffect(() => {
    const onStorage = (e: StorageEvent) => {
      if (e.key !== null && e.key !== RUNBOOKS_KEY) return;
      gate.current.invalidate();
      if (!savedRef.current) return setNotice(TEXT.otherWindowUnsaved);
      if (busyRef.current) return setNotice(TEXT.otherWindowRunning);
      const fresh = readRunbooks();
      setUnreadable(fresh.unreadable);
      setList(fresh.list);
      setSelectedId((id) => fresh.list.find((r) => r.id === id)?.id ?? fresh.list[0]?.id ?? null);
      setValues({});
      setOutputs({});
      setNotice(TEXT.otherWindow);
    };
    window.addEventListener("storage", onStorage);
    return () => window.removeEventListener("storage", onStorage);
  }, []);

  const disabled = busy !== null;

  const addRunbook = (title: string, body: string): boolean => {
    if (list.length >= MAX_RUNBOOKS) {
      setError("The library is limited to 50 runbooks.");
      return false;
    }
    const r: Runbook = { id: newRunbookId(), title: title.slice(0, MAX_TITLE), body, updatedAt: Date.now() };
    const next = [...list, r];
    setList(next);
    persist(next);
    select(r.id);
    setError(null);
    return true;
  };

  const select = (id: string | null) => {
    gate.current.invalidate();
    setSelectedId(id);
    setValues({});
    setOutputs({});
    setPreview(false);
  };

  const edit = (changes: Partial<Pick<Runbook, "title" | "body">>) => {
    if (!selected || readOnly) return;
    const revised = reviseRunbook(selected, changes, Date.now());
    const next = list.map((r) => (r.id === selected.id ? revised : r));
    gate.current.revoke(selected.id);
    setOutputs({});
    setError(null);
    setList(next);
    persist(next);
  };

  const importFile = async (file: File) => {
    const generation = ++importGeneration.current;
    if (file.size > MAX_BODY) return setError("File exceeds 256,000 bytes.");
    const text = await file.text();
    if (!mounted.current || generation !== importGeneration.current) return;
    if (text.length > MAX_BODY) return setError("Runbook is too large.");
    addRunbook(file.name, text);
  };

  const remove = async () => {
    if (!selected) return;
    const ok = await confirm(`Delete ${reviewJson(titleOf(selected))}? Scheduled jobs referencing it will stop running.`, {
      title: "Delete runbook",
      kind: "warning",
      okLabel: "Delete",
      cancelLabel: "Cancel",
    });
    if (!ok || !mounted.current) return;
    const base = saved ? loadRunbooks() : listRef.current;
    const next = base.filter((r) => r.id !== selected.id);
    if (!saveRunbooks(next)) return setError("Could not delete the runbook (storage unavailable or full).");
    setSaved(true);
    gate.current.revoke(selected.id);
    setList(next);
    select(next[0]?.id ?? null);
  };

  const reset = () => {
    if (!unreadable?.raw) return;
    if (!keepAside(RUNBOOKS_KEY, unreadable.raw, new Date())) return setError(TEXT.keepAsideFailed);
    setUnreadable(null);
    setList([]);
    select(null);
    setSaved(true);
  };

  const runBlock = async (block: RunbookBlock) => {
    const runbook = selected;
    if (busyRef.current || !runbook || !blocks.some((b) => b.codeIndex === block.codeIndex && b.code === block.code)) return;
    busyRef.current = true;
    setBusy("review");
    setError(null);
    const key = reviewKey;
    const wasSaved = saved;
    const storedNow = () => loadRunbooks().find((r) => r.id === runbook.id);
    const current = () => mounted.current && keyRef.current === key && (!wasSaved || isSameRevision(runbook, storedNow()));
    let launched = false;
    try {
      if (fingerprintError) throw new Error(fingerprintError);
      if (destination !== "local" && !destHost) throw new Error("Choose Local or an available SSH host.");
      if (!cwd.startsWith("/") || cwd.includes("\0")) throw new Error("Enter an absolute working directory on the chosen host.");
      if (destHost && sshBlocked) throw new Error("Unlock the vault before running on SSH.");
      if (wasSaved && !isSameRevision(runbook, storedNow())) throw new Error("The saved runbook changed. Reopen the panel and review its current revision.");
      const argv = runbookBlockArgv(block.language, block.code, values, destHost ? "linux" : PLATFORM);
      const review = [
        `Target: ${reviewJson(destHost ? hostTarget(destHost) : LOCAL_LABEL)}`,
        `Routing: ${destHost ? fingerprint : "local"}`,
        `Working directory: ${reviewJson(cwd)}`,
        "",
        "Source block:",
        truncateForReview(reviewJson(block.code)),
        "",
        "Exact exec argv (JSON; not a shell command):",
        truncateForReview(reviewJson(argv)),
      ].join("\n");
      const host = destHost;
      const reviewedFingerprint = fingerprint;
      const ok = await gate.current.request<HostRecord | null>({
        id: runbook.id,
        body: runbook.body,
        current,
        trust: () =>
          confirm(
            `Trust this revision of ${reviewJson(titleOf(runbook))} for this panel session?\n\nRunbooks, including repository files and pasted text, can contain attacker-controlled commands. Running them grants the chosen account's permissions, including access to files, credentials and the network. Review the entire document first. Edits revoke trust. Trust alone runs nothing.`,
            { title: "Trust executable runbook", kind: "warning", okLabel: "Trust this revision", cancelLabel: "Cancel" },
          ),
        resolve: async () => {
          if (!host) return null;
          const profile = resolveLocationHost ? await resolveLocationHost({ kind: "ssh", hostId: host.id as string }) : null;
          if (!profile) throw new Error("SSH authentication was cancelled or unavailable.");
          if (fingerprintText(profile) !== reviewedFingerprint) throw new Error("SSH destination changed. Choose the host and review again.");
          return { ...profile };
        },
        confirm: () =>
          confirm(
            `${review}\n\nExecute this block once? Parameter values are arguments; the script or called programs can still interpret them as code. Output and parameters are kept only in memory.`,
            { title: "Confirm runbook block", kind: "warning", okLabel: "Execute block once", cancelLabel: "Cancel" },
          ),
        launch: (profile) => {
          launched = true;
          launch(block.codeIndex, argv, review, host ? { kind: "ssh", hostId: host.id as string } : { kind: "local" }, profile);
        },
      });
      if (!ok && !current() && mounted.current) setError(TEXT.cancelled);
    } catch (e) {
      if (current()) setError(messageOf(e));
    } finally {
      if (!launched) {
        busyRef.current = false;
        if (mounted.current) setBusy(null);
      }
    }
  };

  const launch = (index: number, argv: string[], review: string, location: Location, profile: HostRecord | null) => {
    setBusy("running");
    const out: BlockOutput = { stdout: "", stderr: "", truncated: false, status: "Running", review };
    setOutputs((o) => keepOutputs(o, index, { ...out }));
    let timer: ReturnType<typeof setTimeout> | null = null;
    const publish = () => {
      timer = null;
      if (mounted.current) setOutputs((o) => ({ ...o, [index]: { ...out } }));
    };
    const schedule = () => {
      if (timer === null) timer = setTimeout(publish, FLUSH_MS);
    };
    const append = (stream: "stdout" | "stderr", text: string) => {
      const room = OUTPUT_LIMIT - out[stream].length;
      if (text.length > room) out.truncated = true;
      if (room > 0) out[stream] += text.slice(0, room);
      schedule();
    };
    const finish = () => {
      if (timer !== null) clearTimeout(timer);
      running.current = null;
      busyRef.current = false;
      if (!mounted.current) return;
      publish();
      setBusy(null);
    };
    try {
      const handle = runCommand(location, argv, { cwd, interactive: false, stdinOpen: false }, profile);
      running.current = handle;
      handle.onStdoutText((t) => append("stdout", t));
      handle.onStderrText((t) => append("stderr", t));
      handle.onExit.then(
        ({ code, signal }) => {
          out.status = `Exit code: ${code ?? "none"}${signal ? `; signal: ${signal}` : ""}`;
          finish();
        },
        (e) => {
          out.status = "Launch or transport failure";
          out.error = messageOf(e);
          finish();
        },
      );
    } catch (e) {
      out.status = "Launch or transport failure";
      out.error = messageOf(e);
      finish();
    }
  };

  const cancelRun = () => {
    gate.current.invalidate();
    running.current?.cancel();
  };

  // The preview's code blocks, in document order, each with a slot under it
  // for the block's run section when its position and text match.
  const html = useMemo(() => (preview && selected ? renderNoteMarkdown(selected.body) : ""), [preview, selected?.body]);
  const previewRef = useRef<HTMLDivElement>(null);
  const [slots, setSlots] = useState<Map<number, HTMLElement>>(new Map());
  useLayoutEffect(() => {
    const root = previewRef.current;
    if (!root) return setSlots(new Map());
    const pres = [...root.querySelectorAll("pre")];
    const next = new Map<number, HTMLElement>();
    for (const b of blocks) {
      const pre = pres[b.codeIndex];
      if (!pre || pre.textContent !== b.code) continue;
      const slot = document.createElement("div");
      slot.className = "runbook-block-slot";
      pre.after(slot);
      next.set(b.codeIndex, slot);
    }
    setSlots(next);
    return () => next.forEach((s) => s.remove());
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [html]);

  const blockSection = (b: RunbookBlock) => {
    const o = outputs[b.codeIndex];
    return (
      <section className="runbook-block" aria-label={`Shell block ${b.codeIndex + 1}`}>
        <button type="button" className="btn btn-accent" disabled={disabled} onClick={() => void runBlock(b)}>
          {`Run ${b.language} block ${b.codeIndex + 1}…`}
        </button>
        {o && (
          <div className="runbook-output">
            <div className="runbook-status">{o.status}</div>
            {o.error && <div className="feature-error">{o.error}</div>}
            <details>
              <summary>Executed command and destination</summary>
              <pre className="runbook-review">{o.review}</pre>
            </details>
            <div className="runbook-stream-label">stdout</div>
            <pre className="runbook-stdout">{o.stdout || "(empty)"}</pre>
            <div className="runbook-stream-label">stderr</div>
            <pre className="runbook-stderr">{o.stderr || "(empty)"}</pre>
            {o.truncated && <div className="muted">Output truncated at 64,000 characters per stream.</div>}
          </div>
        )}
      </section>
    );
  };

  return (
    <FeatureDialog
      title="Executable runbooks"
      className="runbooks-panel"
      description="Markdown procedures saved on this device. Each block runs as a new non-interactive process in the destination you choose."
      onClose={onClose}
    >
      <div className="runbooks-toolbar">
        <button type="button" className="btn" disabled={disabled || readOnly} onClick={() => addRunbook("Untitled runbook", "")}>
          New runbook
        </button>
        <button type="button" className="btn" disabled={disabled || readOnly} onClick={() => fileInput.current?.click()}>
          Open Markdown…
        </button>
        <input
          ref={fileInput}
          type="file"
          hidden
          accept=".md,.markdown,.txt,text/markdown,text/plain"
          onChange={(e) => {
            const file = e.target.files?.[0];
            e.target.value = "";
            if (file) void importFile(file);
          }}
        />
        <button type="button" className="btn btn-danger" disabled={disabled || readOnly || !selected} onClick={() => void remove()}>
          Delete runbook
        </button>
        <label className="label-inline">
          {"Runbook "}
          <select value={selectedId ?? ""} disabled={disabled} onChange={(e) => select(e.target.value || null)}>
            <option value="" disabled>
              Select a runbook
            </option>
            {list.map((r) => (
              <option key={r.id} value={r.id}>
                {titleOf(r)}
              </option>
            ))}
          </select>
        </label>
        <span className="runbooks-save-status">
          {saved ? (
            "Saved locally"
          ) : (
            <>
              Save failed — changes are only in memory{" "}
              <button type="button" className="btn" onClick={() => persist(list)}>
                Retry save
              </button>
            </>
          )}
        </span>
      </div>
      {unreadable && (
        <div className="feature-error runbooks-unreadable" role="alert">
          {unreadable.raw === null ? TEXT.unreadableUnavailable : TEXT.unreadable}{" "}
          {unreadable.raw !== null && (
            <button type="button" className="btn" onClick={reset}>
              Keep the old value aside and reset
            </button>
          )}
        </div>
      )}
      {notice && <div className="runbooks-notice muted">{notice}</div>}
      {error && (
        <p className="feature-error runbooks-error" role="alert">
          {error}
        </p>
      )}
      {busy && (
        <div className="runbooks-busy" role="status">
          {busy === "review" ? "Waiting for review or authentication" : "Block running"}
          <button type="button" className="btn" onClick={cancelRun}>
            Cancel run
          </button>
        </div>
      )}
      {!selected ? (
        <p className="muted">Create a runbook to begin.</p>
      ) : (
        <>
          <div className="runbooks-fields">
            <label className="label-inline">
              {"Title "}
              <input
                className="runbooks-title"
                value={selected.title}
                maxLength={MAX_TITLE}
                disabled={disabled || readOnly}
                onChange={(e) => edit({ title: e.target.value.slice(0, MAX_TITLE) })}
              />
            </label>
            <button type="button" className="btn" disabled={disabled} onClick={() => setPreview((p) => !p)}>
              {preview ? "Edit Markdown" : "Preview & run"}
            </button>
            <label className="label-inline">
              {"Run in "}
              <select
                className="runbooks-destination"
                value={destination}
                disabled={disabled}
                onChange={(e) => {
                  setDestination(e.target.value);
                  setCwd("");
                }}
              >
                <option value="">Choose a destination</option>
                <option value="local">{LOCAL_LABEL}</option>
                {sshHosts.map((h) => (
                  <option key={h.id as string} value={`ssh:${h.id}`}>{`${hostLabel(h)} — ${hostTarget(h)}`}</option>
                ))}
              </select>
            </label>
            <label className="label-inline">
              {"Working directory "}
              <input className="runbooks-cwd" value={cwd} disabled={disabled} spellCheck={false} onChange={(e) => setCwd(e.target.value)} />
            </label>
          </div>
          <p className="muted runbooks-note">
            {
              "New and imported documents require trust, followed by confirmation for every block. Parameters use {{name}} in literal arguments; pipelines are supported. Parameterized blocks reject shell expansions, redirects and control flow. Values passed to interpreters such as eval or sh -c can still execute code."
            }
          </p>
          {params.length > 0 && (
            <fieldset className="runbooks-params">
              <legend>Parameters (not saved)</legend>
              {params.map((name) => (
                <div key={name} className="runbooks-param">
                  <label className="label-inline">
                    {`${name} `}
                    <input
                      data-param={name}
                      value={values[name] ?? ""}
                      placeholder={Object.hasOwn(values, name) ? "" : "(no value)"}
                      disabled={disabled}
                      spellCheck={false}
                      onChange={(e) => setValues((v) => ({ ...v, [name]: e.target.value }))}
                    />
                  </label>
                  <button type="button" className="btn" disabled={disabled} onClick={() => setValues((v) => ({ ...v, [name]: "" }))}>
                    Use empty value
                  </button>
                </div>
              ))}
            </fieldset>
          )}
          {!preview ? (
            <textarea
              className="runbooks-body"
              aria-label="Runbook Markdown"
              value={selected.body}
              disabled={disabled || readOnly}
              spellCheck={false}
              onChange={(e) => edit({ body: e.target.value.slice(0, MAX_BODY) })}
            />
          ) : (
            <>
              {blocks.length === 0 && <p className="muted">No closed sh or bash fences found. Edit Markdown to add a runnable block.</p>}
              <div ref={previewRef} className="runbooks-preview markdown-preview" aria-label="Runnable Markdown" dangerouslySetInnerHTML={{ __html: html }} />
              {blocks.map((b) => {
                const slot = slots.get(b.codeIndex);
                return slot ? createPortal(blockSection(b), slot, `block-${b.codeIndex}`) : null;
              })}
            </>
          )}
        </>
      )}
      <p className="muted runbooks-footer">
        Closing cancels the active execution. On SSH, cancellation closes the channel and may leave the remote process running. Runbook text is stored unencrypted; keep secrets out of saved Markdown.
      </p>
    </FeatureDialog>
  );
}
