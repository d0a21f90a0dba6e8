// The one sync engine of the page, over the core's sync commands.
import { backend } from "../bridge/backend";
import { SERVICE_ORIGIN } from "../update/updates";
import { SyncEngine, type SyncCore } from "./engine";
import { pageStorage, type SyncCredentials } from "./transport";

const core: SyncCore = {
  status: () => backend.syncStatus() as Promise<{ enabled: boolean; syncId?: string; authToken?: string }>,
  enable: (code) => backend.syncEnable(code) as Promise<SyncCredentials>,
  disable: () => backend.syncDisable(),
  encrypt: (plaintextJson, docType) => backend.syncEncrypt(plaintextJson, docType),
  decrypt: (ciphertextB64, docType) => backend.syncDecrypt(ciphertextB64, docType),
  loadSnippets: () => backend.loadSnippets(),
  saveSnippets: (list) => backend.saveSnippets(list),
  loadWorkspaces: () => backend.loadWorkspaces(),
  saveWorkspaces: (list) => backend.saveWorkspaces(list),
};

export const syncEngine = new SyncEngine(core, pageStorage, SERVICE_ORIGIN);
