// The application's launch target services: commands through the exec
// handle, vault references resolved from the open vault.
import { runCommand } from "../bridge/exec";
import { PLATFORM } from "../shell/platform";
import { resolveFromVault } from "../vault/run";
import { resolveVaultRefs } from "../vault/references";
import type { TargetServices } from "./runner";

export const appTargetServices: TargetServices = {
  start: (location, argv, options, host) => runCommand(location, argv, { cwd: options.cwd, env: options.env }, host),
  resolveEnv: async (env) => (await resolveVaultRefs({ argv: [], env }, resolveFromVault)).env,
  platform: PLATFORM,
};
