// The secret scan of a repository's uncommitted changes: the lines that
// staged, unstaged and untracked changes add, read through the Git layer
// and checked with the secret rules. Advisory only: it reads and never
// stages, commits or changes anything, and it names every part it could
// not scan.
import type { Project } from "../projects/model";
import { entryDiff, gitStatus, openRepository, type GitContext, type LocationHostResolver } from "./gitLayer";
import { GitCancelledError, groupGitStatus, type GitStatusEntry } from "./gitModel";
import { isSkippedSecretPath, scanDiffForSecrets, type SecretAllowEntry, type SecretFinding } from "./secretRules";

export const MAX_SCAN_DIFFS = 300;
export const MAX_FINDINGS = 1_000;

export interface SecretScanResult {
  findings: SecretFinding[];
  scannedDiffs: number;
  excludedFiles: number;
  incomplete: string[];
}

export interface SecretScanOptions {
  signal?: AbortSignal;
  allowlist?: readonly SecretAllowEntry[];
  includeSkippedFiles?: boolean;
}

const GROUPS = ["staged", "unstaged", "untracked"] as const;

export async function scanRepositoryChanges(ctx: GitContext, options: SecretScanOptions = {}): Promise<SecretScanResult> {
  const { signal } = options;
  const check = () => {
    if (signal?.aborted) throw new GitCancelledError();
  };
  const result: SecretScanResult = { findings: [], scannedDiffs: 0, excludedFiles: 0, incomplete: [] };
  check();
  if (ctx.bare) {
    result.incomplete.push("Bare repositories have no working changes to scan.");
    return result;
  }
  const first = await gitStatus(ctx, signal);
  const groups = groupGitStatus(first.entries);
  if (groups.conflicted.length > 0) {
    result.incomplete.push(`${groups.conflicted.length} conflicted file(s) were not scanned. Resolve conflicts and scan again.`);
  }
  const excluded = new Set<string>();
  const submodules = new Set<string>();
  let attempted = 0;
  let overLimit = 0;
  let findingLimitSaid = false;
  for (const group of GROUPS) {
    for (const entry of groups[group] as GitStatusEntry[]) {
      check();
      if (!options.includeSkippedFiles && isSkippedSecretPath(entry.path)) {
        excluded.add(entry.path);
        continue;
      }
      if (entry.submodule.startsWith("S")) {
        if (!submodules.has(entry.path)) {
          submodules.add(entry.path);
          result.incomplete.push(`${entry.path} — submodule contents were not scanned. Open the submodule as a project and scan its changes.`);
        }
        continue;
      }
      if (attempted >= MAX_SCAN_DIFFS) {
        overLimit += 1;
        continue;
      }
      attempted += 1;
      let diff;
      try {
        diff = await entryDiff(ctx, entry, group === "staged", signal);
      } catch (e) {
        if (e instanceof GitCancelledError || signal?.aborted) throw new GitCancelledError();
        result.incomplete.push(`${group}: ${entry.path} — could not read diff. Check file access and the Git/SSH connection, then scan again.`);
        continue;
      }
      if (diff.kind !== "text" || diff.capped || diff.text === undefined) {
        const reason = diff.kind === "large" || diff.capped ? "diff size limit reached" : "binary or non-UTF-8 diff";
        result.incomplete.push(`${group}: ${entry.path} — ${reason}.`);
        continue;
      }
      const found = scanDiffForSecrets(diff.text, { includeSkippedFiles: options.includeSkippedFiles, allowlist: options.allowlist });
      const room = MAX_FINDINGS - result.findings.length;
      for (const f of found.slice(0, Math.max(0, room))) result.findings.push({ ...f, source: group });
      if (found.length > room && !findingLimitSaid) {
        findingLimitSaid = true;
        result.incomplete.push(`Finding limit reached; showing the first ${MAX_FINDINGS} findings.`);
      }
      result.scannedDiffs += 1;
    }
  }
  result.excludedFiles = excluded.size;
  if (overLimit > 0) result.incomplete.push(`${overLimit} diff(s) exceeded the ${MAX_SCAN_DIFFS}-diff scan limit.`);
  check();
  try {
    const second = await gitStatus(ctx, signal);
    if (JSON.stringify(second) !== JSON.stringify(first)) {
      result.incomplete.push("Repository status changed during the scan. Scan again before committing.");
    }
  } catch (e) {
    if (e instanceof GitCancelledError || signal?.aborted) throw new GitCancelledError();
    result.incomplete.push(
      "Could not verify repository status after scanning. Findings are retained; check the Git/SSH connection and scan again before committing.",
    );
  }
  return result;
}

export async function scanProjectChanges(project: Project, resolveHost: LocationHostResolver, options: SecretScanOptions = {}): Promise<SecretScanResult> {
  const ctx = await openRepository(project, resolveHost, options.signal);
  return scanRepositoryChanges(ctx, options);
}
