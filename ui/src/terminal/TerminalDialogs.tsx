// The terminal workspace's page-level question (the danger guard's) and the
// openers of its tools: the command history, the snippets panel and "Run on
// many hosts" are registered tools, drawn by the root's tool host.
import { useSyncExternalStore } from "react";
import { backend } from "../bridge/backend";
import { DangerConfirmDialog } from "./DangerConfirmDialog";
import { confirmDangerousCommand, onDangerQuestion, pendingDangerQuestion } from "./dangerGuard";
import * as W from "./workspace";
import type { WorkspaceState } from "./workspace";
import { openTool, toggleTool } from "../shell/toolOpeners";
import "../styles/terminal-tools.css";

export function openCommandHistory(): void {
  openTool("history");
}
// Opens the panel, or closes it when it is open and no snippet is named.
export function toggleSnippets(snippetId?: string): void {
  if (snippetId) openTool("snippets", { snippetId });
  else toggleTool("snippets");
}
export function openRunOnMany(): void {
  openTool("runMany");
}

// Types a command into the active pane of the active tab, ended by a
// newline, once the danger guard allows it; without a session nothing happens.
export async function runInActiveSession(ws: WorkspaceState, command: string): Promise<void> {
  const tab = W.activeTab(ws);
  const pane = W.isTerminalTab(tab) ? W.activePane(ws) : undefined;
  if (!pane || pane.sessionId === null) return;
  const allowed = await confirmDangerousCommand(command, [{ label: pane.title || pane.host?.host || "Terminal" }]);
  if (!allowed) return;
  await backend.write(pane.sessionId, command.endsWith("\n") ? command : `${command}\n`).catch(() => {});
}

export function TerminalDialogs() {
  const question = useSyncExternalStore(onDangerQuestion, pendingDangerQuestion);
  return question ? <DangerConfirmDialog key={question.id} question={question} /> : null;
}
