import { expect, test } from "vitest";
import { connectionIdentity } from "./ConnectionStatusBar";

test.each([
  [null, "No session"],
  [{ kind: "local", label: "Local", status: "open" }, "Local shell"],
  [{ kind: "ssh", label: "web", username: "me", host: "10.0.0.5", port: 22, status: "open" }, "me@10.0.0.5"],
  [{ kind: "ssh", label: "web", username: "me", host: "10.0.0.5", port: 2222, status: "open" }, "me@10.0.0.5:2222"],
  [{ kind: "ssh", label: "web", host: "db.test", status: "connecting" }, "db.test"],
  [{ kind: "ssh", label: "Files — web", host: "", status: "open" }, "Files — web"],
] as const)("identity %#", (active, shown) => {
  expect(connectionIdentity(active as never)).toBe(shown);
});
