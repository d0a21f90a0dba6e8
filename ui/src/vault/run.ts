// A command run whose argument vector and environment may hold vault
// references: they are resolved from the open vault first, and a locked
// vault or an unknown name fails before anything starts.
import { backend, type ExecOptions, type HostRecord, type Location } from "../bridge/backend";
import { runCommandText, type TextResult } from "../bridge/exec";
import { resolveVaultRefs, type VaultPlatform } from "./references";

export const resolveFromVault = (name: string) => backend.vaultResolveSecret(name);

export async function runWithVaultRefs(
  location: Location,
  argv: string[],
  options: ExecOptions = {},
  host?: HostRecord | null,
  platform: VaultPlatform = "linux",
): Promise<TextResult> {
  const resolved = await resolveVaultRefs({ argv, env: options.env ?? {} }, resolveFromVault, platform);
  return runCommandText(location, resolved.argv, { ...options, env: resolved.env }, host);
}
