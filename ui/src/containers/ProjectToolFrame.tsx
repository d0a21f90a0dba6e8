// The frame of a container tool that works on the active project: its
// dialog, one view keyed by where the project runs (so a moved project or a
// vault lock starts the view afresh), and the text without a project.
import type { ReactNode } from "react";
import type { Project } from "../projects/model";
import { FeatureDialog } from "../shell/FeatureDialog";

export interface ProjectToolFrameProps {
  project: Project | null;
  sshBlocked: boolean;
  title: string;
  description: string;
  noProject: string;
  onClose(): void;
  children(project: Project, key: string): ReactNode;
}

export function ProjectToolFrame({ project, sshBlocked, title, description, noProject, onClose, children }: ProjectToolFrameProps) {
  const key = project ? [project.id, project.root, JSON.stringify(project.location), String(sshBlocked)].join("\u0000") : "";
  return (
    <FeatureDialog title={project ? `${title} — ${project.name}` : title} description={description} className="docker-dialog" onClose={onClose}>
      {project ? (
        children(project, key)
      ) : (
        <div>
          <p>{noProject}</p>
          <button type="button" className="btn" onClick={onClose}>
            Done
          </button>
        </div>
      )}
    </FeatureDialog>
  );
}

// A container's or pod's facts, an empty one as "—".
export function Facts({ facts }: { facts: ReadonlyArray<readonly [string, string]> }) {
  return (
    <dl className="docker-facts">
      {facts.map(([k, v]) => (
        <div key={k}>
          <dt>{k}</dt>
          <dd>{v || "—"}</dd>
        </div>
      ))}
    </dl>
  );
}
