import { describe, expect, test } from "vitest";
import { redactLogExcerpt, redactTaskCommand, redactUrl, statementKind } from "./redact";

const R = "[REDACTED]";

describe("task commands keep their leading vocabulary words", () => {
  test.each([
    ["npm run dev --port 3000", `npm run dev ${R} ${R}`],
    ["  cargo   build --release ", "cargo build --release"],
    ["make deploy TOKEN=abc", `make ${R} ${R}`],
    ["./scripts/x.sh test", `${R} ${R}`],
    ["NPM run", `${R} ${R}`],
    ["", ""],
    ["npm " + "run ".repeat(100), ("npm " + "run ".repeat(63)).trim()],
  ])("%j", (input, want) => expect(redactTaskCommand(input)).toBe(want));
});

describe("SQL keeps only its statement kind", () => {
  test.each([
    ["/* who */\n  select * from users where pw = 'x'", "SELECT"],
    ["-- note\n-- more\nInsert into t values (1)", "INSERT"],
    ["with a as (select 1) select * from a", "WITH"],
    ["VACUUM", "OTHER"],
    ["/* never closed select", "OTHER"],
    ["", "OTHER"],
    ["SELECT", "SELECT"],
  ])("%j", (input, want) => expect(statementKind(input)).toBe(want));
});

describe("URLs keep only their origin", () => {
  test.each([
    ["https://api.example.com:8443/v1/users/42?token=abc#x", `https://api.example.com:8443/${R}`],
    ["HTTP://user:pw@Example.com/path", `http://example.com/${R}`],
    ["https://{{host}}/path", R],
    ["https://a b/", R],
    ["ftp://example.com/file", R],
    ["example.com/path", R],
    ["https:///nohost", R],
    ["https://exa\\mple.com/", R],
    ["https://[::1/", R],
    [`https://example.com/${R}`, `https://example.com/${R}`],
    ["https://example.com/" + "a".repeat(8200), R],
    [`https://${"a".repeat(520)}.com/`, R],
  ])("%j", (input, want) => expect(redactUrl(input)).toBe(want));
});

describe("log excerpts keep only diagnostic words", () => {
  test.each([
    ["ERROR: connection refused password=hunter2 retry later", `error connection refused ${R}`],
    ["[info] Server listening on port 8080.", `info server listening ${R} port ${R}`],
    ["Authorization: Bearer abc.def", R],
    ["request failed: bearer xyz123 denied", `request failed ${R} denied`],
    ["query error: syntax near 'DROP TABLE x' (code 42601)", `query error syntax ${R} ${R} code ${R}`],
    ["task exit with $tag$ hidden $tag$ done", `task exit ${R} ${R} done`],
    ['timeout "unterminated error done', `timeout ${R}`],
    ["using ${vault:DB_PASS} failed", `${R} ${R} failed`],
    ["my_api_key 1234\nready", `${R} ready`],
    ["[REDACTED] error", `${R} error`],
    ["", ""],
  ])("%j", (input, want) => expect(redactLogExcerpt(input)).toBe(want));

  test("at most 128 words and 2048 characters", () => {
    expect(redactLogExcerpt("error ".repeat(200)).split(" ")).toHaveLength(128);
    expect(redactLogExcerpt("x ".repeat(5000)).length).toBeLessThanOrEqual(2048);
  });

  test.each([
    "npm run dev --port 3000",
    "ERROR: connection refused password=hunter2 retry later",
    "query error: syntax near 'DROP TABLE x' (code 42601)",
  ])("redacting twice changes nothing: %j", (input) => {
    expect(redactLogExcerpt(redactLogExcerpt(input))).toBe(redactLogExcerpt(input));
    expect(redactTaskCommand(redactTaskCommand(input))).toBe(redactTaskCommand(input));
  });
});
