import { describe, expect, test } from "vitest";
import type { HostRecord } from "../bridge/backend";
import type { Files } from "../bridge/files";
import type { Project } from "./model";
import { createProjectOpener, HOST_GONE, SSH_CHANGED, type OpenProjectDeps } from "./openProject";
import { createProjectStore } from "./store";

const host: HostRecord = { id: "h1", label: "srv", host: "srv", port: 22, username: "u", auth: "agent" };
const local: Project = { id: "l", name: "Local app", location: { kind: "local" }, root: "/w/l", trust: "untrusted" };
const remote: Project = { id: "r", name: "Remote", location: { kind: "ssh", hostId: "h1" }, root: "/srv/r", trust: "untrusted" };
const boxed: Project = { id: "d", name: "Boxed", location: { kind: "local" }, root: "/w/d", trust: "trusted", execution: { kind: "devcontainer" } };

async function setup(list: Project[], extra: Partial<OpenProjectDeps> = {}) {
  let saved: unknown[] = list;
  const store = createProjectStore({ docs: { loadProjects: async () => saved, saveProjects: async (l) => void (saved = l) }, notice: () => {} });
  await store.load();
  const tabs: unknown[][] = [];
  const notices: string[] = [];
  let hosts: HostRecord[] = [host];
  const deps: OpenProjectDeps = {
    store,
    hosts: () => hosts,
    vaultLocked: () => false,
    files: {} as Files,
    resolveLocationHost: async () => host,
    resolveHost: async (h) => ({ ...h, password: "pw" }),
    openTab: (...args) => void tabs.push(args),
    notice: (t) => void notices.push(t),
    devcontainerShellCommand: async (p) => ({ argv: ["docker", "exec", "-it", "c1", "sh"], opts: { cwd: p.root } }),
    ...extra,
  };
  return { store, tabs, notices, deps, setHosts: (h: HostRecord[]) => (hosts = h), open: createProjectOpener(deps) };
}

describe("opening a project", () => {
  test("a local project opens a local tab in its root, becomes active and records its open time", async () => {
    const s = await setup([local]);
    await s.open(local);
    expect(s.tabs).toEqual([["local", null, "/w/l", null]]);
    expect(s.store.getState().project?.id).toBe("l");
    expect(s.store.getState().project?.lastOpenedAt).toBeGreaterThan(0);
  });

  test("a dev-container project opens its container shell titled after it", async () => {
    const s = await setup([boxed]);
    await s.open(boxed);
    expect(s.tabs).toEqual([["local", null, "/w/d", { kind: "devcontainer", title: "Boxed · Dev container", argv: ["docker", "exec", "-it", "c1", "sh"], cwd: "/w/d" }]]);
  });

  test("of two quick opens of an SSH project only the later one opens a tab", async () => {
    let release: (h: HostRecord) => void = () => {};
    const first = new Promise<HostRecord>((r) => (release = r));
    let calls = 0;
    const s = await setup([remote], { resolveHost: (h) => (++calls === 1 ? first : Promise.resolve(h)) });
    const a = s.open(remote);
    const b = s.open(remote);
    await b;
    release(host);
    await a;
    expect(s.tabs).toEqual([["ssh", host, "/srv/r", null]]);
  });

  test.each<[string, Project, (s: Awaited<ReturnType<typeof setup>>) => void, string]>([
    ["a missing host", remote, (s) => s.setHosts([]), HOST_GONE],
    ["an untrusted dev-container project", { ...boxed, trust: "untrusted" }, () => {}, "Trust this project before running in its dev container."],
    ["a changed project", { ...local, root: "/elsewhere" }, () => {}, "Project execution settings changed. Open the project again."],
  ])("%s is refused with a notice and opens nothing", async (_n, asked, prepare, message) => {
    const stored = asked.id === "l" ? local : asked;
    const s = await setup([stored]);
    prepare(s);
    await s.open(asked);
    expect(s.notices).toEqual([message]);
    expect(s.tabs).toEqual([]);
  });

  test("hosts that change while an SSH container shell is built refuse the open", async () => {
    const sshBoxed: Project = { ...boxed, location: { kind: "ssh", hostId: "h1" } };
    let s: Awaited<ReturnType<typeof setup>> | null = null;
    s = await setup([sshBoxed], {
      devcontainerShellCommand: async () => {
        s!.setHosts([{ ...host }]);
        return { argv: ["docker"], opts: {} };
      },
    });
    await s.open(sshBoxed);
    expect(s.notices).toEqual([SSH_CHANGED]);
    expect(s.tabs).toEqual([]);
  });
});
