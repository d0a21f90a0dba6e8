// Rendering a 1,000,000-character note (headings, lists, tables, code,
// links and emphasis) with our own token walk, against the renderer
// library's own Markdown-to-HTML over the same text in the same run (goal:
// within twice its time).
import { bench, describe } from "vitest";
import { marked } from "marked";
import { renderNoteMarkdown } from "./markdown";

const block = [
  "## Section {n}",
  "",
  "Some *emphasis*, **strong** and ~~struck~~ text with `code` and a [link](https://example.com/{n}).",
  "",
  "- [x] done item {n}",
  "- [ ] open item with <b>raw</b> html",
  "  1. nested ordered",
  "",
  "| a | b |",
  "|:-|-:|",
  "| {n} | ![img](data:image/png;base64,AAAA) |",
  "",
  "```ts",
  "const x = {n} < 2 && 'y';",
  "```",
  "",
  "> a quote &amp; more",
  "",
].join("\n");

let note = "";
for (let n = 0; note.length < 1_000_000; n++) note += block.replaceAll("{n}", String(n));
note = note.slice(0, 1_000_000);

describe("a 1,000,000-character note", () => {
  bench("renderNoteMarkdown", () => void renderNoteMarkdown(note), { iterations: 5 });
  bench("peer: the library's own parse", () => void marked.parse(note, { gfm: true, breaks: false, async: false }), { iterations: 5 });
});
