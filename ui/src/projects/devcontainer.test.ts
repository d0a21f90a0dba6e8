import { afterEach, describe, expect, test, vi } from "vitest";
import type { Files } from "../bridge/files";
import {
  collectLookup,
  composeContainerBelongs,
  devcontainerShellCommand,
  devcontainerWorkspaceFolder,
  isDevcontainerConfigPath,
  listDevcontainerConfigs,
  parseDevcontainerConfig,
  prepareProjectCommand,
  resolveDevcontainer,
  selectDevcontainerConfig,
  shellMissing,
  stripJsonc,
  wrapDevcontainerCommand,
  type LookupResult,
} from "./devcontainer";
import type { Project } from "./model";

const ID = "c".repeat(64);
const project = (extra: Partial<Project> = {}): Project => ({
  id: "p1",
  name: "App",
  location: { kind: "local" },
  root: "/w/app",
  trust: "trusted",
  execution: { kind: "devcontainer" },
  ...extra,
});

// A folder tree as the file layer shows it: paths to file contents, folders implied.
function filesOf(tree: Record<string, string>): Files {
  const list = async (_l: unknown, dir: string) => {
    const names = new Map<string, boolean>();
    for (const p of Object.keys(tree)) {
      if (!p.startsWith(`${dir}/`)) continue;
      const [name, ...rest] = p.slice(dir.length + 1).split("/");
      names.set(name, rest.length > 0 || names.get(name) === true);
    }
    return [...names].map(([name, isDir]) => ({ name, path: `${dir}/${name}`, is_dir: isDir }));
  };
  return {
    list,
    join: async (_l: unknown, d: string, n: string) => `${d}/${n}`,
    read: async (_l: unknown, p: string, max: number) => {
      const contents = tree[p];
      if (contents === undefined) throw new Error(`no such file: ${p}`);
      return { contents: contents.slice(0, max), truncated: contents.length > max, size: contents.length, mtimeMs: 1 };
    },
  } as unknown as Files;
}

describe("JSONC", () => {
  test.each<[string, string]>([
    ['{"a": "x // y", // note\n"b": 1}', '{"a":"x // y","b":1}'],
    ['\uFEFF{/* c */"a": [1, 2,],}', '{"a":[1,2]}'],
    ['{"a": "q\\" /* not */", "b": 2 /* done */}', '{"a":"q\\" /* not */","b":2}'],
    ['{"a": 1,\r\n // last\r\n}', '{"a":1}'],
  ])("%j", (text, json) => {
    expect(JSON.stringify(JSON.parse(stripJsonc(text)))).toBe(json);
  });

  test("an unterminated comment is refused", () => {
    expect(() => stripJsonc('{"a": 1 /* open')).toThrow("Unterminated JSONC comment.");
  });
});

describe("devcontainer.json", () => {
  test.each<[string, string]>([
    ["[]", "devcontainer.json must contain an object."],
    ["null", "devcontainer.json must contain an object."],
    ['{"a": ', "Invalid devcontainer.json: "],
    ['{"image": "x", "name": " "}', "Invalid devcontainer.json name."],
    ['{"image": "x", "remoteUser": 5}', "Invalid devcontainer.json remoteUser."],
    ['{"image": "x", "workspaceFolder": "/w\\u0007"}', "Invalid devcontainer.json workspaceFolder."],
    ['{"image": "x", "dockerComposeFile": "c.yml", "service": "s"}', "Choose image or Docker Compose, not both."],
    ['{"image": ""}', "Invalid devcontainer.json image."],
    ['{"dockerComposeFile": [], "service": "s"}', "Invalid devcontainer.json dockerComposeFile."],
    ['{"dockerComposeFile": ["a.yml", 3], "service": "s"}', "Invalid devcontainer.json dockerComposeFile."],
    ['{"dockerComposeFile": "a.yml", "service": "-s"}', "Invalid Compose service."],
    ['{"build": {"dockerfile": "Dockerfile"}}', "devcontainer.json needs image or dockerComposeFile + service (build-only configurations are not supported yet)."],
  ])("%s is refused", (text, message) => {
    expect(() => parseDevcontainerConfig(text)).toThrow(message);
  });

  test("image and Compose forms", () => {
    expect(parseDevcontainerConfig('{"image": "bbx", "remoteUser": "dev", "features": {}}')).toEqual({ image: "bbx", remoteUser: "dev" });
    expect(parseDevcontainerConfig('{"dockerComposeFile": "c.yml", "service": "dev.1"}')).toEqual({ dockerComposeFile: ["c.yml"], service: "dev.1" });
  });

  test.each<[string, boolean]>([
    [".devcontainer.json", true],
    [".devcontainer/devcontainer.json", true],
    [".devcontainer/my env/devcontainer.json", true],
    [".devcontainer/_x.1-a/devcontainer.json", true],
    [".devcontainer/.hidden/devcontainer.json", false],
    [".devcontainer/a/b/devcontainer.json", false],
    ["devcontainer.json", false],
    [".devcontainer/a/devcontainer.jsonc", false],
  ])("config path %j: %s", (path, ok) => expect(isDevcontainerConfigPath(path)).toBe(ok));
});

describe("finding and choosing the configuration", () => {
  test("the present paths, sorted; deeper and dotted folders are not looked into", async () => {
    const files = filesOf({
      "/w/app/.devcontainer.json": "{}",
      "/w/app/.devcontainer/devcontainer.json": "{}",
      "/w/app/.devcontainer/my env/devcontainer.json": "{}",
      "/w/app/.devcontainer/.x/devcontainer.json": "{}",
      "/w/app/.devcontainer/a/b/devcontainer.json": "{}",
      "/w/app/.devcontainer/empty/other.json": "{}",
    });
    expect(await listDevcontainerConfigs(project(), files)).toEqual([
      ".devcontainer.json",
      ".devcontainer/devcontainer.json",
      ".devcontainer/my env/devcontainer.json",
    ]);
  });

  test.each<[string[], string | undefined, string]>([
    [[".devcontainer.json", ".devcontainer/devcontainer.json"], undefined, ".devcontainer/devcontainer.json"],
    [[".devcontainer.json", ".devcontainer/a/devcontainer.json"], undefined, ".devcontainer.json"],
    [[".devcontainer/a/devcontainer.json"], undefined, ".devcontainer/a/devcontainer.json"],
    [[".devcontainer/a/devcontainer.json", ".devcontainer/b/devcontainer.json"], ".devcontainer/b/devcontainer.json", ".devcontainer/b/devcontainer.json"],
    [[".devcontainer/a/devcontainer.json", ".devcontainer/b/devcontainer.json"], undefined, "Multiple dev container configurations found. Select one in Projects."],
    [[], undefined, "No devcontainer.json found in this project."],
    [[".devcontainer.json"], ".devcontainer/devcontainer.json", "Selected devcontainer.json was not found."],
  ])("found %j, configured %j: %s", (found, configured, expected) => {
    if (expected.endsWith(".json")) expect(selectDevcontainerConfig(found, configured)).toBe(expected);
    else expect(() => selectDevcontainerConfig(found, configured)).toThrow(expected);
  });

  test.each<[Record<string, unknown>, string, string]>([
    [{}, "/w/app/", "/workspaces/app"],
    [{ workspaceFolder: "/src/${localWorkspaceFolderBasename}" }, "C:\\w\\app", "/src/app"],
    [{ workspaceFolder: "/w/$HOME" }, "/w/app", "Invalid dev container workspaceFolder"],
    [{ workspaceFolder: "/w/../etc" }, "/w/app", "Invalid dev container workspaceFolder"],
    [{ dockerComposeFile: ["c.yml"], service: "s" }, "/w/app", "Set workspaceFolder in the Compose devcontainer.json."],
  ])("workspace folder of %j at %s", (config, root, expected) => {
    if (expected.startsWith("/")) expect(devcontainerWorkspaceFolder(config, root)).toBe(expected);
    else expect(() => devcontainerWorkspaceFolder(config, root)).toThrow(expected);
  });
});

describe("wrapping", () => {
  const resolved = { container: ID, configPath: "/w/app/.devcontainer/devcontainer.json", config: { image: "x", remoteUser: "dev" }, workspaceFolder: "/workspaces/app/" };

  test("working folder mapped into the container, variables by name only", () => {
    expect(wrapDevcontainerCommand(project(), resolved, ["make", "t"], { cwd: "/w/app/sub/", env: { TOKEN: "s3cret" } }, true)).toEqual({
      argv: ["docker", "exec", "-it", "-u", "dev", "-w", "/workspaces/app/sub", "-e", "TOKEN", ID, "make", "t"],
      opts: { cwd: "/w/app", env: { TOKEN: "s3cret" } },
    });
    expect(wrapDevcontainerCommand(project(), resolved, ["ls"], { cwd: "/w/app" }).argv).toContain("/workspaces/app");
  });

  test.each<[string, Partial<Project>, Record<string, unknown>, string]>([
    ["an untrusted project", { trust: "untrusted" }, {}, "Trust this project before running in its dev container."],
    ["a sibling folder sharing the prefix", {}, { cwd: "/w/app2" }, "Container command cwd must be inside the project root."],
    ["a container id -rf", {}, { container: "-rf" }, "Unsafe dev container reference."],
    ["a remoteUser a;b", {}, { config: { image: "x", remoteUser: "a;b" } }, "Invalid dev container remoteUser."],
    ["a variable name with =", {}, { env: { "A=B": "1" } }, "Invalid container environment key."],
  ])("refuses %s", (_n, p, extra, message) => {
    const { cwd, env, ...r } = extra as { cwd?: string; env?: Record<string, string> };
    expect(() => wrapDevcontainerCommand(project(p), { ...resolved, ...r } as typeof resolved, ["ls"], { cwd: cwd ?? "/w/app", env })).toThrow(message);
  });
});

// A lookup runner that answers each docker command from a table and logs it.
function runnerOf(answers: Record<string, Partial<LookupResult> & { code?: number }>) {
  const calls: string[][] = [];
  const runner = async (_p: Project, argv: string[]) => {
    calls.push(argv);
    const key = Object.keys(answers).find((k) => argv.slice(1).join(" ").startsWith(k));
    const a = key ? answers[key] : {};
    return { stdout: a.stdout ?? "", stderr: a.stderr ?? "", result: { code: a.code ?? 0, signal: null } };
  };
  return { runner, calls };
}

const line = (o: unknown) => `${JSON.stringify(o)}\n`;
const psLine = (id: string, state = "running") => line({ ID: id, State: state, Names: "n" });
const composeConfig = JSON.stringify({ dockerComposeFile: ["compose.yml", "../extra.yml"], service: "dev", workspaceFolder: "/workspaces/app" });
const composeTree = { "/w/app/.devcontainer/devcontainer.json": composeConfig };
const ownLabels = JSON.stringify({
  "com.docker.compose.project.working_dir": "/w/app/.devcontainer",
  "com.docker.compose.project.config_files": "/w/app/.devcontainer/compose.yml,/w/app/extra.yml",
});

describe("resolving the container", () => {
  test("the label lookup names root, configuration and service; one running container is used", async () => {
    const { runner, calls } = runnerOf({ ps: { stdout: psLine(ID) + psLine("d".repeat(64), "exited") + "[1]\nnull\n" } });
    const r = await resolveDevcontainer(project(), filesOf(composeTree), runner);
    expect(r).toMatchObject({ container: ID, configPath: "/w/app/.devcontainer/devcontainer.json", workspaceFolder: "/workspaces/app" });
    expect(calls).toEqual([
      [
        "docker", "ps", "--no-trunc", "--filter", "status=running",
        "--filter", "label=devcontainer.local_folder=/w/app",
        "--filter", "label=devcontainer.config_file=/w/app/.devcontainer/devcontainer.json",
        "--filter", "label=com.docker.compose.service=dev", "--format", "{{json .}}",
      ],
    ]);
  });

  test("the Compose fallback, then the ownership check", async () => {
    const { runner, calls } = runnerOf({
      "compose": { stdout: `[${JSON.stringify({ ID, State: "running", Service: "dev" })}, {"ID": "x", "State": "exited", "Service": "dev"}]` },
      inspect: { stdout: ownLabels },
    });
    expect((await resolveDevcontainer(project(), filesOf(composeTree), runner)).container).toBe(ID);
    expect(calls[1]).toEqual([
      "docker", "compose", "-f", "/w/app/.devcontainer/compose.yml", "-f", "/w/app/.devcontainer/../extra.yml",
      "ps", "--format", "json", "--status", "running", "dev",
    ]);
    expect(calls[2]).toEqual(["docker", "inspect", "--format", "{{json .Config.Labels}}", ID]);
  });

  test.each<[string, Record<string, Partial<LookupResult> & { code?: number }>, string]>([
    ["two labelled containers", { ps: { stdout: psLine(ID) + psLine("e".repeat(64)) } }, "Multiple running dev containers match this project. Stop the extra containers and retry."],
    ["an unsafe id from docker", { ps: { stdout: psLine("-rf") } }, "Unsafe container reference in Docker output."],
    ["a failing lookup", { ps: { code: 1, stderr: " Cannot connect to the Docker daemon \n" } }, "Cannot connect to the Docker daemon"],
    ["a silent failing lookup", { ps: { code: 125 } }, "Docker lookup failed (125)."],
    ["nothing running", {}, "No running dev container found. Start it with your dev container tooling, then retry."],
    ["unreadable compose output", { compose: { stdout: "NAME IMAGE" } }, "Invalid docker compose ps output."],
    ["a container of another project", { compose: { stdout: line({ ID, State: "running", Service: "dev" }) }, inspect: { stdout: JSON.stringify({ "com.docker.compose.project.working_dir": "/w/other", "com.docker.compose.project.config_files": "compose.yml" }) } }, "Resolved Compose container belongs to a different project; refusing to execute across projects."],
    ["no metadata", { compose: { stdout: line({ ID, State: "running", Service: "dev" }) }, inspect: { stdout: "null" } }, "Resolved Compose container is missing project metadata; refusing to execute across projects."],
    ["empty inspect", { compose: { stdout: line({ ID, State: "running", Service: "dev" }) }, inspect: { stdout: "" } }, "Resolved Compose container is missing project metadata; refusing to execute across projects."],
    ["garbled inspect", { compose: { stdout: line({ ID, State: "running", Service: "dev" }) }, inspect: { stdout: "{" } }, "Invalid docker inspect output for Compose container."],
  ])("%s", async (_n, answers, message) => {
    const { runner } = runnerOf(answers);
    await expect(resolveDevcontainer(project(), filesOf(composeTree), runner)).rejects.toThrow(message);
  });

  test.each<[string, Record<string, string>, Partial<Project>, string]>([
    ["an untrusted project", composeTree, { trust: "untrusted" }, "Trust this project before running in its dev container."],
    ["an unterminated comment", { "/w/app/.devcontainer.json": '{"image": "x" /*' }, {}, "Unterminated JSONC comment."],
    ["a file over 256 KiB", { "/w/app/.devcontainer.json": `{"image": "x", "name": "${"n".repeat(262_144)}"}` }, {}, "devcontainer.json is too large (maximum 256 KiB)."],
    ["image and Compose", { "/w/app/.devcontainer.json": '{"image": "x", "service": "s"}' }, {}, "Choose image or Docker Compose, not both."],
    ["a workspaceFolder with $", { "/w/app/.devcontainer.json": '{"image": "x", "workspaceFolder": "/w/$X"}' }, {}, "Invalid dev container workspaceFolder"],
    ["a workspaceFolder with ..", { "/w/app/.devcontainer.json": '{"image": "x", "workspaceFolder": "/w/../x"}' }, {}, "Invalid dev container workspaceFolder"],
    ["a remoteUser a;b", { "/w/app/.devcontainer.json": '{"image": "x", "remoteUser": "a;b"}' }, {}, "Invalid dev container remoteUser."],
    ["a Compose file with ${", { "/w/app/.devcontainer.json": '{"dockerComposeFile": "${X}/c.yml", "service": "s", "workspaceFolder": "/w"}' }, {}, "Unsupported Compose file path."],
    ["a Compose file that is a URL", { "/w/app/.devcontainer.json": '{"dockerComposeFile": "https://x/c.yml", "service": "s", "workspaceFolder": "/w"}' }, {}, "Unsupported Compose file path."],
  ])("%s is refused before any docker command", async (_n, tree, p, message) => {
    const { runner, calls } = runnerOf({});
    await expect(resolveDevcontainer(project(p), filesOf(tree), runner)).rejects.toThrow(message);
    expect(calls).toEqual([]);
  });
});

describe("Compose ownership", () => {
  test.each<[Record<string, string>, boolean]>([
    [{ "com.docker.compose.project.working_dir": "/w/app/.devcontainer/" }, true],
    [{ "com.docker.compose.project.working_dir": "/w/other", "com.docker.compose.project.config_files": " , /w/app/./.devcontainer/compose.yml" }, true],
    [{ "com.docker.compose.project.working_dir": "/w/app/x", "com.docker.compose.project.config_files": "../.devcontainer/compose.yml" }, true],
    [{ "com.docker.compose.project.working_dir": "/w/other", "com.docker.compose.project.config_files": "compose.yml" }, false],
    [{ "com.docker.compose.project.config_files": "/w/app/.devcontainer/other.yml" }, false],
  ])("%j belongs: %s", (labels, belongs) => {
    const check = () => composeContainerBelongs(JSON.stringify(labels), "/w/app/.devcontainer/compose.yml");
    if (belongs) expect(check).not.toThrow();
    else expect(check).toThrow("belongs to a different project");
  });
});

describe("the project shell", () => {
  test.each<[string, boolean]>([
    ['OCI runtime exec failed: exec failed: unable to start container process: exec: "sh": executable file not found in $PATH: unknown', true],
    ["/bin/sh: no such file or directory", true],
    ["sh: not found", true],
    ["bash: line 1: foo: not found", false],
    ["permission denied", false],
  ])("%j says sh is missing: %s", (out, missing) => expect(shellMissing(out)).toBe(missing));

  const imageTree = { "/w/app/.devcontainer.json": '{"image": "x"}' };
  test.each<[Partial<LookupResult> & { code?: number }, string]>([
    [{}, "sh"],
    [{ code: 126, stdout: 'OCI runtime exec failed: exec: "sh": executable file not found in $PATH\r\n' }, "bash"],
    [{ code: 1, stderr: "container is paused\n" }, "container is paused"],
    [{ code: 1 }, "Container shell check failed."],
  ])("probe %j gives %s", async (probe, expected) => {
    const { runner, calls } = runnerOf({ ps: { stdout: psLine(ID) }, exec: probe });
    const run = devcontainerShellCommand(project(), filesOf(imageTree), null, runner);
    if (expected === "sh" || expected === "bash") {
      expect((await run).argv).toEqual(["docker", "exec", "-it", "-w", "/workspaces/app", ID, expected]);
      expect(calls[calls.length - 1]).toEqual(["docker", "exec", "-w", "/workspaces/app", ID, "sh", "-s"]);
    } else await expect(run).rejects.toThrow(expected);
  });

  test("without an execution target commands are unchanged; with one, another host's record is refused", async () => {
    const plain = project({ execution: undefined });
    expect(await prepareProjectCommand(plain, ["ls"], { cwd: "/w/app" }, filesOf({}), null)).toEqual({ argv: ["ls"], opts: { cwd: "/w/app" } });
    await expect(devcontainerShellCommand(plain, filesOf({}), null)).rejects.toThrow("This project has no dev container execution target.");
    const ssh = project({ location: { kind: "ssh", hostId: "h1" } });
    await expect(prepareProjectCommand(ssh, ["ls"], {}, filesOf({}), { id: "h2", host: "x", port: 22, username: "u", auth: "agent" })).rejects.toThrow(
      "Authenticate to this project's SSH host before running in its dev container.",
    );
  });
});

describe("lookup limits", () => {
  afterEach(() => vi.useRealTimers());

  // A run whose output and end the test drives.
  function fakeRun() {
    const out: ((t: string) => void)[] = [];
    const err: ((t: string) => void)[] = [];
    let end: (r: { code: number | null; signal: string | null }) => void = () => {};
    const run = {
      cancelled: 0,
      onStdoutText: (l: (t: string) => void) => void out.push(l),
      onStderrText: (l: (t: string) => void) => void err.push(l),
      onExit: new Promise<{ code: number | null; signal: string | null }>((r) => (end = r)),
      cancel: () => void run.cancelled++,
    };
    return { run, out: (t: string) => out.forEach((l) => l(t)), err: (t: string) => err.forEach((l) => l(t)), end: (code: number) => end({ code, signal: null }) };
  }

  test("both streams are collected until the end", async () => {
    const f = fakeRun();
    const result = collectLookup(f.run);
    f.out("a");
    f.err("b");
    f.out("c");
    f.end(0);
    expect(await result).toEqual({ stdout: "ac", stderr: "b", result: { code: 0, signal: null } });
  });

  test("output past 1 MiB, counting both streams, cancels the run", async () => {
    const f = fakeRun();
    const result = collectLookup(f.run);
    f.out("x".repeat(1_048_576));
    expect(f.run.cancelled).toBe(0);
    f.err("y");
    await expect(result).rejects.toThrow("Docker lookup output exceeded 1 MiB.");
    expect(f.run.cancelled).toBe(1);
  });

  test("a run still going after 30 s is cancelled", async () => {
    vi.useFakeTimers();
    const f = fakeRun();
    const result = collectLookup(f.run);
    const failed = expect(result).rejects.toThrow("Docker lookup timed out. Try again.");
    vi.advanceTimersByTime(29_999);
    expect(f.run.cancelled).toBe(0);
    vi.advanceTimersByTime(1);
    await failed;
    expect(f.run.cancelled).toBe(1);
  });
});
