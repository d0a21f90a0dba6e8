// The exec handle's output path in a real browser, whose engine decodes
// Base64 itself: the same texts refused as by the script's decoder, and a
// run's text (ASCII, characters split across events, malformed bytes) as
// one UTF-8 decoder reads the bytes whole, each event acknowledged.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { callsOf, startHarness, type PageHarness } from "../support/browser";

let h: PageHarness;
let page: Page;
beforeAll(async () => {
  h = await startHarness();
  page = await h.open({ responses: { exec_run: { value: "codec-run" }, ack_output: { value: null } } });
  // The page's own modules, as a feature loads them.
  await page.addScriptTag({
    type: "module",
    content: 'import * as be from "/assets/backend.js"; import * as ex from "/assets/exec.js"; window.codecs = { be, ex };',
  });
  await page.waitForFunction(() => "codecs" in window);
});

type Modules = { be: any; ex: any };
afterAll(async () => {
  await h?.close();
});

test("the engine's Base64 decoder is used and refuses what the script's refuses", async () => {
  const r = await page.evaluate(async () => {
    const { be } = (window as unknown as { codecs: Modules }).codecs;
    const bytes = Uint8Array.from({ length: 70000 }, (_, i) => (i * 131 + 7) & 0xff);
    const round = [0, 1, 2, 3, 65536, 70000].every((n) => {
      const b = bytes.subarray(0, n);
      const back: Uint8Array = be.base64ToBytes(be.bytesToBase64(b));
      return back.length === n && back.every((v, i) => v === b[i]);
    });
    const refused = ["abc", "ab!d", "ab==abcd", "ab\u0141d", "ab\u0141\u0141", "ab c", "abc defg", "ab\ncd=="].map((t) => {
      try {
        be.base64ToBytes(t);
        return `accepted ${JSON.stringify(t)}`;
      } catch (e) {
        return String((e as Error).message);
      }
    });
    return { engine: typeof (Uint8Array.prototype as { setFromBase64?: unknown }).setFromBase64, round, refused };
  });
  expect(r.engine).toBe("function");
  expect(r.round).toBe(true);
  expect(new Set(r.refused)).toEqual(new Set(["invalid Base64 text"]));
});

test("a run's text: ASCII, split characters and malformed bytes as one decoder reads them", async () => {
  const r = await page.evaluate(async () => {
    const { be, ex } = (window as unknown as { codecs: Modules }).codecs;
    const fake = (window as unknown as { pelkoFake: { emit(e: string, p: unknown): void } }).pelkoFake;
    const enc = (s: string) => new TextEncoder().encode(s);
    const chunks = [enc("plain "), Uint8Array.of(0xe2, 0x82), Uint8Array.of(0xac), enc(" more "), Uint8Array.of(0xf0, 0x9f),
      enc("ascii after a cut"), Uint8Array.of(0x80, 0xff), new Uint8Array(100000).fill(0x41), enc("é"), Uint8Array.of(0xc3)];
    const run = ex.runCommand({ kind: "local" }, ["x"], { cwd: "/" });
    const seen: string[] = [];
    run.onStdoutText((t: string) => seen.push(t));
    await new Promise((resolve) => setTimeout(resolve, 0));
    for (let i = 0; i < 20 && !run.execId; i++) await new Promise((resolve) => setTimeout(resolve, 10));
    for (const c of chunks) fake.emit("exec-output", { execId: "codec-run", stream: "stdout", data: be.bytesToBase64(c) });
    fake.emit("exec-exit", { execId: "codec-run", code: 0, signal: null, error: null });
    await run.onExit;
    const all = new Uint8Array(chunks.reduce((n, c) => n + c.length, 0));
    let at = 0;
    for (const c of chunks) (all.set(c, at), (at += c.length));
    return { text: seen.join(""), expected: new TextDecoder().decode(all), total: all.length };
  });
  expect(r.text).toBe(r.expected);
  await expect
    .poll(async () => (await callsOf(page, "ack_output")).flatMap((c) => c.args.runs as [string, number][]).reduce((n, [, b]) => n + b, 0))
    .toBe(r.total);
});
