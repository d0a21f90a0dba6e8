// Where a tool's shell or log pane opens: on the project's location, over
// SSH only with a resolved host while the vault is open.
import type { HostRecord } from "../bridge/backend";
import type { Project } from "../projects/model";
import type { PaneCommand } from "../terminal/workspace";

export const REMOTE_PANE_LOCKED = "Unlock the vault and authenticate to open this remote pane.";

export interface CommandPaneTarget {
  kind: "local" | "ssh";
  host: HostRecord | null;
  startDirectory: string | null;
}

export function commandPaneTarget(command: PaneCommand, host: HostRecord | null, vaultLocked: boolean): CommandPaneTarget {
  const project = command.project as Project | undefined;
  const cwd = command.cwd ?? null;
  if (project?.location?.kind === "ssh") {
    if (!host || vaultLocked) throw new Error(REMOTE_PANE_LOCKED);
    return { kind: "ssh", host, startDirectory: cwd };
  }
  return { kind: "local", host: null, startDirectory: cwd };
}
