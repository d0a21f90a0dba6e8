// The Environment dialog: the project's env map (what task and command runs
// receive on top of the inherited environment) and the `.env` files at the
// project root, locally or over SFTP. Values that look secret stay hidden
// until revealed; a file is saved only if it is unchanged since it was read
// (or the user says to overwrite it), and written back with everything the
// user did not edit exactly as it was.
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { HostRecord, Location } from "../bridge/backend";
import { OverwriteConflictError, type Files } from "../bridge/files";
import { ask } from "../platform/dialog";
import { NOT_AVAILABLE, type Project } from "../projects/model";
import type { ProjectChange } from "../projects/store";
import { FeatureDialog } from "../shell/FeatureDialog";
import {
  diffEnv,
  dotenvPairs,
  ENV_NAME_RULE,
  ENV_NAME_RULE_TEXT,
  looksSecret,
  malformedCount,
  mergeEnvEdits,
  overlayEnv,
  parseDotenv,
  serializeDotenv,
  sortedEntries,
  validateEnvPairs,
  VALUE_MASK,
  type DotenvEntry,
  type EnvMap,
} from "./dotenv";
import "../styles/tasks.css";

export const ENV_FILE_CAP_BYTES = 1_048_576;
export const UNLOCK_FOR_FILES = "Unlock the vault to access this host's files over SSH.";
export const HOST_UNAVAILABLE = "SSH host unavailable or authentication was cancelled.";
export const UNVERIFIABLE_TEXT = "The complete file or its modification time could not be verified. Editing and saving are disabled; reopen the file to retry.";

export interface EnvironmentDialogProps {
  project: Project | null;
  files: Files;
  resolveLocationHost(location: Location): Promise<HostRecord | null>;
  sshBlocked: boolean;
  onMutate(change: ProjectChange): Promise<Project[]>;
  onClose(): void;
}

interface Row {
  id: string;
  key: string;
  value: string;
  // For a file's pair: where it stands among the file's entries.
  entry?: number;
}

interface ViewStatus {
  dirty: boolean;
  busy: boolean;
}

let rowCounter = 0;
const rowId = () => `envrow-${(rowCounter++).toString(36)}`;
const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e)).replace(/^Error: /, "");

// Puts the env map given by `next` into the stored project, refusing a
// project that is gone.
const withProjectEnv =
  (id: string, next: (live: EnvMap) => EnvMap): ProjectChange =>
  (list) => {
    if (!list.some((p) => p.id === id)) throw new Error(NOT_AVAILABLE);
    return list.map((p) => (p.id === id ? { ...p, env: next(p.env ?? {}) } : p));
  };

export function EnvironmentDialog(props: EnvironmentDialogProps) {
  const { project } = props;
  if (!project)
    return (
      <FeatureDialog title="Environment" className="env-dialog" onClose={props.onClose}>
        <p className="muted">Open a project to manage its environment.</p>
      </FeatureDialog>
    );
  return <ProjectEnvironment {...props} project={project} />;
}

function ProjectEnvironment(props: EnvironmentDialogProps & { project: Project }) {
  const { project } = props;
  const [section, setSection] = useState<"project" | "files">("project");
  const [filesBuilt, setFilesBuilt] = useState(false);
  const [closeError, setCloseError] = useState("");
  const status = useRef<Record<"project" | "files", ViewStatus>>({ project: { dirty: false, busy: false }, files: { dirty: false, busy: false } });
  const asking = useRef(false);

  // One resolution per host id, shared by concurrent callers; a failed one is forgotten.
  const hosts = useRef(new Map<string, Promise<HostRecord | null>>());
  const blocked = useRef(props.sshBlocked);
  blocked.current = props.sshBlocked;
  const ensureAccess = async (): Promise<void> => {
    const location = project.location;
    if (location.kind !== "ssh") return;
    if (blocked.current) throw new Error(UNLOCK_FOR_FILES);
    let pending = hosts.current.get(location.hostId);
    if (!pending) {
      pending = props.resolveLocationHost(location);
      hosts.current.set(location.hostId, pending);
      pending.then(
        (h) => h || hosts.current.delete(location.hostId),
        () => hosts.current.delete(location.hostId),
      );
    }
    if (!(await pending.catch(() => null))) throw new Error(HOST_UNAVAILABLE);
  };

  const close = async () => {
    const s = status.current;
    if (s.project.busy || s.files.busy || asking.current) return;
    if (s.project.dirty || s.files.dirty) {
      asking.current = true;
      try {
        if (!(await ask("Discard unsaved environment changes?", { title: "Unsaved environment", kind: "warning" }))) return;
      } catch {
        setCloseError("Could not open close confirmation. Your edits remain here.");
        return;
      } finally {
        asking.current = false;
      }
    }
    props.onClose();
  };

  return (
    <FeatureDialog title="Environment" className="env-dialog" onClose={() => void close()}>
      <p className="feature-description">
        Manage {project.name}'s environment: the project env map injected into Task-runner &amp; Exec runs, and the <code>.env</code> files at its root.
      </p>
      <div className="env-sections" role="group" aria-label="Environment sections">
        <button type="button" className="btn" aria-pressed={section === "project"} onClick={() => setSection("project")}>
          Project env
        </button>
        <button
          type="button"
          className="btn"
          aria-pressed={section === "files"}
          onClick={() => {
            setFilesBuilt(true);
            setSection("files");
          }}
        >
          .env files
        </button>
      </div>
      {closeError && <p className="env-error">{closeError}</p>}
      <div hidden={section !== "project"}>
        <ProjectEnvView project={project} onMutate={props.onMutate} onStatus={(s) => (status.current.project = s)} onClose={() => void close()} />
      </div>
      {filesBuilt && (
        <div hidden={section !== "files"}>
          <EnvFilesView
            project={project}
            files={props.files}
            sshBlocked={props.sshBlocked}
            ensureAccess={ensureAccess}
            onMutate={props.onMutate}
            onStatus={(s) => (status.current.files = s)}
          />
        </div>
      )}
    </FeatureDialog>
  );
}

function RevealToggle({ reveal, onToggle }: { reveal: boolean; onToggle(): void }) {
  return (
    <button type="button" className="btn" title={reveal ? "Hide secret values" : "Reveal secret values"} onClick={onToggle}>
      {reveal ? "Hide values" : "Reveal values"}
    </button>
  );
}

function RowsEditor(props: {
  rows: Row[];
  reveal: boolean;
  disabled?: boolean;
  onReveal(): void;
  onChange(rows: Row[]): void;
}) {
  const { rows, reveal, disabled } = props;
  const set = (id: string, fields: Partial<Row>) => props.onChange(rows.map((r) => (r.id === id ? { ...r, ...fields } : r)));
  return (
    <div className="env-rows">
      {rows.map((r) => (
        <div key={r.id} className="env-row" data-row={r.id}>
          <input
            className="env-name"
            placeholder="NAME"
            aria-label="Variable name"
            value={r.key}
            disabled={disabled}
            aria-invalid={r.key !== "" && !ENV_NAME_RULE.test(r.key)}
            onChange={(e) => set(r.id, { key: e.target.value })}
          />
          <span>=</span>
          {!reveal && looksSecret(r.key, r.value) ? (
            <button type="button" className="btn env-mask" title="Hidden — use Reveal values to edit" disabled={disabled} onClick={props.onReveal}>
              {VALUE_MASK}
            </button>
          ) : (
            <input placeholder="value" aria-label="Variable value" value={r.value} disabled={disabled} onChange={(e) => set(r.id, { value: e.target.value })} />
          )}
          <button
            type="button"
            className="btn"
            aria-label="Remove variable"
            title="Remove variable"
            disabled={disabled}
            onClick={() => props.onChange(rows.filter((x) => x.id !== r.id))}
          >
            ×
          </button>
        </div>
      ))}
    </div>
  );
}

const mapRows = (env: EnvMap | undefined): Row[] => sortedEntries(env ?? {}).map(([key, value]) => ({ id: rowId(), key, value }));

function ProjectEnvView(props: { project: Project; onMutate: EnvironmentDialogProps["onMutate"]; onStatus(s: ViewStatus): void; onClose(): void }) {
  const { project } = props;
  const [base, setBase] = useState<EnvMap>(() => ({ ...(project.env ?? {}) }));
  const [rows, setRows] = useState<Row[]>(() => mapRows(project.env));
  const [dirty, setDirty] = useState(false);
  const [saving, setSaving] = useState(false);
  const [reveal, setReveal] = useState(false);
  const [error, setError] = useState("");
  props.onStatus({ dirty, busy: saving });

  // While nothing is edited the view follows the stored env.
  const stored = JSON.stringify(sortedEntries(project.env ?? {}));
  useEffect(() => {
    if (dirty) return;
    setBase({ ...(project.env ?? {}) });
    setRows(mapRows(project.env));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [stored]);

  const validation = useMemo(() => validateEnvPairs(rows), [rows]);
  const edit = (next: Row[]) => {
    setRows(next);
    setDirty(true);
    setError("");
  };

  const save = async () => {
    setSaving(true);
    setError("");
    const edited = validation.env;
    try {
      await props.onMutate(withProjectEnv(project.id, (live) => mergeEnvEdits(live, base, edited)));
      setBase(edited);
      setDirty(false);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };

  return (
    <section className="env-project">
      <div className="env-toolbar">
        <button type="button" className="btn" onClick={() => edit([...rows, { id: rowId(), key: "", value: "" }])}>
          {" "}Add variable
        </button>
        <RevealToggle reveal={reveal} onToggle={() => setReveal(!reveal)} />
      </div>
      {rows.length === 0 ? (
        <p className="muted">
          No variables. Add one, or load a <code>.env</code> file from the “.env files” tab.
        </p>
      ) : (
        <RowsEditor rows={rows} reveal={reveal} onReveal={() => setReveal(true)} onChange={edit} />
      )}
      <div className="env-messages">
        {validation.errors.map((m, i) => (
          <p key={i} className="env-error">
            {m}
          </p>
        ))}
      </div>
      <p className="muted">
        These variables are injected into <strong>Task-runner and Exec</strong> runs for this project (added to the inherited login/app environment). Names must match{" "}
        <code>{ENV_NAME_RULE_TEXT}</code>.
      </p>
      {error && (
        <p className="env-error" role="alert">
          {error}
        </p>
      )}
      <div className="env-actions">
        <button type="button" className="btn" onClick={props.onClose}>
          Close
        </button>
        <button type="button" className="btn-accent" disabled={saving || !dirty || validation.errors.length > 0} onClick={() => void save()}>
          {saving ? "Saving…" : "Save project env"}
        </button>
      </div>
    </section>
  );
}

interface OpenFile {
  name: string;
  path: string;
  entries: DotenvEntry[];
  mtimeMs: number;
  unverifiable: boolean;
}

interface ListedEntry {
  name?: unknown;
  is_dir?: unknown;
}

const positiveTime = (t: unknown): t is number => typeof t === "number" && Number.isFinite(t) && t > 0;
const isEnvFileName = (name: string) => name === ".env" || name.startsWith(".env.");

// The file's entries with the rows' edits applied: an edited pair loses its
// kept text, a removed one goes, new rows come at the end.
function entriesFromRows(entries: readonly DotenvEntry[], rows: readonly Row[]): DotenvEntry[] {
  const byEntry = new Map(rows.filter((r) => r.entry !== undefined).map((r) => [r.entry!, r]));
  const out: DotenvEntry[] = [];
  entries.forEach((e, i) => {
    if (e.kind !== "pair") return void out.push(e);
    const r = byEntry.get(i);
    if (!r) return;
    out.push(r.key === e.key && r.value === e.value ? e : { kind: "pair", key: r.key, value: r.value, exported: e.exported });
  });
  for (const r of rows) if (r.entry === undefined) out.push({ kind: "pair", key: r.key, value: r.value, exported: false });
  return out;
}

const fileRows = (entries: readonly DotenvEntry[]): Row[] =>
  entries.flatMap((e, i) => (e.kind === "pair" ? [{ id: rowId(), key: e.key, value: e.value, entry: i }] : []));

function EnvFilesView(props: {
  project: Project;
  files: Files;
  sshBlocked: boolean;
  ensureAccess(): Promise<void>;
  onMutate: EnvironmentDialogProps["onMutate"];
  onStatus(s: ViewStatus): void;
}) {
  const { project, files } = props;
  const location = project.location;
  const [names, setNames] = useState<string[]>([]);
  const [listError, setListError] = useState("");
  const [file, setFile] = useState<OpenFile | null>(null);
  const [rows, setRows] = useState<Row[]>([]);
  const [dirty, setDirty] = useState(false);
  const [loading, setLoading] = useState(false);
  const [saving, setSaving] = useState(false);
  const [loadingEnv, setLoadingEnv] = useState(false);
  const [reveal, setReveal] = useState(false);
  const [conflict, setConflict] = useState<{ currentMtimeMs: number } | null>(null);
  const [error, setError] = useState("");
  const [notice, setNotice] = useState("");
  const listSeq = useRef(0);
  const openSeq = useRef(0);
  const projectRef = useRef(project);
  projectRef.current = project;
  const rowsRef = useRef(rows);
  rowsRef.current = rows;
  props.onStatus({ dirty, busy: saving || loadingEnv });

  const list = async () => {
    const mine = ++listSeq.current;
    setListError("");
    try {
      await props.ensureAccess();
      const listed = await files.list(location, project.root);
      if (mine !== listSeq.current) return;
      setNames(
        (Array.isArray(listed) ? (listed as ListedEntry[]) : [])
          .filter((e) => e && e.is_dir !== true && typeof e.name === "string" && isEnvFileName(e.name))
          .map((e) => e.name as string)
          .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)),
      );
    } catch (e) {
      if (mine !== listSeq.current) return;
      setNames([]);
      setListError(errorText(e));
    }
  };
  useEffect(() => {
    void list();
    // Listed once when the view is first shown; the rescan button lists again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Asks first when the open file has edits, unless the user already chose to discard them.
  const openFile = async (name: string, askFirst = true) => {
    if (askFirst && dirty) {
      try {
        if (!(await ask("Discard unsaved file changes?", { title: "Open environment file", kind: "warning" }))) return;
      } catch {
        setError("Could not open discard confirmation.");
        return;
      }
    }
    const mine = ++openSeq.current;
    setLoading(true);
    setError("");
    setNotice("");
    setConflict(null);
    try {
      await props.ensureAccess();
      const path = await files.join(location, project.root, name);
      const read = await files.read(location, path, ENV_FILE_CAP_BYTES);
      if (mine !== openSeq.current) return;
      const parsed = parseDotenv(read.contents);
      setFile({ name, path, entries: parsed, mtimeMs: read.mtimeMs, unverifiable: read.truncated || !positiveTime(read.mtimeMs) });
      setRows(fileRows(parsed));
      setDirty(false);
    } catch (e) {
      if (mine === openSeq.current) setError(errorText(e));
    } finally {
      if (mine === openSeq.current) setLoading(false);
    }
  };

  const entries = file ? entriesFromRows(file.entries, rows) : [];
  const validation = validateEnvPairs(rows);
  const malformed = file ? malformedCount(entries) : 0;
  const otherCount = entries.filter((e) => e.kind === "other").length;
  const locked = !!file?.unverifiable;

  const edit = (next: Row[]) => {
    setRows(next);
    setDirty(true);
    setNotice("");
  };

  const save = async (guarded: boolean) => {
    if (!file || file.unverifiable) return;
    if (validation.keyErrors.length) return setError(validation.keyErrors[0]);
    const text = serializeDotenv(entries);
    const savedRows = rows;
    setSaving(true);
    setError("");
    setNotice("");
    try {
      await props.ensureAccess();
      await files.write(location, file.path, text, guarded ? { ifUnmodifiedSinceMs: file.mtimeMs } : {});
      setConflict(null);
      let mtimeMs = 0;
      try {
        mtimeMs = (await files.stat(location, file.path)).mtimeMs;
      } catch {
        mtimeMs = 0;
      }
      const verified = positiveTime(mtimeMs);
      // The written text is the file's new base; edits made during the save stay edits.
      if (rowsRef.current === savedRows) {
        const parsed = parseDotenv(text);
        setFile({ ...file, entries: parsed, mtimeMs: verified ? mtimeMs : file.mtimeMs, unverifiable: !verified });
        setRows(fileRows(parsed));
        setDirty(false);
      } else setFile((f) => f && { ...f, mtimeMs: verified ? mtimeMs : f.mtimeMs, unverifiable: !verified });
      if (!verified) setError("File saved, but its modification time could not be verified. Reopen the file before editing again.");
    } catch (e) {
      if (e instanceof OverwriteConflictError) setConflict({ currentMtimeMs: e.currentMtimeMs });
      else setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };
  const loadIntoProject = async () => {
    if (!file) return;
    const incoming = validation.env;
    const shown = { ...(projectRef.current.env ?? {}) };
    const d = diffEnv(incoming, shown);
    setError("");
    setNotice("");
    if (d.added.length === 0 && d.changed.length === 0) return setNotice("Project env already matches this file — nothing to load.");
    const lines = [`Load ${file.name} into ${JSON.stringify(project.name)} project env?`];
    if (d.added.length) lines.push(`• ${d.added.length} new variable(s): ${d.added.map((a) => a.key).join(", ")}`);
    if (d.changed.length) lines.push(`• ${d.changed.length} changed: ${d.changed.map((c) => c.key).join(", ")}`);
    lines.push("Existing variables not in this file are kept.");
    setLoadingEnv(true);
    try {
      if (!(await ask(lines.join("\n"), { title: "Load project environment", kind: "warning" }))) return;
      const target = overlayEnv(shown, incoming);
      await props.onMutate(withProjectEnv(project.id, (live) => mergeEnvEdits(live, shown, target)));
      setNotice(`Loaded ${d.added.length + d.changed.length} variable(s) into project env.`);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setLoadingEnv(false);
    }
  };

  const lockedOut = location.kind === "ssh" && props.sshBlocked;
  const messages: ReactNode[] = [];
  validation.keyErrors.forEach((m, i) => messages.push(<p key={`k${i}`} className="env-error">{m}</p>));
  if (validation.duplicateErrors.length)
    messages.push(
      <div key="dup" className="env-notice">
        <p>Duplicate names are preserved on file save (last value wins). Resolve them before loading into project env.</p>
        {validation.duplicateErrors.map((m, i) => (
          <p key={i}>{m}</p>
        ))}
      </div>,
    );
  if (malformed) messages.push(<p key="mal" className="env-notice">Loading into project env is disabled until unsupported or malformed content is resolved.</p>);
  if (otherCount)
    messages.push(
      <p key="other" className="muted">
        {`${otherCount} comment/blank line(s) are preserved on save`}
        {malformed ? ` — including ${malformed} line(s) that couldn't be parsed and are kept verbatim` : ""}.
      </p>,
    );

  return (
    <section className="env-files">
      {lockedOut && (
        <p className="env-notice">
          {" "}The vault is locked — unlock it to read remote <code>.env</code> files.
        </p>
      )}
      <div className="env-toolbar">
        <label>
          File{" "}
          <select
            value={file?.name ?? ""}
            disabled={saving || loadingEnv}
            onChange={(e) => e.target.value && void openFile(e.target.value)}
          >
            <option value="" disabled>
              {names.length ? "Choose a .env file…" : "No .env files at root"}
            </option>
            {names.map((n) => (
              <option key={n} value={n}>
                {n}
              </option>
            ))}
          </select>
        </label>
        <button type="button" className="btn" title="Rescan project root for .env files" aria-label="Rescan project root for .env files" onClick={() => void list()}>
          Rescan
        </button>
      </div>
      {listError && <p className="env-error">{listError}</p>}
      {!listError && names.length === 0 && (
        <p className="muted">
          No <code>.env</code>, <code>.env.local</code>, or<code> .env.*</code> file at {project.root}.
        </p>
      )}
      {loading && <p className="muted">Loading…</p>}
      {file && !loading && (
        <>
          {file.unverifiable && <p className="env-notice">{UNVERIFIABLE_TEXT}</p>}
          <div className="env-toolbar">
            <button type="button" className="btn" disabled={locked} onClick={() => edit([...rows, { id: rowId(), key: "", value: "" }])}>
              {" "}Add variable
            </button>
            <RevealToggle reveal={reveal} onToggle={() => setReveal(!reveal)} />
          </div>
          <RowsEditor rows={rows} reveal={reveal} disabled={locked} onReveal={() => setReveal(true)} onChange={edit} />
          <div className="env-messages">{messages}</div>
          {conflict && (
            <div className="env-conflict" role="alert">
              <span>{`${file.name} changed on disk since it was opened.`}</span>
              <button
                type="button"
                className="btn"
                onClick={() => {
                  void openFile(file.name, false);
                }}
              >
                Reload (discard my edits)
              </button>
              <button type="button" className="btn" disabled={file.unverifiable || saving} onClick={() => void save(false)}>
                Overwrite anyway
              </button>
            </div>
          )}
          {error && (
            <p className="env-error" role="alert">
              {error}
            </p>
          )}
          {notice && <p className="env-notice">{notice}</p>}
          <div className="env-actions">
            <button
              type="button"
              className="btn"
              title="Copy these variables into the project env map"
              disabled={saving || loadingEnv || locked || malformed > 0 || validation.errors.length > 0}
              onClick={() => void loadIntoProject()}
            >
              Load into project env
            </button>
            <button
              type="button"
              className="btn-accent"
              disabled={saving || loadingEnv || !dirty || locked || validation.keyErrors.length > 0}
              onClick={() => void save(true)}
            >
              {saving ? "Saving…" : `Save ${file.name}`}
            </button>
          </div>
        </>
      )}
    </section>
  );
}
