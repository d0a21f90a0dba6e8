import { expect, test } from "vitest";
import { AUTH_CHOICES, shownErrors } from "./hostEditor";
import { AUTH_KINDS, validateHost, type HostField, type SavedHost } from "./model";

const draft = (extra: Partial<SavedHost>): SavedHost => ({ id: "n", label: "", host: "", port: 22, username: "", auth: "agent", ...extra });

test.each([
  ["an empty host before the field was left", {}, [], {}],
  ["an empty host once the field was left", {}, ["host"], { host: "Enter a host address." }],
  ["a wrong character as it is typed", { host: "a b" }, [], { host: "Enter only a hostname or IP address; use the separate username and port fields." }],
  ["an empty key path before it was left", { auth: "key" as const, host: "db1" }, [], {}],
  ["an emptied port once Save was pressed", { host: "db1", port: NaN }, ["host", "port"], { port: "Port must be a whole number between 1 and 65535." }],
] as const)("%s", (_, extra, revealed, want) => {
  const h = draft(extra);
  expect(shownErrors(validateHost(h, []), h, new Set(revealed as readonly HostField[]))).toEqual(want);
});

test("the auth choice offers every kind a saved host may have", () => {
  expect(AUTH_CHOICES.map((c) => c.value)).toEqual([...AUTH_KINDS]);
  expect(AUTH_CHOICES.map((c) => c.label)).toEqual(["SSH agent", "Private key file", "Password"]);
});
