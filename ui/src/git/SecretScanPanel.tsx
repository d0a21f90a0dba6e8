// "Secret scan": checks the lines the active project's uncommitted changes
// add and lists what looks like a credential, by rule and place only. It
// blocks nothing; ignoring a finding lasts until the next scan, so a
// changed credential is looked at again.
import { useEffect, useRef, useState } from "react";
import type { HostRecord, Location } from "../bridge/backend";
import type { Project } from "../projects/model";
import { FeatureDialog } from "../shell/FeatureDialog";
import { SECRET_RULE_LABELS, type SecretAllowEntry, type SecretFinding } from "./secretRules";
import { scanProjectChanges, type SecretScanResult } from "./secretScan";
import "../styles/search.css";

interface ViewProps {
  project: Project;
  resolveLocationHost(location: Location): Promise<HostRecord | null>;
  sshBlocked: boolean;
  allowlist?: readonly SecretAllowEntry[];
}

const positionKey = (f: SecretFinding) => `${f.source}\0${f.file}\0${f.line}\0${f.column}\0${f.ruleId}`;

function SecretScanView({ project, resolveLocationHost, sshBlocked, allowlist }: ViewProps) {
  const [result, setResult] = useState<SecretScanResult | null>(null);
  const [ignored, setIgnored] = useState<ReadonlySet<string>>(new Set());
  const [running, setRunning] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [include, setInclude] = useState(false);
  const run = useRef<AbortController | null>(null);
  useEffect(() => () => run.current?.abort(), []);

  const scan = async () => {
    if (run.current) return;
    setResult(null);
    setIgnored(new Set());
    setNotice(null);
    setError(null);
    if (project.location.kind === "ssh" && sshBlocked) {
      setError("Unlock the vault to scan this SSH project.");
      return;
    }
    const c = new AbortController();
    run.current = c;
    setRunning(true);
    try {
      let host: HostRecord | null = null;
      if (project.location.kind === "ssh") {
        host = await resolveLocationHost(project.location).catch(() => null);
        if (c.signal.aborted) return;
        if (!host) {
          setNotice("SSH connection cancelled. Scan again when ready.");
          return;
        }
      }
      const r = await scanProjectChanges(project, async () => host, { signal: c.signal, includeSkippedFiles: include, allowlist });
      if (!c.signal.aborted) setResult(r);
    } catch {
      if (!c.signal.aborted) setError("Scan failed. Check the repository path and Git/SSH connection, then try again.");
    } finally {
      if (run.current === c) {
        run.current = null;
        setRunning(false);
      }
    }
  };

  const cancel = () => {
    run.current?.abort();
    run.current = null;
    setRunning(false);
    setNotice("Scan cancelled. Scan again before committing.");
  };

  const shown = result ? result.findings.filter((f) => !ignored.has(positionKey(f))) : [];
  const status = running
    ? "Scanning Git changes…"
    : (notice ??
      (result
        ? `${shown.length} finding(s) to review · ${result.scannedDiffs} diff(s) scanned · ${result.excludedFiles} file(s) excluded · ${ignored.size} ignored for this scan.`
        : "Ready to scan changes."));
  const empty = result
    ? result.findings.length > 0
      ? "All findings are ignored for this scan."
      : result.incomplete.length > 0
        ? "No findings in the completed portions. The scan is incomplete."
        : "No likely secrets found in the scanned added lines."
    : null;

  return (
    <div className="secret-scan">
      <p className="muted">{`${project.name} · ${project.root}`}</p>
      <p className="muted">Scans staged, unstaged and untracked changes. Results are a snapshot; scan again after editing. This panel does not block commits.</p>
      <label>
        <input
          type="checkbox"
          checked={include}
          onChange={(e) => {
            setInclude(e.target.checked);
            setResult(null);
            setIgnored(new Set());
          }}
        />{" "}
        Include test fixtures, test files and lockfiles
      </label>
      <div className="secret-scan-actions">
        <button type="button" className="btn primary" disabled={running} onClick={() => void scan()}>
          {result ? "Scan again" : "Scan changes"}
        </button>
        {running && (
          <button type="button" className="btn" onClick={cancel}>
            Cancel
          </button>
        )}
        {ignored.size > 0 && (
          <button type="button" className="btn" onClick={() => setIgnored(new Set())}>
            {`Restore ${ignored.size} ignored`}
          </button>
        )}
      </div>
      <p role="status" className="secret-scan-status">
        {status}
      </p>
      {error && (
        <p role="alert" className="feature-error">
          {error}
        </p>
      )}
      {result && result.incomplete.length > 0 && (
        <div className="secret-scan-incomplete">
          <strong>Scan incomplete:</strong>
          <ul>
            {result.incomplete.map((t, i) => (
              <li key={i}>{t}</li>
            ))}
          </ul>
        </div>
      )}
      {result && shown.length === 0 && <p className="secret-scan-empty">{`${empty} Review exclusions and scan again before committing.`}</p>}
      {shown.length > 0 && (
        <ul className="secret-scan-findings">
          {shown.map((f) => {
            const label = SECRET_RULE_LABELS[f.ruleId];
            return (
              <li key={positionKey(f)} className="secret-finding">
                <div>
                  <code>{`${f.file}:${f.line}`}</code> <span className="muted">{f.source}</span>
                </div>
                <div>{`${label} · ${f.ruleId} · ${f.preview}`}</div>
                <button
                  type="button"
                  className="btn"
                  aria-label={`Ignore ${label} at ${f.file} line ${f.line} for this scan`}
                  onClick={() => setIgnored((s) => new Set(s).add(positionKey(f)))}
                >
                  Ignore for this scan
                </button>
              </li>
            );
          })}
        </ul>
      )}
      <p className="muted">
        Use a same-line comment <code>pelko:ignore-secret</code> for a known false positive. Ignore actions reset on every scan so changed credentials are
        checked again.
      </p>
    </div>
  );
}

export interface SecretScanPanelProps extends Omit<ViewProps, "project"> {
  project: Project | null;
  onClose(): void;
}

export function SecretScanPanel({ project, resolveLocationHost, sshBlocked, allowlist, onClose }: SecretScanPanelProps) {
  const key = project ? JSON.stringify([project.id, project.root, project.location, project.trust, project.env ?? null, sshBlocked]) : "";
  return (
    <FeatureDialog title="Secret scan" description="Check added lines for credentials before committing." className="secret-scan-dialog" onClose={onClose}>
      {project ? (
        <SecretScanView key={key} project={project} resolveLocationHost={resolveLocationHost} sshBlocked={sshBlocked} allowlist={allowlist} />
      ) : (
        <p>Open a project from Projects to scan its Git changes.</p>
      )}
    </FeatureDialog>
  );
}
