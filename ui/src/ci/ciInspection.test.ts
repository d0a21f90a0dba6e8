import { describe, expect, test } from "vitest";
import {
  CiInspectionError,
  EXPRESSIONS_NOTE,
  RECIPE_BASE_NOTE,
  USES_NOTE,
  commitSha,
  logTail,
  numericId,
  parseFailedLogs,
  parseRunDetail,
  parseRunList,
  parseWorkflowRecipe,
  sanitizeCiText,
} from "./ciInspection";
import { checkoutArgs, createdPath, matchingJob, runChoiceLabel, suggestReproPath, unmatchedLogs } from "./ciRepro";

const ESC = "\x1b";

describe("sanitizeCiText", () => {
  test.each([
    ["CSI colour", `${ESC}[1;31mred${ESC}[0m text`, "red text"],
    ["C1 CSI", "\x9b2Jcleared", "cleared"],
    ["OSC title with BEL", `a${ESC}]0;evil title\x07b`, "ab"],
    ["OSC hyperlink with ST", `${ESC}]8;;https://x.invalid${ESC}\\link${ESC}]8;;${ESC}\\`, "link"],
    ["OSC to the end", `keep${ESC}]52;c;Zm9v`, "keep"],
    ["C1 OSC with C1 ST", "a\x9d0;t\x9cb", "ab"],
    ["DCS", `x${ESC}Pq#0;2;0;0;0${ESC}\\y`, "xy"],
    ["APC, PM and SOS", `1${ESC}_apc${ESC}\\2${ESC}^pm\x9c3${ESC}Xsos${ESC}\\4`, "1234"],
    ["C1 DCS to the end", "ok\x90 rest", "ok"],
    ["CR removed, tab and LF kept", "a\r\nb\tc\x07\x00\x7f\x85", "a\nb\tc"],
    ["direction marks", "evil\u202egnp.exe \u2066x\u2069 \u202a\u202b\u202c\u202d", "evilgnp.exe x "],
    ["lone ESC", `${ESC}(Bplain`, "(Bplain"],
  ])("%s", (_, input, want) => expect(sanitizeCiText(input)).toBe(want));

  test.each([
    ["classic personal", "token ghp_abcDEF0123456789abcdef0123456789abcd end", "token [REDACTED] end"],
    ["OAuth, user, server, refresh", "gho_x1 ghu_x2 ghs_x3 ghr_x4", "[REDACTED] [REDACTED] [REDACTED] [REDACTED]"],
    ["fine-grained", "pat=github_pat_11ABCDEFG0_abcdefXYZ.", "pat=[REDACTED]."],
    ["inside a word is not a token prefix", "xghp_notatoken", "xghp_notatoken"],
    ["GITHUB_TOKEN after equals", "GITHUB_TOKEN=abc123/xyz next", "GITHUB_TOKEN=[REDACTED] next"],
    ["gh_token after colon, any case", "gh_token :  s3cr3t", "gh_token :  [REDACTED]"],
    ["enterprise", "GH_ENTERPRISE_TOKEN=e1 GITHUB_ENTERPRISE_TOKEN: e2", "GH_ENTERPRISE_TOKEN=[REDACTED] GITHUB_ENTERPRISE_TOKEN: [REDACTED]"],
    ["bearer", "Authorization: Bearer eyJhbGciOi.payload.sig", "Authorization: Bearer [REDACTED]"],
    ["basic and token schemes", "authorization=basic dXNlcjpwYXNz AUTHORIZATION: token abc", "authorization=basic [REDACTED] AUTHORIZATION: token [REDACTED]"],
    ["a token hidden by an escape sequence", `ghp_${ESC}[0mabc`, "[REDACTED]"],
  ])("redacts %s", (_, input, want) => expect(sanitizeCiText(input)).toBe(want));
});

describe("rules", () => {
  test.each([
    ["123", "123"],
    [42, "42"],
    [0, "0"],
  ])("numeric %s", (v, want) => expect(numericId(v)).toBe(want));
  test.each(["12a", " 12", "", -1, 1.5, 2 ** 60, null, "１２"])("numeric %s refused", (v) => {
    expect(() => numericId(v)).toThrow(new CiInspectionError("Invalid GitHub Actions numeric ID."));
  });
  test.each(["abcdef0", "a".repeat(40)])("commit %s", (v) => expect(commitSha(v)).toBe(v));
  test.each(["abcdef", "a".repeat(41), "ABCDEF0", " abcdef0", "ghijklm", 1234567])("commit %s refused", (v) => {
    expect(() => commitSha(v)).toThrow(new CiInspectionError("Invalid GitHub Actions commit SHA."));
  });
});

const SHA = "0123456789abcdef0123456789abcdef01234567";
const run = (extra: Record<string, unknown> = {}) => ({
  databaseId: 101,
  workflowDatabaseId: 7,
  headSha: SHA,
  headBranch: "main",
  displayTitle: "Fix it",
  workflowName: "CI",
  status: "completed",
  conclusion: "failure",
  event: "push",
  createdAt: "2026-01-02T03:04:05Z",
  attempt: 2,
  ...extra,
});

describe("parseRunList", () => {
  test("records, with absent texts empty and a null workflow id", () => {
    const runs = parseRunList(
      JSON.stringify([run(), run({ databaseId: "102", workflowDatabaseId: null, headBranch: null, conclusion: null, workflowName: undefined, status: "in_progress" })]),
    );
    expect(runs[0]).toEqual({
      id: "101",
      workflowId: "7",
      sha: SHA,
      branch: "main",
      title: "Fix it",
      workflow: "CI",
      status: "completed",
      conclusion: "failure",
      event: "push",
      createdAt: "2026-01-02T03:04:05Z",
      attempt: "2",
    });
    expect(runs[1]).toMatchObject({ id: "102", workflowId: null, branch: "", conclusion: "", workflow: "" });
    expect(runChoiceLabel(runs[1])).toBe("#102 · in_progress · Workflow · Fix it · 2026-01-02T03:04:05Z");
  });

  test("a title's escape sequences and direction marks are removed", () => {
    expect(parseRunList(JSON.stringify([run({ displayTitle: `${ESC}]0;pwn\x07\u202eFix${ESC}[31m it` })]))[0].title).toBe("Fix it");
  });

  test.each([
    ["not JSON", "{oops", "Malformed GitHub Actions JSON."],
    ["not a list", "{}", "Malformed GitHub Actions list."],
    ["not a record", "[1]", "Malformed GitHub Actions metadata."],
    ["a number title", JSON.stringify([run({ displayTitle: 5 })]), "Malformed GitHub Actions text."],
    ["an id 12a", JSON.stringify([run({ databaseId: "12a" })]), "Invalid GitHub Actions numeric ID."],
    ["a 6-character commit", JSON.stringify([run({ headSha: "abcdef" })]), "Invalid GitHub Actions commit SHA."],
    ["duplicate ids", JSON.stringify([run(), run({ databaseId: "101" })]), "Duplicate GitHub Actions run IDs."],
    ["3 MiB of text", JSON.stringify([run({ displayTitle: "x".repeat(3 * 1024 * 1024) })]), "GitHub Actions metadata is too large."],
  ])("%s", (_, text, message) => expect(() => parseRunList(text)).toThrow(message));
});

describe("parseRunDetail", () => {
  const step = (name: string, number: unknown, conclusion: string | null) => ({ name, number, conclusion, status: "completed" });
  test("failed steps, and a failed job without a failed step", () => {
    const { run: r, failures } = parseRunDetail(
      JSON.stringify({
        ...run(),
        jobs: [
          { databaseId: 5, name: "build", conclusion: "failure", steps: [step("checkout", 1, "success"), step("test", 3, "failure"), step("lint", 4, "timed_out")] },
          { databaseId: 6, name: "matrix (1)", conclusion: "startup_failure", steps: [step("a", 1, "success")] },
          { databaseId: 7, name: "ok", conclusion: "success", steps: [step("pending", 0, null)] },
        ],
      }),
    );
    expect(r.id).toBe("101");
    expect(failures).toEqual([
      { jobId: "5", job: "build", step: "test", number: 3, conclusion: "failure" },
      { jobId: "5", job: "build", step: "lint", number: 4, conclusion: "timed_out" },
      { jobId: "6", job: "matrix (1)", step: null, number: null, conclusion: "startup_failure" },
    ]);
  });
  test.each([
    ["a failed step numbered 0", [{ databaseId: 5, name: "b", steps: [step("s", 0, "failure")] }], "Malformed failed step number."],
    ["a failed step numbered 1.5", [{ databaseId: 5, name: "b", steps: [step("s", 1.5, "failure")] }], "Malformed failed step number."],
    ["steps not a list", [{ databaseId: 5, name: "b", steps: {} }], "Malformed GitHub Actions list."],
    ["no jobs", undefined, "Malformed GitHub Actions list."],
  ])("%s", (_, jobs, message) => expect(() => parseRunDetail(JSON.stringify({ ...run(), jobs }))).toThrow(message));
});

describe("logs", () => {
  test("lines by job and step in order of first appearance, timestamps cut, the rest unassigned", () => {
    const logs = parseFailedLogs(
      [
        "build\ttest\t2026-01-02T03:04:05.1234567Z npm test",
        "build\tlint\t2026-01-02T03:04:06Z eslint",
        "",
        "build\ttest\t2026-01-02T03:04:07Z \x1b[31mFAIL\x1b[0m token ghp_secretsecret",
        "loose line",
        "\tstep\tno job",
        "build\t\tno step",
      ].join("\r\n"),
    );
    expect(logs.steps).toEqual([
      { job: "build", step: "test", tail: { text: "npm test\nFAIL token [REDACTED]", omittedLines: 0, truncated: false } },
      { job: "build", step: "lint", tail: { text: "eslint", omittedLines: 0, truncated: false } },
    ]);
    expect(logs.unassigned).toEqual({ text: "loose line\n\tstep\tno job\nbuild\t\tno step", omittedLines: 0, truncated: false });
  });

  test("a log with a sequence that may span lines reads the same as one without", () => {
    const log = [
      "\x1b[1mbuild\x1b[0m\ttest\t2026-01-02T03:04:05Z one\r",
      "build\ttest\ttwo ghp_tokentoken",
      "a\tGITHUB_TOKEN\t=secret",
      "\x1b[0m\tstep\tno job once sanitised",
      "\x1b[31m\r",
      "x Authorization: Bearer\tabc\tdef",
      "build\t\u202etest\tthree",
    ].join("\n");
    const plain = parseFailedLogs(log);
    expect(plain).toEqual(parseFailedLogs(`${log}\n\x1b]0;title\x07`));
    expect(plain.steps.map((s) => [s.job, s.step, s.tail.text])).toEqual([
      ["build", "test", "one\ntwo [REDACTED]\nthree"],
      ["a", "GITHUB_TOKEN", "=[REDACTED]"],
      ["x Authorization: Bearer", "[REDACTED]", "def"],
    ]);
    expect(plain.unassigned.text).toBe("\tstep\tno job once sanitised");
  });

  test("a long step keeps its last 80 lines", () => {
    const lines = Array.from({ length: 500 }, (_, i) => `j\ts\tline ${i}`).join("\n");
    const tail = parseFailedLogs(lines).steps[0].tail;
    expect(tail.omittedLines).toBe(420);
    expect(tail.truncated).toBe(true);
    expect(tail.text.split("\n")).toEqual(Array.from({ length: 80 }, (_, i) => `line ${420 + i}`));
  });

  test.each([
    ["empty", "", 3, 10, { text: "", omittedLines: 0, truncated: false }],
    ["one final LF dropped", "a\nb\n", 3, 10, { text: "a\nb", omittedLines: 0, truncated: false }],
    ["CR LF", "a\r\nb", 3, 10, { text: "a\nb", omittedLines: 0, truncated: false }],
    ["lines beyond 3", "1\n2\n3\n4\n5", 3, 10, { text: "3\n4\n5", omittedLines: 2, truncated: true }],
    ["characters beyond 4", "abcdefgh", 3, 4, { text: "efgh", omittedLines: 0, truncated: true }],
    ["a cut inside a surrogate pair moves on", "ab😀cd", 3, 3, { text: "cd", omittedLines: 0, truncated: true }],
    ["a cut before a surrogate pair keeps it", "ab😀cd", 3, 4, { text: "😀cd", omittedLines: 0, truncated: true }],
  ])("logTail %s", (_, text, lines, chars, want) => expect(logTail(text, lines, chars)).toEqual(want));
});

describe("parseWorkflowRecipe", () => {
  const WORKFLOW = `
name: CI
on: [push]
env:
  NODE_ENV: test
defaults:
  run:
    shell: bash
    working-directory: app
jobs:
  build:
    name: Build and test
    runs-on: ubuntu-latest
    needs: [setup]
    strategy:
      matrix:
        node: [18, 20]
    timeout-minutes: 30
    container: node:20
    services:
      postgres:
        image: postgres:15
      redis: { image: redis }
    env:
      CI: "true"
    defaults:
      run:
        working-directory: web
    steps:
      - uses: actions/checkout@v4
        with:
          fetch-depth: 0
          token: \${{ secrets.GITHUB_TOKEN }}
      - uses: actions/setup-node@v4
        with: { node-version: 20, cache: npm }
      - name: Test
        run: |
          npm ci
          npm test
        shell: sh
        env: { FORCE_COLOR: "0", API_KEY: x }
        if: github.event_name == 'push'
        continue-on-error: true
        timeout-minutes: 10
      - run: echo $'\\e[31m'
  reusable:
    uses: org/repo/.github/workflows/x.yml@main
  bare: {}
`;

  test("jobs, notes and steps", () => {
    const [build, reusable, bare] = parseWorkflowRecipe(WORKFLOW);
    expect(build).toMatchObject({ id: "build", name: "Build and test", runner: "ubuntu-latest" });
    expect(build.notes).toEqual([
      RECIPE_BASE_NOTE,
      'strategy: {"matrix":{"node":[18,20]}}',
      'needs: ["setup"]',
      "timeout-minutes: 30",
      "Container: node:20 (credentials, env and options require manual review)",
      "Services requiring manual setup: postgres, redis",
      "Environment variable names (values omitted): NODE_ENV, CI",
      EXPRESSIONS_NOTE,
      USES_NOTE,
    ]);
    expect(build.steps[0]).toEqual({
      name: "Step 1",
      run: null,
      uses: "actions/checkout@v4",
      shell: "bash",
      directory: "web",
      envKeys: [],
      inputs: ["fetch-depth: 0", "token: value omitted; review in workflow"],
    });
    expect(build.steps[1].inputs).toEqual(["node-version: 20", "cache: value omitted; review in workflow"]);
    expect(build.steps[2]).toEqual({
      name: "Test",
      run: "npm ci\nnpm test\n",
      uses: null,
      shell: "sh",
      directory: "web",
      envKeys: ["FORCE_COLOR", "API_KEY"],
      inputs: [],
      condition: "github.event_name == 'push'",
      continueOnError: "true",
      timeoutMinutes: "10",
    });
    expect(build.steps[3].run).toBe("echo $'\\e[31m'");
    expect(reusable).toMatchObject({ id: "reusable", name: "reusable", runner: "Not declared", steps: [] });
    expect(reusable.notes).toContain("uses: org/repo/.github/workflows/x.yml@main");
    expect(bare.notes).toEqual([RECIPE_BASE_NOTE, "Environment variable names (values omitted): NODE_ENV", EXPRESSIONS_NOTE]);
  });

  test("defaults when neither the step nor the workflow declares a shell or folder", () => {
    const [job] = parseWorkflowRecipe("jobs:\n  t:\n    container: { image: alpine, options: --privileged }\n    steps:\n      - run: make\n");
    expect(job.steps[0]).toMatchObject({ shell: "Runner default; choose a local shell", directory: "Worktree root" });
    expect(job.notes).toContain("Container: alpine (credentials, env and options require manual review)");
    expect(job.notes).not.toContain(EXPRESSIONS_NOTE);
  });

  test.each([
    ["an alias", "x: &a { runs-on: u }\njobs:\n  t: *a\n"],
    ["a duplicate key", "jobs:\n  t: {}\n  t: {}\n"],
    ["a non-string key", "jobs:\n  1: {}\n"],
    ["a null key", "jobs:\n  ? : {}\n"],
    ["two documents", "jobs: {}\n---\njobs: {}\n"],
    ["an unknown tag", "jobs:\n  t: !custom {}\n"],
    ["a syntax error", "jobs: [\n"],
    ["no jobs", "name: x\n"],
    ["jobs not a mapping", "jobs: [a]\n"],
    ["a job not a mapping", "jobs:\n  t: text\n"],
    ["a list at the top", "- jobs\n"],
    ["a step not a mapping", "jobs:\n  t:\n    steps: [run]\n"],
    ["a non-string run", "jobs:\n  t:\n    steps:\n      - run: [1]\n"],
    ["a non-string uses", "jobs:\n  t:\n    steps:\n      - uses: 5\n"],
  ])("%s fails", (_, text) => expect(() => parseWorkflowRecipe(text)).toThrow());
});

describe("reproduction helpers", () => {
  test("the suggested path, the checkout vector and its refusals", () => {
    expect(suggestReproPath("/w/repo/", "101")).toBe("/w/repo-ci-101");
    expect(checkoutArgs("/w/repo-ci-101", SHA)).toEqual({ argv: ["worktree", "add", "--detach", "--", "/w/repo-ci-101", SHA] });
    for (const bad of ["", "  ", "a\tb", "a\x7fb", "a\nb"]) expect(checkoutArgs(bad, SHA)).toEqual({ error: "Enter a worktree path without control characters." });
    expect(checkoutArgs("x", "abc")).toEqual({ error: "Enter a valid detached commit SHA." });
  });

  test.each([
    ["/abs/x", "/abs/x"],
    ["C:\\x", "C:\\x"],
    ["c:/x", "c:/x"],
    ["\\\\server\\share", "\\\\server\\share"],
    ["../sib", "/w/repo/../sib"],
    ["sub", "/w/repo/sub"],
  ])("created path of %s", (path, want) => expect(createdPath("/w/repo/", path)).toBe(want));

  const job = (id: string, name: string) => ({ id, name, runner: "", notes: [], steps: [] });
  const failure = (name: string) => ({ jobId: "1", job: name, step: null, number: null, conclusion: "failure" });
  test.each([
    ["one by name", [job("build", "Build"), job("lint", "Lint")], [failure("Build")], "build"],
    ["one by key", [job("build", "Build")], [failure("build")], "build"],
    ["two matches leave it empty", [job("a", "Build"), job("b", "Build")], [failure("Build")], null],
    ["none", [job("a", "A")], [failure("matrix (1)")], null],
  ])("job choice: %s", (_, jobs, failures, want) => expect(matchingJob(jobs, failures)).toBe(want));

  test("step logs that match no failure", () => {
    const tail = { text: "", omittedLines: 0, truncated: false };
    const steps = [
      { job: "build", step: "test", tail },
      { job: "build", step: "setup", tail },
      { job: "other", step: "x", tail },
    ];
    expect(unmatchedLogs([{ jobId: "1", job: "build", step: "test", number: 2, conclusion: "failure" }], steps).map((s) => s.step)).toEqual(["setup", "x"]);
    expect(unmatchedLogs([failure("build")], steps).map((s) => s.step)).toEqual(["x"]);
  });
});
