import { expect, it } from "vitest";
import { assessArgv } from "../terminal/danger";
import { injectVaultReferences, shellJobArgv } from "./engine";
import { scheduleConfirmText, TRUST_TEXT } from "./confirmations";
import type { ScheduledJob } from "./model";

const job = (extra: Partial<ScheduledJob>): ScheduledJob => ({
  id: "j",
  name: "n",
  enabled: true,
  target: { kind: "local" },
  source: { kind: "adhoc", command: "x" },
  schedule: { kind: "interval", everyMs: 5000 },
  cwd: "",
  nextFireAt: null,
  createdAt: 0,
  updatedAt: 0,
  ...extra,
});

it("shows a vault reference as its variable's quoted expansion and invisible characters escaped", () => {
  const argv = shellJobArgv(injectVaultReferences("curl -H \"Authorization: ${vault:TOKEN}\" ${vault:TOKEN}").script, "linux");
  const ssh = job({ target: { kind: "ssh", hostId: "h", identity: "{}", label: "me@db:22" }, cwd: "/srv/a\u200bb", schedule: { kind: "cron", expr: "0 * * * *" } });
  expect(scheduleConfirmText(ssh, argv, null)).toBe(
    [
      "Run UNATTENDED and REPEATEDLY?",
      "",
      'Target: "me@db:22"',
      "Schedule: cron: 0 * * * *",
      'Working directory: "/srv/a\\u200bb"',
      "",
      "Exact argv (JSON):",
      '[\n  "sh",\n  "-c",\n  "curl -H \\"Authorization: ${PELKO_VAULT_TOKEN}\\" \\"$PELKO_VAULT_TOKEN\\""\n]',
    ].join("\n"),
  );
});

it("adds the dangerous-command guard's reason and names the runbook in the trust question", () => {
  const argv = shellJobArgv("rm -rf /", "linux");
  const finding = assessArgv(argv);
  expect(finding).not.toBeNull();
  expect(scheduleConfirmText(job({}), argv, finding!.reason).endsWith(`\n\n${finding!.reason}`)).toBe(true);
  expect(TRUST_TEXT("Deploy\u202e")).toMatch(/^Trust this revision of "Deploy\\u202e" to run UNATTENDED and REPEATEDLY on this schedule\?\n\nRunbooks \(including/);
});
