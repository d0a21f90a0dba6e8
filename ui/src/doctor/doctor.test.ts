import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Files } from "../bridge/files";
import type { Project } from "../projects/model";
import { spawnStarter } from "../services/spawnStarter.testkit";
import { DECLARATION_FILES, collectDoctorDeclarations, envFindings, inspectDeclarations, type FileState, type FileStates, type Finding } from "./declarations";
import { dockerFinding, readPortTable, runProjectDoctor, toolAnswer } from "./probes";

// The file access layer over this machine's files, as the core's local
// commands answer.
const localFiles = {
  list: async (_l, path) => readdirSync(path, { withFileTypes: true }).map((d) => ({ name: d.name, is_dir: d.isDirectory() })),
  stat: async (_l, path) => {
    const s = statSync(path);
    return { isDir: s.isDirectory(), size: s.size, mtimeMs: s.mtimeMs };
  },
  read: async (_l, path, max) => {
    const bytes = readFileSync(path);
    return { contents: bytes.subarray(0, max).toString("utf8"), truncated: bytes.length > max, size: bytes.length, mtimeMs: 0 };
  },
} as Files;

const states = (given: Partial<Record<(typeof DECLARATION_FILES)[number], string | "unknown">>): FileStates =>
  Object.fromEntries(
    DECLARATION_FILES.map((n): [string, FileState] => {
      const v = given[n];
      return [n, v === undefined ? { state: "absent" } : v === "unknown" ? { state: "unknown" } : { state: "read", text: v }];
    }),
  ) as FileStates;

const summaries = (fs: Finding[]) => fs.map((f) => f.summary);

describe("declarations", () => {
  test("a package.json without engines: node availability and no bind ports", () => {
    const { requirements, findings } = collectDoctorDeclarations(states({ "package.json": "{}" }), {});
    expect(requirements.tools).toEqual([{ tool: "node", range: "*", source: "package.json engines.node", availabilityOnly: true }]);
    expect(summaries(findings)).toEqual(["No project bind ports are declared; port availability was not checked."]);
  });

  test("a dev --port and a project PORT of the same number are one declared port; likely ones come first", () => {
    const pkg = JSON.stringify({ scripts: { dev: "vite --port 5173", start: "PORT=3000 node s.js", serve: "x --port=99999", build: "--port 1" } });
    const { requirements } = collectDoctorDeclarations(states({ "package.json": pkg }), { PORT: "5173" });
    expect(requirements.ports).toEqual([
      { port: 3000, source: "package.json scripts.start", certainty: "likely" },
      { port: 5173, source: "project env PORT", certainty: "declared" },
    ]);
  });

  test.each([
    ["an inherited rust-version", { "Cargo.toml": "[package]\nname='a'\nrust-version.workspace = true\n" }, ["Rust minimum version is invalid or inherited; inspect the workspace's rust-version declaration."], [{ tool: "rustc", range: "*", source: "Cargo.toml", availabilityOnly: true }]],
    ["a two-part rust-version", { "Cargo.toml": "[package]\nrust-version = \"1.70\"\n" }, [], [{ tool: "rustc", range: ">=1.70.0", source: "Cargo.toml package.rust-version", availabilityOnly: false }]],
    ["a toolchain channel", { "rust-toolchain.toml": "[toolchain]\nchannel = \"stable\"\n", "Cargo.toml": "[package]\n" }, [], [{ tool: "rustc", range: "stable", source: "rust-toolchain.toml", availabilityOnly: false }]],
    ["a broken toolchain file", { "rust-toolchain.toml": "[toolchain\n" }, ["Rust toolchain channel is missing or the TOML is invalid."], []],
    ["bad Cargo.toml", { "Cargo.toml": "=" }, ["Cargo.toml is not valid TOML."], []],
    ["an .nvmrc with one version", { ".nvmrc": "# pinned\n20\n\n" }, [], [{ tool: "node", range: "20", source: ".nvmrc", availabilityOnly: false }]],
    ["an .nvmrc with two lines", { ".nvmrc": "18\n20\n" }, [".nvmrc must contain one version or alias."], []],
    ["package.json not an object", { "package.json": "[1]" }, ["package.json is not a valid JSON object."], []],
    ["engines.node a number", { "package.json": '{"engines":{"node":18}}' }, ["Node requirement must be a version range."], [{ tool: "node", range: "*", source: "package.json engines.node", availabilityOnly: true }]],
    ["an unreadable package.json", { "package.json": "unknown" }, ["package.json could not be inspected completely."], []],
    ["an unknown Compose file", { "compose.yaml": "unknown" }, ["compose.yaml could not be inspected."], []],
  ] as const)("%s", (_, given, want, tools) => {
    const { requirements, findings } = collectDoctorDeclarations(states(given as never), {});
    expect(summaries(findings).filter((s) => !s.startsWith("No project bind ports"))).toEqual(want);
    expect(requirements.tools).toEqual(tools);
  });

  test("doctor configuration: good members apply, bad ones are named", () => {
    const services = [{ name: "db", host: "127.0.0.1", port: 5432 }, { name: "db", host: "127.0.0.1", port: 5432 }, { name: "v6", host: "::1", port: 6379 }];
    const pkg = JSON.stringify({ pelko: { doctor: { requiredEnv: ["API_KEY"], ports: [8080], docker: true, services } } });
    const { requirements, findings } = collectDoctorDeclarations(states({ "package.json": pkg, Dockerfile: "" }), {});
    expect(requirements).toMatchObject({ env: ["API_KEY"], docker: true, ports: [{ port: 8080, certainty: "declared", source: "package.json pelko.doctor" }] });
    expect(requirements.services).toEqual([services[0], services[2]]);
    expect(findings).toEqual([]);
    const bad = { requiredEnv: ["1BAD"], ports: Array.from({ length: 51 }, (_, i) => 1000 + i), docker: "yes", services: [{ name: "x", host: "-bad", port: 1 }] };
    const r = collectDoctorDeclarations(states({}), {}, bad);
    expect(r.findings.map((f) => [f.id, f.summary])).toEqual([
      ["declarations:recipe doctor configuration.requiredEnv", "Required env must be a list of at most 200 variable names."],
      ["declarations:recipe doctor configuration.ports", "Ports must be integers from 1 to 65535 (at most 50)."],
      ["declarations:recipe doctor configuration.docker", "Docker requirement must be true or false."],
      ["declarations:recipe doctor configuration.services", "Services must be a list of at most 20 names, hostnames/IPs, and TCP ports."],
      ["declarations:ports", "No project bind ports are declared; port availability was not checked."],
    ]);
    expect(collectDoctorDeclarations(states({}), {}, [1]).findings[0].summary).toBe("Doctor configuration must be an object.");
    expect(collectDoctorDeclarations(states({}), { PORT: "80x" }).findings[0].summary).toBe("PORT could not be interpreted as a TCP port.");
  });

  test("env: present, vault, missing with and without a usable .env", () => {
    const files = states({ ".env.example": "A=\nB=\nC=\nD=\nbad line\n", ".env": "C=from-dotenv\n" });
    const { requirements, findings } = collectDoctorDeclarations(files, {});
    expect(summaries(findings)).toContain("Some required env declarations could not be parsed.");
    const env = envFindings(files, requirements, { A: "x", B: "${vault:TOKEN}", D: "  " });
    expect(env.map((f) => [f.id, f.status, f.fix])).toEqual([
      ["env:A", "pass", "No change needed."],
      ["env:B", "inconclusive", "Unlock the vault and verify the referenced secret before launch."],
      ["env:C", "fail", "Review .env in Environment and use Load into project env; frameworks may also load it themselves."],
      ["env:D", "fail", "Set this variable in Environment, or verify that your launch supplies it through inherited env or a dotenv loader."],
    ]);
    const dup = states({ ".env.example": "C=\n", ".env": "C=1\nC=2\n" });
    const d = envFindings(dup, collectDoctorDeclarations(dup, {}).requirements, {});
    expect(d.map((f) => f.summary)).toEqual([".env has malformed or duplicate assignments.", "C is missing or blank in project env."]);
    expect(d[1].fix).not.toContain(".env");
    expect(envFindings(states({ ".env": "unknown" }), collectDoctorDeclarations(states({}), {}).requirements, {})[0].summary).toBe(".env could not be read completely.");
  });
});

describe("reading answers", () => {
  test.each([
    ["node", { code: 0, stdout: "v20.20.2\n", stderr: "" }, { kind: "installed", version: "20.20.2" }],
    ["rustc", { code: 0, stdout: "rustc 1.83.0 (90b35a623 2024-11-26)\n", stderr: "" }, { kind: "installed", version: "1.83.0" }],
    ["node", { code: 127, stdout: "", stderr: "node: not found\n" }, { kind: "missing" }],
    ["node", { code: 127, stdout: "", stderr: "sh: 1: node: command not found" }, { kind: "missing" }],
    ["rustc", { code: 1, stdout: "", stderr: "error: toolchain 'nightly-x86_64-unknown-linux-gnu' is not installed" }, { kind: "missing" }],
    ["node", { code: 2, stdout: "", stderr: "boom" }, { kind: "undetermined", reason: "node did not complete successfully; inspect the target PATH, permissions, and tool configuration." }],
    ["node", { code: 0, stdout: "twenty", stderr: "" }, { kind: "undetermined", reason: "node returned an unrecognized version." }],
  ] as const)("%s %j", (tool, r, want) => expect(toolAnswer(tool, r)).toEqual(want));

  test("a table of 250 listeners is never complete; 199 is", () => {
    const table = (n: number) =>
      ["COMMAND   PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME", ...Array.from({ length: n }, (_, i) => `python3 ${100 + i} root 3u IPv4 1 0t0 TCP 127.0.0.1:${20000 + i} (LISTEN)`)].join("\n");
    expect(readPortTable("lsof", { code: 0, stdout: table(250), stderr: "" })).toMatchObject({ complete: false });
    expect(readPortTable("lsof", { code: 0, stdout: table(199), stderr: "" }).complete).toBe(true);
    expect(readPortTable("lsof", { code: 0, stdout: table(1), stderr: "warning" }).complete).toBe(false);
  });

  test.each([
    [{ code: 0, stdout: "24.0.5\n", stderr: "" }, "pass", "Docker daemon is reachable."],
    [{ code: 1, stdout: "", stderr: "permission denied while trying to connect to the Docker daemon socket" }, "fail", "Docker daemon is unavailable to this project (stopped, wrong endpoint, or denied access)."],
    [{ code: 127, stdout: "", stderr: "docker: not found\n" }, "fail", "Docker is missing on the project target."],
    [{ code: 1, stdout: "", stderr: "context deadline" }, "inconclusive", "Could not determine Docker daemon availability."],
  ] as const)("docker %j", (r, status, summary) => expect(dockerFinding(r)).toMatchObject({ status, summary }));
});

describe("a whole run against a real project folder and real programs", () => {
  let root: string;
  let bin: string;
  const base = (over: Partial<Project> = {}): Project => ({ id: "p1", name: "web", location: { kind: "local" }, root, trust: "trusted", ...over });
  // No rustup here: the PATH holds only the system's own folders.
  const PATH = "/usr/local/bin:/usr/bin:/bin";

  beforeAll(() => {
    root = mkdtempSync(join(tmpdir(), "pelko-doctor-"));
    bin = mkdtempSync(join(tmpdir(), "pelko-doctor-bin-"));
    writeFileSync(
      join(root, "package.json"),
      JSON.stringify({ engines: { node: ">=99" }, pelko: { doctor: { services: [{ name: "api", host: "127.0.0.1", port: 1 }], ports: [1] } } }),
    );
    writeFileSync(join(root, "Cargo.toml"), "[package]\nname = \"a\"\nrust-version = \"1.60\"\n");
    mkdirSync(join(root, "Dockerfile"));
  });
  afterAll(() => {
    rmSync(root, { recursive: true, force: true });
    rmSync(bin, { recursive: true, force: true });
  });

  const run = (project: Project, env: Record<string, string> = {}) =>
    runProjectDoctor({ project, files: localFiles, signal: new AbortController().signal, start: spawnStarter({ PATH, DOCKER_HOST: "unix:///nonexistent/docker.sock", ...env }).start, now: () => 5 });

  const byId = (r: { findings: Finding[] }) => Object.fromEntries(r.findings.map((f) => [f.id, f]));

  test("trusted: the node version fails, the refused service fails, rustup absent runs, the daemon is unavailable", async () => {
    const r = await run(base());
    const f = byId(r);
    expect(r.checkedAt).toBe(5);
    expect(f["declarations:Dockerfile"].summary).toBe("Dockerfile could not be inspected.");
    // The node on the probe's PATH, which need not be the one running these tests.
    const node = spawnSync("node", ["--version"], { env: { PATH }, encoding: "utf8" }).stdout.trim().replace(/^v/, "");
    expect(f["version:package.json engines.node"]).toMatchObject({ status: "fail", summary: `node ${node} does not satisfy >=99.` });
    // Debian's own rustc, where it is installed, answers without rustup.
    const rustc = existsSync("/usr/bin/rustc") ? { status: "pass", summary: expect.stringMatching(/^rustc \d+\.\d+\.\d+ satisfies >=1\.60\.0\.$/) } : { status: "fail", summary: "rustc or its selected toolchain is missing." };
    expect(f["version:Cargo.toml package.rust-version"]).toMatchObject(rustc);
    expect(f["service:api:127.0.0.1:1"]).toMatchObject({ status: "fail", summary: "api: TCP connection refused." });
    expect(f["port:1"]).toMatchObject({ status: "pass", summary: "No listener found on TCP port 1." });
    expect(r.findings.map((x) => x.check)).toEqual(["declarations", "version", "version", "port", "service"]);
    expect(f["docker:daemon"]).toBeUndefined();
  });

  test("a Compose file makes Docker required; a daemon-less DOCKER_HOST gives what that Docker's answer means", async () => {
    writeFileSync(join(root, "compose.yaml"), "services: {}\n");
    try {
      const f = byId(await run(base()));
      // Debian 12's Docker 20.10 answers a daemon it cannot reach with a template error instead of
      // its "Cannot connect" text, which is not one of the daemon-down answers: inconclusive there.
      const cli = spawnSync("docker", ["info", "--format", "{{.ServerVersion}}"], { env: { PATH, DOCKER_HOST: "unix:///nonexistent/docker.sock" }, encoding: "utf8" });
      expect(f["docker:daemon"]).toMatchObject(
        /Cannot connect to the Docker daemon/.test(cli.stderr ?? "")
          ? { status: "fail", summary: "Docker daemon is unavailable to this project (stopped, wrong endpoint, or denied access)." }
          : { status: "inconclusive", summary: "Could not determine Docker daemon availability." },
      );
    } finally {
      rmSync(join(root, "compose.yaml"));
    }
  });

  test("a stand-in rustup: too old, then current with no default toolchain", async () => {
    const write = (name: string, text: string) => {
      writeFileSync(join(bin, name), text);
      chmodSync(join(bin, name), 0o755);
    };
    write("rustup", "#!/bin/sh\necho 'rustup 1.27.1 (54dd3d00f 2024-04-24)'\necho 'The Rust toolchain installer'\n");
    write("rustc", "#!/bin/sh\necho \"error: rustup could not choose a version of rustc to run, because one wasn't specified explicitly, and no default is configured.\" >&2\nexit 1\n");
    let f = byId(await run(base(), { PATH: `${bin}:${PATH}` }));
    expect(f["version:Cargo.toml package.rust-version"].summary).toBe(
      "Could not verify rustup supports disabling automatic installation. Update rustup to 1.28.1 or later, or inspect the compiler manually.",
    );
    write("rustup", "#!/bin/sh\necho 'rustup 1.28.2 (e4f3ad6f8 2025-04-28)'\necho 'The Rust toolchain installer'\n");
    f = byId(await run(base(), { PATH: `${bin}:${PATH}` }));
    expect(f["version:Cargo.toml package.rust-version"]).toMatchObject({ status: "fail", summary: "rustc or its selected toolchain is missing." });
    write("rustc", "#!/bin/sh\n[ \"$RUSTUP_AUTO_INSTALL\" = 0 ] && [ \"$LC_ALL\" = C ] || exit 9\necho 'rustc 1.83.0 (90b35a623 2024-11-26)'\n");
    f = byId(await run(base(), { PATH: `${bin}:${PATH}` }));
    expect(f["version:Cargo.toml package.rust-version"]).toMatchObject({ status: "pass", summary: "rustc 1.83.0 satisfies >=1.60.0." });
  });

  test("untrusted or with a vault reference: files still judged, every probe inconclusive with the reason", async () => {
    const untrusted = await run(base({ trust: "untrusted" }));
    const reason = "Executable probes were skipped for this untrusted project. Review and trust the project, then recheck.";
    for (const f of untrusted.findings.filter((x) => x.check !== "declarations")) {
      expect(f.status).toBe("inconclusive");
      expect([f.check, f.summary]).toEqual([f.check, f.check === "service" ? `api: TCP reachability could not be determined. ${reason}` : reason]);
    }
    const vault = await run(base({ env: { TOKEN: "${vault:TOKEN}" } }));
    expect(byId(vault)["version:package.json engines.node"].summary).toBe(
      "Project env contains unresolved vault references; executable probes cannot reproduce the launch environment.",
    );
  });

  test("a root that cannot be inspected, and an SSH project without its profile, each end with one finding", async () => {
    expect((await run(base({ root: join(root, "missing") }))).findings.map((f) => f.summary)).toEqual(["The project root could not be inspected on its target."]);
    const ssh = await runProjectDoctor({ project: base({ location: { kind: "ssh", hostId: "h1" } }), files: localFiles, profile: { id: "h2", host: "x", port: 22, username: "u", auth: "agent" }, signal: new AbortController().signal });
    expect(ssh.findings.map((f) => f.summary)).toEqual(["SSH target credentials are unavailable or do not match this project."]);
  });
});
