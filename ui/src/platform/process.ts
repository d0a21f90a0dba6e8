import { invoke } from "./core";

// Starts the program again (after an update); does not come back.
export function relaunch(): Promise<void> {
  return invoke("plugin:process|restart", {}) as Promise<void>;
}

export function exit(code = 0): Promise<void> {
  return invoke("plugin:process|exit", { code }) as Promise<void>;
}
