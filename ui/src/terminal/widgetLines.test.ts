// The widget we ship carries a patch that lets lines recycled by a full
// scrollback keep their own empty maps of combined characters and extended
// attributes: what each line shows must still be what was written to it.
import { beforeAll, expect, test } from "vitest";

type Term = import("@xterm/xterm").Terminal;
let Terminal: typeof import("@xterm/xterm").Terminal;

beforeAll(async () => {
  // The widget's module reads these at load; it draws nothing without open().
  (globalThis as Record<string, unknown>).window ??= globalThis;
  (globalThis as Record<string, unknown>).navigator ??= { userAgent: "node", platform: "Linux" };
  ({ Terminal } = await import("@xterm/xterm"));
});

const write = (t: Term, s: string) => new Promise<void>((done) => t.write(s, done));
const num = (i: number) => String(i).padStart(2, "0");
// Cell 4 holds a combined character, cell 6 an underline with a colour of its own.
const marked = (i: number) => `M${num(i)} e\u0301 \x1b[4:3m\x1b[58;5;1mU\x1b[0m\r\n`;
const plain = (i: number) => `P${num(i)} xyz\r\n`;
// An underline colour is an extended attribute, which the public cell type does not show.
const underlineColoured = (cell: object) =>
  !(cell as { isUnderlineColorDefault(): boolean }).isUnderlineColorDefault();

test.each([
  ["marked lines", [marked], "e\u0301", true],
  ["plain lines over marked ones", [marked, plain], "x", false],
  ["marked lines over plain ones", [plain, marked], "e\u0301", true],
] as const)("lines recycled by a full scrollback show %s as written", async (_, fills, chars, underlined) => {
  const t = new Terminal({ cols: 20, rows: 3, scrollback: 4, allowProposedApi: true });
  for (const fill of fills) for (let i = 0; i < 12; i++) await write(t, fill(i));
  const b = t.buffer.active;
  // Every line but the empty last one has scrolled through the recycled scrollback.
  const lines = Array.from({ length: b.length - 1 }, (_, y) => b.getLine(y)!);
  expect(lines.map((l) => l.getCell(4)!.getChars())).toEqual(lines.map(() => chars));
  expect(lines.map((l) => l.getCell(6)!.isUnderline() === 1 && underlineColoured(l.getCell(6)!))).toEqual(
    lines.map(() => underlined),
  );
  expect(lines.at(-1)!.translateToString(true)).toBe(fills.at(-1)!(11).replace(/\x1b\[[\d;:]*m|\r\n/g, ""));
  t.dispose();
});
