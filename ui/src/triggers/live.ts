// The page's one trigger runtime, over the pane tables and the desktop notice.
import { backend } from "../bridge/backend";
import { paneBySession, terminalByPane } from "../terminal/paneMaps";
import { TriggerRuntime } from "./runtime";

export const triggerRuntime = new TriggerRuntime({
  paneOfSession: (id) => paneBySession.get(id),
  terminalOf: (paneId) => terminalByPane.get(paneId)?.term,
  notify: (title, body) => void backend.notify(title, body),
});
