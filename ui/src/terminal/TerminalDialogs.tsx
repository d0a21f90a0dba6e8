// The terminal workspace's page-level dialogs: the danger question and the
// command history. The root mounts this once; features open the history
// through `openCommandHistory` (the tool launcher, the palette).
import { useEffect, useState, useSyncExternalStore } from "react";
import { insertIntoPane } from "./clipboard";
import { CommandHistoryDialog } from "./CommandHistoryDialog";
import { DangerConfirmDialog } from "./DangerConfirmDialog";
import { onDangerQuestion, pendingDangerQuestion } from "./dangerGuard";
import "../styles/terminal-tools.css";

const openers = new Set<() => void>();

export function openCommandHistory(): void {
  for (const open of [...openers]) open();
}

// `insertTarget`: the active pane of the active terminal tab when it has a
// session, else null.
export function TerminalDialogs({ insertTarget }: { insertTarget(): string | null }) {
  const question = useSyncExternalStore(onDangerQuestion, pendingDangerQuestion);
  const [history, setHistory] = useState<{ paneId: string | null } | null>(null);
  useEffect(() => {
    const open = () => setHistory({ paneId: insertTarget() });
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
      {question && <DangerConfirmDialog key={question.id} question={question} />}
    </>
  );
}
