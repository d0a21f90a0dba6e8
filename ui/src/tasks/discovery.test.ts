import { describe, expect, test } from "vitest";
import type { Files } from "../bridge/files";
import { cargoTasks, discoverTasks, justRecipeTasks, makeTargetTasks, npmScriptTasks, TASK_FILE_CAP_BYTES } from "./discovery";

const ids = (tasks: { id: string }[]) => tasks.map((t) => t.id);

describe("npm scripts", () => {
  test("text scripts with a usable name, in file order, with their argv and detail", () => {
    const text = JSON.stringify({ scripts: { dev: "vite", "-x": "bad", n: 5, "": "e", "a\u0000b": "nul", "test:unit": "vitest run" } });
    expect(npmScriptTasks(text)).toEqual([
      { id: "npm:dev", name: "dev", source: "npm", argv: ["npm", "run", "dev"], detail: "vite" },
      { id: "npm:test:unit", name: "test:unit", source: "npm", argv: ["npm", "run", "test:unit"], detail: "vitest run" },
    ]);
  });
  test.each([["{"], ["[]"], ['"x"'], ['{"scripts": []}'], ['{"scripts": "x"}'], ['{"name": "x"}']])("%s gives none", (text) =>
    expect(npmScriptTasks(text)).toEqual([]),
  );
});

describe("make targets", () => {
  test.each([
    ["plain and two on one line", "build:\n\tcc x\nclean dist: build\n", ["build", "clean", "dist"]],
    ["pattern, special, variable and assignments", "%.o: %.c\n.PHONY: all\n$(OUT): x\nCC := gcc\nX = a:b\nY ?= 1\nall:\n", ["all"]],
    ["a TAB-indented rule-like line", "all:\n\tfake: rule\n", ["all"]],
    ["define blocks, nested and exported", "define X\nin: a\ndefine Y\nin2:\nendef\nin3:\nendef\nexport override define Z\nin4:\nendef\nout:\n", ["out"]],
    ["a continuation line is not a rule", "FILES = a \\\n  fake: b\nreal:\n", ["real"]],
    ["an even number of backslashes does not continue", "A = x\\\\\nreal:\n", ["real"]],
    ["a continued rule line and the rule it ends", "first: a \\\n  b\nsecond:\n", ["first", "second"]],
    ["RECIPEPREFIX", ".RECIPEPREFIX = >\nall:\n> fake: x\n\ttab: y\n", ["all", "tab"]],
    ["RECIPEPREFIX := empty is TAB again", ".RECIPEPREFIX := >\n.RECIPEPREFIX :=\n\tfake:\nok:\n", ["ok"]],
    ["grouped targets and double colons", "a b &: c\nd:: e\n", ["a", "b", "d"]],
    ["comments, targets with # or \\, repeats", "# x: y\nbad\\x: y\nok: a # comment\nok:\n", ["ok"]],
    ["CRLF", "one:\r\n\tx\r\ntwo:\r\n", ["one", "two"]],
  ])("%s", (_, text, want) => expect(makeTargetTasks(text).map((t) => t.name)).toEqual(want));

  test("a target starting with - runs after --", () => {
    expect(makeTargetTasks("-x:\n")).toEqual([{ id: "make:-x", name: "-x", source: "make", argv: ["make", "--", "-x"] }]);
  });
});

describe("just recipes", () => {
  test.each([
    ["plain, quiet, with dependencies", "build:\n  cc\n@quiet: build\n", ["build", "quiet"]],
    ["private by attribute and by underscore", "[private]\nhidden:\n[group('x')]\nshown:\n_helper:\n", ["shown"]],
    ["an attribute without private does not hide; an assignment consumes the mark", "[private]\nx := '1'\nafter:\n", ["after"]],
    ["assignments, settings, aliases, imports", "a := 'x'\nset shell := ['bash', '-c']\nalias b := build\nexport E := '1'\nimport 'other.just'\nmod sub\nbuild:\n", ["build"]],
    ["a colon inside quotes or parentheses", "greet who=\"a:b\" other=(x + \":\"):\n", ["greet"]],
    ["a multi-line string hides what looks like recipes", "text := '''\nfake:\n'''\nreal:\n", ["real"]],
    ["a multi-line backtick", "x := ```\n  echo\nfake2:\n```\nreal2:\n", ["real2"]],
    ["a # starts a comment outside strings", "a := 'x' # '\nok:\n", ["ok"]],
    ["a body line is not a recipe", "r:\n  fake:\n\tfake2:\n", ["r"]],
    ["repeats and bad names", "1bad:\nok:\nok:\n-x:\n", ["ok"]],
  ])("%s", (_, text, want) => expect(justRecipeTasks(text).map((t) => t.name)).toEqual(want));

  test.each([
    ["deploy env:", "needs an argument (env) — run it from a terminal"],
    ["deploy $env:", "needs an argument (env) — run it from a terminal"],
    ["deploy +files:", "needs an argument (files) — run it from a terminal"],
    ["deploy env='prod' *rest:", undefined],
    ["deploy *rest:", undefined],
    ["deploy $FLAG='-q' target:", "needs an argument (target) — run it from a terminal"],
    ["deploy 'quoted word'=x:", undefined],
  ])("%s", (line, unavailable) => {
    const [task] = justRecipeTasks(line);
    expect(task).toEqual({ id: "just:deploy", name: "deploy", source: "just", argv: ["just", "deploy"], ...(unavailable ? { unavailable } : {}) });
  });
});

describe("cargo", () => {
  const base = ["cargo:build", "cargo:test"];
  test.each([
    ["one package", '[package]\nname = "x"\n', [...base, "cargo:run"]],
    ["one binary", '[[bin]]\nname = "a"\n', [...base, "cargo:run"]],
    ["two binaries, repeats and bad names left out", '[[bin]]\nname = "a"\n[[bin]]\nname = "b-2"\n[[bin]]\nname = "a"\n[[bin]]\nname = "-x"\n[[bin]]\nname = 3\n', [...base, "cargo:run:a", "cargo:run:b-2"]],
    ["broken TOML", "[[bin]\nname = ", [...base, "cargo:run"]],
  ])("%s", (_, text, want) => expect(ids(cargoTasks(text))).toEqual(want));

  test("a binary's run task", () => {
    expect(cargoTasks('[[bin]]\nname = "a"\n[[bin]]\nname = "b"\n')[2]).toEqual({
      id: "cargo:run:a", name: "run a", source: "cargo", argv: ["cargo", "run", "--bin", "a"], detail: "cargo run --bin a",
    });
  });
});

describe("discoverTasks", () => {
  // Files in one folder, read with the cap as the real file access applies it.
  const folder = (entries: Record<string, string | null>, failRead = false): Files =>
    ({
      list: async () => Object.entries(entries).map(([name, body]) => ({ name, is_dir: body === null })),
      join: async (_l: unknown, dir: string, name: string) => `${dir}/${name}`,
      read: async (_l: unknown, path: string, cap: number) => {
        if (failRead) throw new Error("read denied");
        const body = entries[path.split("/").pop()!]!;
        return { contents: body.slice(0, cap), truncated: body.length > cap, size: body.length, mtimeMs: 1 };
      },
    }) as unknown as Files;
  const local = { kind: "local" } as const;

  test("sources in order; folders and other names are not read", async () => {
    const r = await discoverTasks(
      folder({ "Cargo.toml": "", Makefile: "all:\n", "package.json": '{"scripts":{"dev":"x"}}', justfile: null, makefile: "other:\n" }),
      local,
      "/p",
    );
    expect(ids(r.tasks)).toEqual(["npm:dev", "make:all", "cargo:build", "cargo:test", "cargo:run"]);
    expect(r.warnings).toEqual([]);
  });

  test("a file over 512 KiB warns and parses what was read", async () => {
    const big = `{"scripts":{"a":"${"x".repeat(600 * 1024)}"}}`;
    const make = `all:\n${"# pad\n".repeat(TASK_FILE_CAP_BYTES / 6)}late:\n`;
    const r = await discoverTasks(folder({ "package.json": big, Makefile: make }), local, "/p");
    expect(ids(r.tasks)).toEqual(["make:all"]);
    expect(r.warnings).toEqual([
      "package.json was too large to read fully — its task list may be incomplete.",
      "Makefile was too large to read fully — its task list may be incomplete.",
    ]);
  });

  test("a failed read fails the discovery with its text", async () => {
    await expect(discoverTasks(folder({ Makefile: "all:\n" }, true), local, "/p")).rejects.toThrow("read denied");
  });
});
