// Opening a project (the Projects panel closes itself first): a terminal tab where the project lives (its dev
// container's shell when it runs in one), then the project becomes the
// active one and its open time is saved. Of quick repeated opens only the
// latest takes effect: each step first checks that no later open started.
import type { HostRecord, Location } from "../bridge/backend";
import type { Files } from "../bridge/files";
import type { PaneCommand } from "../terminal/workspace";
import { devcontainerShellCommand as shellCommand, TRUST_FIRST } from "./devcontainer";
import { requireUnchangedProject, touchProject, type Project } from "./model";
import type { ProjectStore } from "./store";

export const HOST_GONE = "The saved host for this project is no longer available.";
export const SSH_CHANGED = "SSH access changed. Open the project again.";

export interface OpenProjectDeps {
  store: Pick<ProjectStore, "getState" | "setActiveProject" | "mutateProjects">;
  hosts(): readonly HostRecord[];
  vaultLocked(): boolean;
  files: Files;
  resolveLocationHost(location: Location): Promise<HostRecord | null>;
  // A saved host made ready to connect, as a saved host connection does it.
  resolveHost(saved: HostRecord): Promise<HostRecord | null>;
  openTab(kind: "local" | "ssh", host: HostRecord | null, startDirectory: string | null, command: PaneCommand | null): void;
  notice(text: string): void;
  devcontainerShellCommand?: typeof shellCommand;
}

const errorText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

export function createProjectOpener(deps: OpenProjectDeps) {
  let latest = 0;
  const buildShell = deps.devcontainerShellCommand ?? shellCommand;

  return async function openProject(project: Project): Promise<void> {
    const seq = ++latest;
    const current = () => seq === latest;
    const savedHost = () => {
      const id = project.location.kind === "ssh" ? project.location.hostId : null;
      return deps.hosts().find((h) => h.id === id) ?? null;
    };
    try {
      let p = requireUnchangedProject(deps.store.getState().projects, project);
      if (p.execution) {
        if (p.trust !== "trusted") throw new Error(TRUST_FIRST);
        let host: HostRecord | null = null;
        const hostsBefore = deps.hosts();
        const lockedBefore = deps.vaultLocked();
        if (p.location.kind === "ssh") {
          if (!savedHost()) throw new Error(HOST_GONE);
          host = await deps.resolveLocationHost(p.location);
          if (!current() || !host) return;
        }
        const shell = await buildShell(p, deps.files, host);
        if (!current()) return;
        if (p.location.kind === "ssh" && (deps.hosts() !== hostsBefore || deps.vaultLocked() !== lockedBefore)) throw new Error(SSH_CHANGED);
        p = requireUnchangedProject(deps.store.getState().projects, p);
        const command: PaneCommand = { kind: "devcontainer", title: `${p.name} · Dev container`, argv: shell.argv, cwd: shell.opts.cwd ?? p.root };
        deps.openTab(p.location.kind, host, shell.opts.cwd ?? p.root, command);
      } else if (p.location.kind === "ssh") {
        const saved = savedHost();
        if (!saved) throw new Error(HOST_GONE);
        const host = await deps.resolveHost(saved);
        if (!current() || !host) return;
        p = requireUnchangedProject(deps.store.getState().projects, p);
        deps.openTab("ssh", host, p.root, null);
      } else {
        deps.openTab("local", null, p.root, null);
      }
      deps.store.setActiveProject(p.id);
    } catch (e) {
      if (current()) deps.notice(errorText(e));
      return;
    }
    const id = project.id;
    try {
      await deps.store.mutateProjects((list) => touchProject(list, id, Date.now()));
    } catch (e) {
      deps.notice(`Could not save project open time: ${errorText(e)}`);
    }
  };
}
