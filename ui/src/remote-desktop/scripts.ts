// The shell scripts (the .sh files beside this one) that provision, reuse
// and end a remote desktop on a Linux SSH host (a virtual X display with a
// desktop, served by x11vnc on the host's loopback only, guarded by a
// per-session password), and the reading of the start script's output. The host keeps the session's state
// in ~/.pelko-rd-session, so a later connect finds a running desktop.

import endScript from "./rd-end.sh?raw";
import startScript from "./rd-start.sh?raw";
import stateScript from "./rd-state.sh?raw";

export const READY_MARKER = "PELKO_RD_READY";
export const MISSING_MARKER = "PELKO_RD_MISSING_DEPS";
export const TIMEOUT_MARKER = "PELKO_RD_TIMEOUT";
export const ENDED_MARKER = "PELKO_RD_ENDED";

export const DEFAULT_VNC_PORT = 5900;

// Each script is the shared state reading followed by its own part.
export const RD_START_SCRIPT = stateScript + startScript;
export const RD_END_SCRIPT = stateScript + endScript;

export const startArgv = (): string[] => ["bash", "-lc", RD_START_SCRIPT];
export const endArgv = (): string[] => ["bash", "-lc", RD_END_SCRIPT];

export interface StartOutput {
  ready: boolean;
  missing: boolean;
  port: number;
  password: string | null;
}

// Success is the ready marker anywhere in standard output; the exit status
// is not looked at.
export function readStartOutput(stdout: string): StartOutput {
  const port = /PELKO_RD_PORT=(\d+)/.exec(stdout);
  const password = /PELKO_RD_PW=(\S+)/.exec(stdout);
  const portNumber = port ? Number(port[1]) : DEFAULT_VNC_PORT;
  return {
    ready: stdout.includes(READY_MARKER),
    missing: stdout.includes(MISSING_MARKER),
    port: portNumber >= 1 && portNumber <= 65535 ? portNumber : DEFAULT_VNC_PORT,
    password: password ? password[1] : null,
  };
}
