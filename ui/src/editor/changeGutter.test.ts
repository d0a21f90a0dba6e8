import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { EditorState } from "@codemirror/state";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { HostRecord, Location } from "../bridge/backend";
import { ChangeGutterController } from "./changeGutter";
import type { EditorDocuments, EditorTab } from "./documents";
import { UNSAVED_BLAME_TEXT } from "./gitGutter";
import { realStarter } from "./realExec.testkit";

describe("change marks and blame of a tab, with real git", () => {
  let dir: string;
  const host: HostRecord = { id: "h1", host: "srv", port: 22, username: "u", auth: "agent" };
  beforeAll(() => {
    dir = mkdtempSync(path.join(tmpdir(), "pelko-gutter-tab-"));
    const git = (...args: string[]) => execFileSync("git", ["-C", dir, "-c", "user.name=T", "-c", "user.email=t@example.test", ...args]);
    git("init", "-q");
    writeFileSync(path.join(dir, "f.txt"), "a\nb\nc\n");
    git("add", ".");
    git("commit", "-qm", "one");
    writeFileSync(path.join(dir, "f.txt"), "a\nB\nc\nd\n");
  });
  afterAll(() => rmSync(dir, { recursive: true, force: true }));

  function setup(fields: Partial<EditorTab> = {}, options: { text?: string; locked?: boolean; known?: HostRecord | null } = {}) {
    const tab: EditorTab = {
      id: "t", path: path.join(dir, "f.txt"), location: { kind: "local" } as Location, rel: "f.txt", status: "ready", readOnly: false,
      dirty: false, baselineMtime: 1, ...fields,
    };
    const ran: { argv: string[] }[] = [];
    const docs = {
      tab: (id: string) => (id === "t" ? tab : undefined),
      bufferText: () => options.text ?? "a\nB\nc\nd\n",
      stateOf: () => EditorState.create({ doc: options.text ?? "a\nB\nc\nd\n" }),
      knownHost: () => options.known ?? null,
    } as unknown as EditorDocuments;
    const gutter = new ChangeGutterController({ docs, sshBlocked: () => options.locked === true, viewFor: () => ({ dispatch: () => {} }) as never, start: realStarter(ran) });
    return { gutter, ran };
  }

  test("a clean buffer gets its marks", async () => {
    const { gutter } = setup();
    await gutter.compute("t");
    expect([...gutter.storedMarks("t")!]).toEqual([[2, "modified"], [4, "added"]]);
  });

  test.each([
    ["a dirty tab", { dirty: true }, {}],
    ["a buffer above 524,288 bytes", {}, { text: "x".repeat(524_289) }],
    ["a buffer above 524,288 bytes in fewer characters", {}, { text: "é".repeat(262_145) }],
    ["an SSH tab while the vault is locked", { location: { kind: "ssh", hostId: "h1" } as Location }, { locked: true, known: host }],
    ["an SSH tab whose host is not resolved yet", { location: { kind: "ssh", hostId: "h1" } as Location }, {}],
  ])("%s runs no git and shows no marks", async (_n, fields, options) => {
    const { gutter, ran } = setup(fields, options);
    await gutter.compute("t");
    expect(ran).toEqual([]);
    expect(gutter.storedMarks("t")).toBeNull();
    // Without a host nothing runs for blame either.
    if ((fields as Partial<EditorTab>).location?.kind === "ssh") {
      gutter.blameEnabled = true;
      expect(await gutter.blame("t", 1)).toBeNull();
      expect(ran).toEqual([]);
    }
  });

  test("blame: off by default; a dirty tab gets the note; a new line is not committed yet; requests are shared", async () => {
    const { gutter, ran } = setup();
    expect(await gutter.blame("t", 4)).toBeNull();
    gutter.blameEnabled = true;
    const [a, b] = await Promise.all([gutter.blame("t", 4), gutter.blame("t", 4)]);
    expect(a).toEqual(["Not committed yet"]);
    expect(b).toEqual(a);
    expect(ran).toHaveLength(1);
    const dirty = setup({ dirty: true });
    dirty.gutter.blameEnabled = true;
    expect(await dirty.gutter.blame("t", 1)).toEqual([UNSAVED_BLAME_TEXT]);
    expect(dirty.ran).toEqual([]);
  });
});
