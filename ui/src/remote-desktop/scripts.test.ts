import { expect, test } from "vitest";
import { endArgv, RD_END_SCRIPT, RD_START_SCRIPT, readStartOutput, startArgv } from "./scripts";

test.each([
  ["PELKO_RD_READY PELKO_RD_PORT=5901 PELKO_RD_PW=aB3dE5gH\n", { ready: true, missing: false, port: 5901, password: "aB3dE5gH" }],
  ["noise\nPELKO_RD_READY PELKO_RD_PORT=5900 PELKO_RD_PW=x\nmore", { ready: true, missing: false, port: 5900, password: "x" }],
  ["PELKO_RD_READY\n", { ready: true, missing: false, port: 5900, password: null }],
  ["PELKO_RD_READY PELKO_RD_PORT=99999\n", { ready: true, missing: false, port: 5900, password: null }],
  ["PELKO_RD_MISSING_DEPS\n", { ready: false, missing: true, port: 5900, password: null }],
  ["PELKO_RD_TIMEOUT\n", { ready: false, missing: false, port: 5900, password: null }],
  ["", { ready: false, missing: false, port: 5900, password: null }],
])("start output %j", (stdout, expected) => {
  expect(readStartOutput(stdout)).toEqual(expected);
});

test("both scripts run as a login bash and share the state reading", () => {
  expect(startArgv()).toEqual(["bash", "-lc", RD_START_SCRIPT]);
  expect(endArgv()).toEqual(["bash", "-lc", RD_END_SCRIPT]);
  for (const script of [RD_START_SCRIPT, RD_END_SCRIPT]) {
    expect(script).toContain('STATE="$HOME/.pelko-rd-session"');
    expect(script).toContain("umask 077");
  }
});
