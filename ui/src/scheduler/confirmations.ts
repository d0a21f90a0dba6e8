// The texts of the two questions asked before a job is saved: what runs,
// where and when, shown so that nothing hidden can pass review.
import { reviewJson } from "../runbooks/model";
import { describeSchedule, type ScheduledJob } from "./model";

export const TRUST_TEXT = (title: string) =>
  `Trust this revision of ${reviewJson(title)} to run UNATTENDED and REPEATEDLY on this schedule?\n\nRunbooks (including imported or pasted text) can contain attacker-controlled commands. A scheduled runbook runs with the chosen account's full permissions with no per-run prompt. Review the entire document first. Editing the runbook later revokes this trust and the job stops until you re-trust it.`;

export function scheduleConfirmText(job: ScheduledJob, argv: readonly string[], danger: string | null): string {
  const lines = [
    "Run UNATTENDED and REPEATEDLY?",
    "",
    `Target: ${job.target.kind === "ssh" ? reviewJson(job.target.label) : "Local machine"}`,
    `Schedule: ${describeSchedule(job.schedule)}`,
    `Working directory: ${reviewJson(job.cwd)}`,
    "",
    "Exact argv (JSON):",
    reviewJson(argv),
  ];
  if (danger) lines.push("", danger);
  return lines.join("\n");
}

