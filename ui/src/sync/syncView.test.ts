import { expect, test } from "vitest";
import { remoteChildFolder, remoteParentFolder, sshHosts } from "./syncView";

test.each([
  ["/home/me/site", "/home/me"],
  ["/home/me/site///", "/home/me"],
  ["/home", "/"],
  ["/", "/"],
])("the parent of %s is %s", (path, parent) => expect(remoteParentFolder(path)).toBe(parent));

test.each([
  ["/", "etc", "/etc"],
  ["/home/me/", "site", "/home/me/site"],
])("%s with %s is %s", (path, name, child) => expect(remoteChildFolder(path, name)).toBe(child));

test("only saved SSH hosts are offered", () => {
  const base = { host: "h", port: 22, username: "u", auth: "agent" };
  const hosts = [{ ...base, id: "a" }, { ...base, id: "b", protocol: "ssh" }, { ...base, id: "c", protocol: "telnet" }, { ...base }];
  expect(sshHosts(hosts).map((h) => h.id)).toEqual(["a", "b"]);
});
