import { describe, expect, it } from "vitest";
import type { Files, ReadResult } from "../bridge/files";
import { readLaunchRecipe, RECIPE_TEXT as T, validateLaunchRecipe } from "./recipe";

const step = (id: string, extra: Record<string, unknown> = {}) => ({ id, name: `Step ${id}`, argv: ["sh", "-c", "echo hi"], ...extra });
const recipe = (steps: unknown[], extra: Record<string, unknown> = {}) => ({ version: 1, name: "Stack", steps, ...extra });
const service = (ready: unknown) => recipe([step("a", { ready, stop: ["kill", "1"] })]);
const many = (n: number) => Array.from({ length: n }, (_, i) => step(`s${i}`));

describe("launch recipe validation", () => {
  // Each case breaks exactly one rule; the message is the Part's, first failure wins.
  const refused: [string, unknown, string][] = [
    ["not an object", [], T.shape],
    ["version 2", { ...recipe([step("a")]), version: 2 }, T.shape],
    ["0 steps", recipe([]), T.shape],
    ["51 steps", recipe(many(51)), T.shape],
    ["blank name", recipe([step("a")], { name: "  " }), T.shape],
    ["unknown top key", recipe([step("a")], { extra: 1 }), T.unknownField],
    ["duplicate ids", recipe([step("a"), { ...step("a"), name: "Other" }]), T.stepIds],
    ["step without a name", recipe([{ id: "a", argv: ["x"] }]), T.stepIds],
    ["unknown step key", recipe([step("a", { cwd: "/" })]), T.unknownField],
    ["ready not an object", service("port"), T.readyShape],
    ["timeout 0", service({ kind: "port", port: 80, timeoutMs: 0 }), T.readyTimeout],
    ["timeout checked before kind", service({ kind: "nope", timeoutMs: 600001 }), T.readyTimeout],
    ["unknown ready key", service({ kind: "port", port: 80, path: "/" }), T.unknownField],
    ["host with a port", service({ kind: "port", host: "localhost:8080", port: 80 }), T.hostPort],
    ["port 0", service({ kind: "port", port: 0 }), T.hostPort],
    ["port 65536", service({ kind: "port", port: 65536 }), T.hostPort],
    ["url with a space", service({ kind: "http", url: "http://a b/" }), T.url],
    ["url unparsable", service({ kind: "http", url: "nope" }), "Invalid URL"],
    ["url with credentials", service({ kind: "http", url: "http://u:p@localhost/" }), T.urlRule],
    ["url with a fragment", service({ kind: "http", url: "http://localhost/#x" }), T.urlRule],
    ["ftp url", service({ kind: "http", url: "ftp://localhost/" }), T.urlRule],
    ["blank fragment", service({ kind: "log", contains: "   " }), T.log],
    ["fragment of 201", service({ kind: "log", contains: "x".repeat(201) }), T.log],
    ["bad stream", service({ kind: "log", contains: "up", stream: "both" }), T.log],
    ["unknown kind", service({ kind: "tcp" }), T.kind],
    ["bad stop vector", recipe([step("a", { stop: [] })]), T.argv],
    ["service without stop", recipe([step("a", { ready: { kind: "port", port: 80 } })]), T.serviceStop],
    ["first word -x", recipe([step("a", { argv: ["-x"] })]), T.argv],
    ["blank first word", recipe([step("a", { argv: [" "] })]), T.argv],
    ["word with NUL", recipe([step("a", { argv: ["sh", "a\0b"] })]), T.argv],
    ["129 words", recipe([step("a", { argv: Array(129).fill("x") })]), T.argv],
    ["vault in argv", recipe([step("a", { argv: ["echo", "${vault:X}"] })]), T.vaultArgv],
    ["vault in stop", recipe([step("a", { stop: ["echo", "${vault:X}"] })]), T.vaultArgv],
    ["over 128 KiB", recipe(Array.from({ length: 20 }, (_, i) => step(`s${i}`, { argv: ["echo", "x".repeat(7000)] }))), T.size],
  ];
  it.each(refused)("refuses %s", (_label, value, message) => {
    expect(() => validateLaunchRecipe(value)).toThrow(message);
  });

  it("accepts 50 steps and normalises keys and defaults", () => {
    expect(validateLaunchRecipe(recipe(many(50))).steps).toHaveLength(50);
    const r = validateLaunchRecipe({
      steps: [{ stop: ["kill"], ready: { port: 5432, kind: "port" }, argv: ["db", "-x"], name: "DB", id: "db" }],
      name: "S",
      version: 1,
    });
    expect(JSON.stringify(r)).toBe(
      JSON.stringify({ version: 1, name: "S", steps: [{ id: "db", name: "DB", argv: ["db", "-x"], ready: { kind: "port", host: "127.0.0.1", port: 5432, timeoutMs: 30000 }, stop: ["kill"] }] }),
    );
  });

  it.each([
    [{ kind: "port", host: "::1", port: 80 }, { kind: "port", host: "::1", port: 80, timeoutMs: 30000 }],
    [{ kind: "http", url: "HTTPS://Example.com:443/a/../b", timeoutMs: 5 }, { kind: "http", url: "https://example.com/b", timeoutMs: 5 }],
    [{ kind: "log", contains: "x".repeat(200) }, { kind: "log", contains: "x".repeat(200), stream: "stdout", timeoutMs: 30000 }],
  ])("accepts the readiness check %j", (ready, normalised) => {
    expect(validateLaunchRecipe(service(ready)).steps[0].ready).toEqual(normalised);
  });
});

describe("reading the recipe file", () => {
  const files = (read: Partial<ReadResult> | Error) =>
    ({
      join: async (_l: unknown, dir: string, name: string) => `${dir}/${name}`,
      read: async (_l: unknown, path: string, max: number) => {
        if (read instanceof Error) throw read;
        expect([path, max]).toEqual(["/p/pelko.launch.json", 131072]);
        return { contents: "", truncated: false, size: 0, mtimeMs: 1, ...read };
      },
    }) as unknown as Files;
  const project = { location: { kind: "local" as const }, root: "/p" };

  it("reads, parses and validates", async () => {
    const r = await readLaunchRecipe(files({ contents: JSON.stringify(recipe([step("a")])) }), project);
    expect(r.steps[0].id).toBe("a");
  });
  it.each([
    ["a truncated read", { contents: "{", truncated: true }, T.size],
    ["a syntax error", { contents: "{" }, "JSON"],
    ["an unreadable file", new Error("No such file"), "No such file"],
  ])("refuses %s", async (_l, read, message) => {
    await expect(readLaunchRecipe(files(read as Partial<ReadResult>), project)).rejects.toThrow(message);
  });
});
