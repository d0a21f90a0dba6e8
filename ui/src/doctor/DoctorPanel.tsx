// "Project doctor": runs the whole readiness check when opened and on
// Recheck, and lists the findings with their suggested fixes. The fixes are
// text only; nothing here runs them.
import { useEffect, useRef, useState } from "react";
import type { HostRecord, Location } from "../bridge/backend";
import type { Files } from "../bridge/files";
import type { Project } from "../projects/model";
import { FeatureDialog } from "../shell/FeatureDialog";
import { PLATFORM } from "../shell/platform";
import { STATUS_LABELS, runProjectDoctor, type RunResult } from "./probes";
import "../styles/services.css";

interface ViewProps {
  project: Project;
  files: Files;
  resolveLocationHost(location: Location): Promise<HostRecord | null>;
  sshBlocked: boolean;
  config?: unknown;
}

function DoctorView({ project, files, resolveLocationHost, sshBlocked, config }: ViewProps) {
  const [result, setResult] = useState<RunResult | null>(null);
  const [checking, setChecking] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const run = useRef<AbortController | null>(null);
  const seq = useRef(0);

  const check = async () => {
    run.current?.abort();
    const c = new AbortController();
    run.current = c;
    const mine = ++seq.current;
    setChecking(true);
    setNotice(null);
    setFailed(false);
    setResult(null);
    try {
      let profile: HostRecord | null = null;
      if (project.location.kind === "ssh") {
        if (sshBlocked) throw new Error("locked");
        profile = await resolveLocationHost(project.location);
        if (!profile) throw new Error("no host");
      }
      const r = await runProjectDoctor({ project, files, profile, config, signal: c.signal, platform: PLATFORM });
      if (mine === seq.current && !c.signal.aborted) setResult(r);
    } catch {
      if (mine === seq.current && !c.signal.aborted) setFailed(true);
    } finally {
      if (mine === seq.current) {
        setChecking(false);
        run.current = null;
      }
    }
  };

  useEffect(() => {
    void check();
    return () => run.current?.abort();
    // Each project and lock state is a new mount.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const cancel = () => {
    seq.current++;
    run.current?.abort();
    run.current = null;
    setChecking(false);
    setNotice("Checks cancelled. Select Recheck to start a new readiness check.");
  };

  const count = (s: "pass" | "fail" | "inconclusive") => result?.findings.filter((f) => f.status === s).length ?? 0;

  return (
    <div className="doctor">
      <div className="services-head">
        <span className="muted doctor-target">{`${project.location.kind === "ssh" ? `SSH · ${project.location.hostId}` : "Local machine"} · ${project.root}`}</span>
        <button type="button" className="btn" disabled={checking} onClick={() => void check()}>
          Recheck
        </button>
        {checking && (
          <button type="button" className="btn" onClick={cancel}>
            Cancel checks
          </button>
        )}
      </div>
      {project.trust !== "trusted" && (
        <p className="services-warning">This project is untrusted. File and env checks run; executable probes remain inconclusive until you review and trust the project in Projects.</p>
      )}
      {checking && <p role="status">Checking project declarations and prerequisites…</p>}
      {notice && <p className="muted">{notice}</p>}
      {failed && (
        <p role="alert" className="feature-error">
          {sshBlocked
            ? "Couldn't determine project readiness. Unlock the vault and retry checks."
            : "Couldn't determine project readiness. Check the target connection and retry checks."}
        </p>
      )}
      {result && (
        <>
          <p className="doctor-counts">{`${count("fail")} need attention · ${count("inconclusive")} inconclusive · ${count("pass")} passed`}</p>
          <p className="muted">
            Env checks inspect explicit project values. Inherited env and framework dotenv loading are not verified. TCP connections do not verify application health.
          </p>
          <ul className="services-list doctor-findings">
            {result.findings.map((f, i) => (
              <li key={`${f.id}\0${i}`} className="doctor-finding" data-finding={f.id}>
                <div>
                  <strong className={`doctor-status-${f.status}`}>{STATUS_LABELS[f.status]}</strong>
                  {" · "}
                  <span className="doctor-summary">{f.summary}</span>
                </div>
                <div className="muted doctor-fix">{f.fix}</div>
                <div className="muted doctor-source">{f.source}</div>
              </li>
            ))}
          </ul>
          <p className="muted">{`Checked ${new Date(result.checkedAt).toLocaleString()}. Review findings, then return to the task runner when ready.`}</p>
        </>
      )}
    </div>
  );
}

export interface DoctorPanelProps extends Omit<ViewProps, "project"> {
  project: Project | null;
  onClose(): void;
}

export function DoctorPanel({ project, onClose, ...rest }: DoctorPanelProps) {
  const key = project ? JSON.stringify([project.id, project.root, project.location, project.trust, project.env ?? null, rest.sshBlocked]) : "";
  return (
    <FeatureDialog
      title={project ? `Project doctor — ${project.name}` : "Project doctor"}
      description="Review prerequisites before launch. Suggested fixes are never executed. These checks are a snapshot, not a guarantee that every task can run."
      className="doctor-dialog"
      onClose={onClose}
    >
      {project ? <DoctorView key={key} project={project} {...rest} /> : <p>Open a project to check its prerequisites.</p>}
    </FeatureDialog>
  );
}
