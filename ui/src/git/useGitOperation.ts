// One operation at a time for a Git view: a busy label with Cancel, the
// error and notice lines, and results of a superseded or closed view dropped.
import { useCallback, useEffect, useRef, useState } from "react";
import { confirm } from "../platform/dialog";
import { GitCancelledError, errorText } from "./gitModel";

export interface GitOperation {
  busy: string;
  error: string;
  notice: string;
  setError(text: string): void;
  setNotice(text: string): void;
  // Runs `work` unless another operation runs; false when it did not run to
  // its end (ignored, failed or cancelled).
  run(label: string, work: (signal: AbortSignal, current: () => boolean) => Promise<void>, cancelled?: string): Promise<boolean>;
  cancel(): void;
}

export const CANCELLED_NOTICE = "Cancelled. Refresh to check the repository's current state.";
export const DECLINED_NOTICE = "Cancelled. No changes requested.";

export class DeclinedError extends Error {
  override name = "DeclinedError";
}

// The native question before a change; an abort while it is open counts as
// a cancellation, declining as no change.
export async function confirmChange(title: string, message: string, signal: AbortSignal): Promise<void> {
  const answer = await confirm(message, { title, kind: "warning", okLabel: "Confirm", cancelLabel: "Cancel" });
  if (signal.aborted) throw new GitCancelledError();
  if (!answer) throw new DeclinedError(DECLINED_NOTICE);
}

export function useGitOperation(): GitOperation {
  const [busy, setBusy] = useState("");
  const [error, setError] = useState("");
  const [notice, setNotice] = useState("");
  const active = useRef<{ controller: AbortController; seq: number } | null>(null);
  const seq = useRef(0);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      active.current?.controller.abort();
    };
  }, []);

  const run = useCallback<GitOperation["run"]>(async (label, work, cancelled = CANCELLED_NOTICE) => {
    if (active.current) return false;
    const controller = new AbortController();
    const mine = { controller, seq: ++seq.current };
    active.current = mine;
    const current = () => mounted.current && seq.current === mine.seq;
    setBusy(label);
    setError("");
    setNotice("");
    try {
      await work(controller.signal, current);
      return current();
    } catch (e) {
      if (!current()) return false;
      if (e instanceof DeclinedError) setNotice(e.message);
      else if (e instanceof GitCancelledError || controller.signal.aborted) setNotice(cancelled);
      else setError(errorText(e));
      return false;
    } finally {
      if (active.current === mine) active.current = null;
      if (current()) setBusy("");
    }
  }, []);

  const cancel = useCallback(() => active.current?.controller.abort(), []);
  return { busy, error, notice, setError, setNotice, run, cancel };
}
