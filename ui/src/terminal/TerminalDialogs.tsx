// The terminal workspace's page-level dialogs: the danger question, the
// command history, the snippets panel and "Run on many hosts". The root
// mounts this once; features open them through `openCommandHistory`,
// `toggleSnippets` and `openRunOnMany` (the tool launcher, the palette).
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { backend } from "../bridge/backend";
import { insertIntoPane } from "./clipboard";
import { DangerConfirmDialog } from "./DangerConfirmDialog";
import { confirmDangerousCommand, onDangerQuestion, pendingDangerQuestion } from "./dangerGuard";
import { runTargets, targetStillOpen, type RunTarget } from "./snippets";
import * as W from "./workspace";
import type { WorkspaceState } from "./workspace";
import { lazyComponent } from "../shell/lazyComponent";
import "../styles/terminal-tools.css";

const CommandHistoryDialog = lazyComponent(() => import("./CommandHistoryDialog"), "CommandHistoryDialog");
const SnippetsPanel = lazyComponent(() => import("./SnippetsPanel"), "SnippetsPanel");
const RunOnManyDialog = lazyComponent(() => import("./RunOnManyDialog"), "RunOnManyDialog");


type Opener = { kind: "history" } | { kind: "snippets"; snippetId?: string } | { kind: "runMany" };
const openers = new Set<(what: Opener) => void>();
const openWith = (what: Opener) => {
  for (const open of [...openers]) open(what);
};

export function openCommandHistory(): void {
  openWith({ kind: "history" });
}
// Opens the panel, or closes it when it is open and no snippet is named.
export function toggleSnippets(snippetId?: string): void {
  openWith({ kind: "snippets", snippetId });
}
export function openRunOnMany(): void {
  openWith({ kind: "runMany" });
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

export interface TerminalDialogsProps {
  // The active pane of the active terminal tab when it has a session, else null.
  insertTarget(): string | null;
  workspace(): WorkspaceState;
}

export function TerminalDialogs({ insertTarget, workspace }: TerminalDialogsProps) {
  const question = useSyncExternalStore(onDangerQuestion, pendingDangerQuestion);
  const [history, setHistory] = useState<{ paneId: string | null } | null>(null);
  const [snippets, setSnippets] = useState<{ snippetId: string | null; opened: number } | null>(null);
  const [runMany, setRunMany] = useState<RunTarget[] | null>(null);
  const ws = useRef(workspace);
  ws.current = workspace;
  useEffect(() => {
    const open = (what: Opener) => {
      if (what.kind === "history") setHistory({ paneId: insertTarget() });
      else if (what.kind === "runMany") setRunMany(runTargets(ws.current()));
      else if (what.snippetId) setSnippets({ snippetId: what.snippetId, opened: Date.now() });
      else setSnippets((o) => (o ? null : { snippetId: null, opened: Date.now() }));
    };
    openers.add(open);
    return () => {
      openers.delete(open);
    };
  }, [insertTarget]);
  const paneId = history?.paneId ?? null;
  return (
    <>
      {history && (
        <CommandHistoryDialog
          insert={paneId ? (command) => void insertIntoPane(paneId, command) : null}
          onClose={() => setHistory(null)}
        />
      )}
      {snippets && (
        <SnippetsPanel
          key={snippets.opened}
          snippetId={snippets.snippetId}
          run={(command) => void runInActiveSession(ws.current(), command)}
          onClose={() => setSnippets(null)}
        />
      )}
      {runMany && (
        <RunOnManyDialog targets={runMany} stillOpen={(t) => targetStillOpen(ws.current(), t)} onClose={() => setRunMany(null)} />
      )}
      {question && <DangerConfirmDialog key={question.id} question={question} />}
    </>
  );
}
