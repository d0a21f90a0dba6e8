// Asks before the page sends a destructive command on the user's behalf.
// One question at a time is on screen; the answer arrives as a promise.
// Commands the user chose not to be warned about again are remembered until
// the application restarts.
import { assessArgv, assessCommandText, type DangerFinding } from "./danger";

export interface DangerTarget {
  label: string;
  subLabel?: string;
}

export interface DangerQuestion {
  id: number;
  text: string;
  finding: DangerFinding;
  targets: DangerTarget[];
  dismissible: boolean;
  answer(run: boolean, dismiss: boolean): void;
}

const dismissed = new Set<string>();
let nextId = 1;
const waiting: DangerQuestion[] = [];
const listeners = new Set<() => void>();
let guardOn: () => boolean = () => true;

// The root hands in the current `dangerousCommandGuard` setting.
export function setDangerGuardSetting(read: () => boolean): void {
  guardOn = read;
}

export function pendingDangerQuestion(): DangerQuestion | null {
  return waiting[0] ?? null;
}

export function onDangerQuestion(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

const changed = () => {
  for (const l of [...listeners]) l();
};

function ask(text: string, finding: DangerFinding | null, targets: DangerTarget[]): boolean | Promise<boolean> {
  if (!guardOn() || !finding) return true;
  const trimmed = text.trim();
  const dismissible = targets.length <= 1;
  if (dismissible && dismissed.has(trimmed)) return true;
  return new Promise<boolean>((resolve) => {
    const question: DangerQuestion = {
      id: nextId++,
      text: trimmed,
      finding,
      targets,
      dismissible,
      answer(run, dismiss) {
        const at = waiting.indexOf(question);
        if (at < 0) return;
        waiting.splice(at, 1);
        if (run && dismiss && dismissible) dismissed.add(trimmed);
        changed();
        resolve(run);
      },
    };
    waiting.push(question);
    changed();
  });
}

export function confirmDangerousCommand(text: string, targets: DangerTarget[]): boolean | Promise<boolean> {
  return ask(text, assessCommandText(text), targets);
}

export function confirmDangerousArgv(argv: string[], targets: DangerTarget[]): Promise<boolean> {
  return Promise.resolve(ask(argv.join(" "), assessArgv(argv), targets));
}

// Runs at once when nothing needs asking, else after the user chose to run.
export function runIfConfirmed(text: string, targets: DangerTarget[], run: () => void): void {
  const answer = confirmDangerousCommand(text, targets);
  if (answer === true) run();
  else if (answer !== false) void answer.then((yes) => yes && run());
}
