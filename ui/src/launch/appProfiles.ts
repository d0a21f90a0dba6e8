// The application's one environment profile store per project, shared by
// the launch dialog and the worktree runtime. A stored value that cannot be
// opened is reported with its message; resetting it first keeps the old text
// aside under a second key, so nothing the user wrote is lost.
import { createEnvironmentProfileStore, profilesKey, type EnvironmentProfileStore, NO_PROJECT_ID } from "./profiles";

export type OpenedProfiles = { store: EnvironmentProfileStore; error?: undefined } | { store?: undefined; error: string };

const stores = new Map<string, OpenedProfiles>();
const storage = {
  getItem: (k: string) => localStorage.getItem(k),
  setItem: (k: string, v: string) => localStorage.setItem(k, v),
};

export const refusedProfilesKey = (projectId: string | null) => `${profilesKey(projectId)}.refused`;

export function profileStoreFor(projectId: string | null): OpenedProfiles {
  const id = projectId ?? NO_PROJECT_ID;
  let opened = stores.get(id);
  if (!opened) {
    try {
      opened = { store: createEnvironmentProfileStore(id, storage) };
    } catch (e) {
      opened = { error: (e instanceof Error ? e.message : String(e)).replace(/^Error: /, "") };
    }
    stores.set(id, opened);
  }
  return opened;
}

export function resetProfiles(projectId: string | null): OpenedProfiles {
  const id = projectId ?? NO_PROJECT_ID;
  const old = localStorage.getItem(profilesKey(id));
  if (old !== null) localStorage.setItem(refusedProfilesKey(id), old);
  localStorage.removeItem(profilesKey(id));
  stores.delete(id);
  return profileStoreFor(id);
}
