// The resolved host a container tool runs with: none for a local project;
// for an SSH project the host from `resolveLocationHost`, refused while the
// vault is locked or when no host comes back. Each tool names itself in the
// locked text.
import type { HostRecord, Location } from "../bridge/backend";
import type { Project } from "../projects/model";

export type ProfileResolver = () => Promise<HostRecord | null>;

export function projectProfileResolver(
  project: Pick<Project, "location">,
  sshBlocked: boolean,
  resolve: (location: Location) => Promise<HostRecord | null>,
  lockedText: string,
  refresh = "Refresh to retry.",
): ProfileResolver {
  return async () => {
    if (project.location.kind !== "ssh") return null;
    if (sshBlocked) throw new Error(lockedText);
    const profile = await resolve(project.location).catch(() => null);
    if (!profile) throw new Error(`Authentication is required to reach this host. ${refresh}`);
    return profile;
  };
}
