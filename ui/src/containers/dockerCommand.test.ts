import { describe, expect, test } from "vitest";
import {
  baseName,
  classifyDockerFailure,
  containerStateTone,
  dockerExecArgv,
  dockerLogsArgv,
  dockerPsArgv,
  dockerRestartArgv,
  dockerShellArgv,
  dockerStartArgv,
  dockerStopArgv,
  formatComposePsOutput,
  INVALID_CONTAINER_LIST,
  isAbsolutePathFor,
  parentPath,
  parseDockerContainers,
} from "./dockerCommand";

const ID = "a".repeat(64);

describe("container references", () => {
  test.each<[unknown, boolean]>([
    ["web_1.app-x", true],
    ["a".repeat(128), true],
    ["a".repeat(129), false],
    ["-rf", false],
    [" web", false],
    ["_web", false],
    ["we b", false],
    ["web\u0007", false],
    ["", false],
    [7, false],
  ])("%j safe: %s", (ref, ok) => {
    const build = () => dockerStartArgv(ref as string);
    if (ok) expect(build()).toEqual(["docker", "start", ref]);
    else expect(build).toThrow(`Unsafe container reference: ${JSON.stringify(ref)}`);
  });

  test("every verb checks its container", () => {
    expect(dockerStopArgv("c1")).toEqual(["docker", "stop", "c1"]);
    expect(dockerRestartArgv("c1")).toEqual(["docker", "restart", "c1"]);
    expect(() => dockerLogsArgv("-f")).toThrow('Unsafe container reference: "-f"');
  });
});

describe("argument vectors", () => {
  test.each<[number, string]>([
    [0, "0"],
    [50, "50"],
    [-1, "200"],
    [2.5, "200"],
    [NaN, "200"],
  ])("logs tail %s", (tail, shown) => {
    expect(dockerLogsArgv("c1", tail)).toEqual(["docker", "logs", "-f", "--tail", shown, "c1"]);
  });

  test("ps and shells", () => {
    expect(dockerPsArgv()).toEqual(["docker", "ps", "-a", "--no-trunc", "--format", "{{json .}}"]);
    expect(dockerShellArgv("c1")).toEqual(["docker", "exec", "-it", "c1", "sh"]);
    expect(dockerShellArgv("c1", "bash", true)).toEqual(["docker", "exec", "c1", "bash", "-s"]);
    expect(() => dockerShellArgv("c1", "zsh" as "sh")).toThrow("Unsupported container shell.");
  });

  test("exec with every option, variables by name only", () => {
    expect(dockerExecArgv("c1", ["make", "test"], { interactive: true, user: "1000:1000", workspaceFolder: "/workspaces/app", envKeys: ["PATH", "_X1"] })).toEqual(
      ["docker", "exec", "-it", "-u", "1000:1000", "-w", "/workspaces/app", "-e", "PATH", "-e", "_X1", "c1", "make", "test"],
    );
  });

  test.each<[string, string, unknown[], Record<string, unknown>, string]>([
    ["bad container first", "-rf", [], { user: "a;b" }, 'Unsafe container reference: "-rf"'],
    ["empty argv", "c1", [], {}, "Invalid container command argv."],
    ["empty program", "c1", [""], {}, "Invalid container command argv."],
    ["NUL in an argument", "c1", ["ls", "a\0b"], {}, "Invalid container command argv."],
    ["a non-text argument", "c1", ["ls", 1], {}, "Invalid container command argv."],
    ["a user with a semicolon", "c1", ["ls"], { user: "a;b" }, "Invalid dev container remoteUser."],
    ["a user starting with a dot", "c1", ["ls"], { user: ".a" }, "Invalid dev container remoteUser."],
    ["a folder with ..", "c1", ["ls"], { workspaceFolder: "/w/../etc" }, "Invalid dev container workspaceFolder"],
    ["a folder with $", "c1", ["ls"], { workspaceFolder: "/w/$HOME" }, "Invalid dev container workspaceFolder"],
    ["a relative folder", "c1", ["ls"], { workspaceFolder: "w" }, "Invalid dev container workspaceFolder"],
    ["a folder with a quote", "c1", ["ls"], { workspaceFolder: "/w'x" }, "Invalid dev container workspaceFolder"],
    ["a variable name with =", "c1", ["ls"], { envKeys: ["A=1"] }, "Invalid container environment key."],
    ["a variable name with a digit first", "c1", ["ls"], { envKeys: ["1A"] }, "Invalid container environment key."],
  ])("exec refuses %s", (_n, container, argv, options, message) => {
    expect(() => dockerExecArgv(container, argv as string[], options)).toThrow(message);
  });
});

describe("docker ps reader", () => {
  const line = (o: unknown) => JSON.stringify(o);
  const full = { ID, Names: "web", Image: "busybox", Status: "Up 2 seconds", State: "running", Ports: "", Command: '"sh"', CreatedAt: "2026-01-01", Extra: 1 };

  test("a blank line between two valid lines gives two containers in strict mode", () => {
    const out = `${line(full)}\r\n\n${line({ ...full, ID: "b".repeat(64), Names: 5 })}\n`;
    const list = parseDockerContainers(out, true);
    expect(list.map((c) => c.id)).toEqual([ID, "b".repeat(64)]);
    expect(list[0]).toEqual({ id: ID, name: "web", image: "busybox", status: "Up 2 seconds", state: "running", ports: "", command: '"sh"', createdAt: "2026-01-01" });
    expect(list[1].name).toBe("");
  });

  // A short id is still a container to the lenient reader (the host scan
  // counts it); only the strict reader insists on Docker's full ids.
  test.each<[string, string, string[]]>([
    ["a short id", line({ ...full, ID: "abc" }), [ID, "abc"]],
    ["an array", "[1]", [ID]],
    ["null", "null", [ID]],
    ["not JSON", "{nope", [ID]],
    ["no id", line({ Names: "x" }), [ID]],
  ])("%s: lenient keeps what it can, strict refuses", (_n, bad, lenientIds) => {
    const out = `${line(full)}\n${bad}`;
    expect(parseDockerContainers(out).map((c) => c.id)).toEqual(lenientIds);
    expect(() => parseDockerContainers(out, true)).toThrow(INVALID_CONTAINER_LIST);
  });

  test.each<[string, string]>([
    ["running", "ok"],
    [" Paused ", "warn"],
    ["restarting", "warn"],
    ["created", "warn"],
    ["exited", "off"],
  ])("state %j tone %s", (state, tone) => expect(containerStateTone(state)).toBe(tone));
});

describe("failure classes", () => {
  test.each<[string | null, number | null, string | null, unknown]>([
    ['spawn docker: No such file or directory (os error 2)', null, null, { kind: "not-installed" }],
    ["ssh: docker not found", null, null, { kind: "transport", message: "ssh: docker not found" }],
    ["cd: /nope: not found", null, null, { kind: "transport", message: "cd: /nope: not found" }],
    ["connection reset", null, null, { kind: "transport", message: "connection reset" }],
    [null, 1, "Got permission denied while trying to connect to the Docker daemon socket", { kind: "unknown", message: "Got permission denied while trying to connect to the Docker daemon socket" }],
    [null, 1, "Cannot connect to the Docker daemon at unix:///x.sock. Is the docker daemon running?\n", { kind: "daemon-down" }],
    [null, 127, "sh: 1: docker: not found", { kind: "not-installed" }],
    [null, 127, "bash: docker: command not found", { kind: "not-installed" }],
    [null, 1, "sh: 1: docker: not found", { kind: "unknown", message: "sh: 1: docker: not found" }],
    [null, 2, "", { kind: "unknown", message: "docker exited with code 2." }],
    [null, null, null, { kind: "unknown", message: "docker ended without an exit code." }],
  ])("launch %j exit %j stderr %j", (launch, code, stderr, kind) => {
    expect(classifyDockerFailure(launch, code, stderr)).toEqual(kind);
  });
});

describe("compose text and paths", () => {
  test.each<[string, string, number | null, string]>([
    ["", "", 0, "(no compose services)"],
    [" out \n", " warn ", 0, "out\nwarn"],
    ["", "no such service\n", 1, "docker compose ps exited 1\nno such service"],
    ["", "", null, "docker compose ps exited without an exit code"],
  ])("compose %j %j %j", (out, err, code, shown) => expect(formatComposePsOutput(out, err, code)).toBe(shown));

  test.each<[string, string, boolean]>([
    ["C:/x", "windows", true],
    ["C:\\x", "windows", true],
    ["\\\\srv\\share", "windows", true],
    ["//srv/share", "windows", true],
    ["C:x", "windows", false],
    ["/x", "linux", true],
    ["~/x", "linux", false],
    ["~/x", "macos", false],
  ])("isAbsolutePathFor(%j, %s) = %s", (p, platform, abs) => expect(isAbsolutePathFor(p, platform)).toBe(abs));

  test.each<[string, string, string]>([
    ["/top", "", "top"],
    ["name", ".", "name"],
    ["/w/app/", "/w/app", "app"],
    ["/w/app//", "/w/app/", "app"],
    ["C:\\w\\app", "C:\\w", "app"],
  ])("parent and base of %j", (p, parent, base) => {
    expect(parentPath(p)).toBe(parent);
    expect(baseName(p)).toBe(base);
  });
});
