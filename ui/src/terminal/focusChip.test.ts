import { expect, test } from "vitest";
import { focusChip } from "./focusChip";
import type { PaneHost } from "./workspace";

const host = (label: string, name = "web.example.com") => ({ id: "h", label, host: name, port: 22, username: "me" }) as unknown as PaneHost;
const shown = (c: ReturnType<typeof focusChip>) => [c.number, c.title, c.detail].filter((x) => x !== null).join(" ");

test.each([
  ["a local pane", { kind: "local", title: "Local", host: null }, 0, "1 Local"],
  ["a local pane the shell renamed", { kind: "local", title: "me@box: ~/src", host: null }, 1, "2 me@box: ~/src Local"],
  ["an SSH pane titled after its host", { kind: "ssh", title: "prod", host: host("prod") }, 2, "3 prod"],
  ["an SSH pane whose host has no label", { kind: "ssh", title: "web.example.com", host: host("") }, 0, "1 web.example.com"],
  ["an SSH command pane", { kind: "ssh", title: "logs: api", host: host("prod") }, 0, "1 logs: api prod"],
  ["a pane of another letter case", { kind: "ssh", title: "PROD", host: host("prod") }, 0, "1 PROD"],
  ["a blank title", { kind: "local", title: "  ", host: null }, 0, "1 Local"],
  ["a telnet pane without a host", { kind: "telnet", title: "telnet", host: null }, 0, "1 telnet"],
  ["a serial pane", { kind: "serial", title: "/dev/ttyUSB0", host: { id: "s", serialPort: "/dev/ttyUSB0" } }, 0, "1 /dev/ttyUSB0"],
] as const)("%s", (_, pane, index, text) => {
  expect(shown(focusChip({ status: "open", error: null, ...pane } as never, index))).toBe(text);
});

test("the tooltip names the place, the status and an error", () => {
  expect(focusChip({ kind: "local", title: "Local", host: null, status: "open", error: null }, 0).tooltip).toBe("Local\nLocal (open)");
  expect(focusChip({ kind: "ssh", title: "prod", host: host("prod"), status: "error", error: "refused" }, 0).tooltip).toBe(
    "prod\nprod (error)\nrefused",
  );
});
