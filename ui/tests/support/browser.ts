// Runs the built page in Debian's Chromium with a fake native bridge defined
// before any page script, so components can be driven without the core.
import { createServer, type Server } from "node:http";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";

// The drag-region, link, alert and notification hooks the shell injects.
const shellPageScripts = ["drag_region.js", "link_hook.js", "alert_hook.js", "notification.js"].map((name) =>
  readFileSync(path.resolve(import.meta.dirname, "../../../src/shell/page", name), "utf8"),
);

const dist = path.resolve(import.meta.dirname, "../../dist");
const TYPES: Record<string, string> = {
  ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2", ".woff": "font/woff",
};

export const WINDOWS_UA =
  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";

export interface Answer {
  ok?: boolean;
  value?: unknown;
  error?: string;
}

export interface FakeConfig {
  responses: Record<string, Answer>;
}

// Runs inside the page: it must not use anything from this module.
function installFake(config: FakeConfig) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const listeners = new Map<string, Map<number, (e: unknown) => void>>();
  let next = 1;
  const responses = config.responses;
  (window as unknown as Record<string, unknown>).__PELKO_INTERNALS__ = {
    invoke(cmd: string, args: Record<string, unknown> = {}) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
      const r = responses[cmd];
      if (!r) return Promise.reject(`command ${cmd} is not available in this build`);
      return r.ok === false ? Promise.reject(r.error ?? "failed") : Promise.resolve(r.value ?? null);
    },
    listen(event: string, handler: (e: unknown) => void) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Map()));
      const id = next++;
      set.set(id, handler);
      return () => set!.delete(id);
    },
  };
  (window as unknown as Record<string, unknown>).pelkoFake = {
    calls,
    respond(cmd: string, answer: Answer) {
      responses[cmd] = answer;
    },
    emit(event: string, payload: unknown) {
      for (const [id, h] of listeners.get(event) ?? []) h({ event, id, payload });
    },
  };
}

export interface PageHarness {
  browser: Browser;
  url: string;
  // The page opens one local tab at start; unless `startupTab` is true it is
  // closed (its session never made) and the call log cleared, so a test
  // begins on the empty window. The storage says the welcome page was seen
  // unless `welcome` is true.
  // `prepare` gets the page before it is loaded (to route its requests, say).
  open(options?: {
    responses?: Record<string, Answer>;
    userAgent?: string;
    startupTab?: boolean;
    welcome?: boolean;
    prepare?(page: Page): Promise<void>;
  }): Promise<Page>;
  close(): Promise<void>;
}

export async function startHarness(): Promise<PageHarness> {
  if (!existsSync(path.join(dist, "index.html"))) throw new Error("the page is not built: run `npm run build` in ui/ first");
  const server: Server = createServer((req, res) => {
    const wanted = path.normalize(decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname));
    let file = path.join(dist, wanted);
    if (!file.startsWith(dist) || !existsSync(file) || wanted === "/") file = path.join(dist, "index.html");
    res.writeHead(200, { "content-type": TYPES[path.extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address() as { port: number };
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run",
    ],
  });
  const url = `http://127.0.0.1:${port}/`;
  return {
    browser,
    url,
    async open({ responses: given = {}, userAgent, startupTab = false, welcome = false, prepare } = {}) {
      // Every start reads the saved projects and the stored layout, and
      // stores the layout: a test that does not care about them gets what a
      // first start reads, and its writes are taken.
      const responses: Record<string, Answer> = {
        load_projects: { value: [] },
        load_session_snapshot: { value: null },
        save_session_snapshot: { value: null },
        ...given,
      };
      const context = await browser.newContext({ userAgent, viewport: { width: 1280, height: 800 } });
      const page = await context.newPage();
      page.on("pageerror", (e) => console.error("page error:", e.message));
      const { create_local_session: create, ...early } = responses;
      await page.addInitScript(installFake, { responses: startupTab ? responses : early });
      // The shell's own page scripts run over the fake bridge as they do in the app.
      for (const script of shellPageScripts) await page.addInitScript({ content: script });
      if (!welcome)
        await page.addInitScript(() => {
          localStorage.setItem("pelko.onboarding.seenWelcome", "true");
          if (localStorage.getItem("pelko.onboarding.lastSeenVersion") === null)
            localStorage.setItem("pelko.onboarding.lastSeenVersion", "0.43.16");
        });
      await prepare?.(page);
      await page.goto(url);
      await page.waitForSelector(".app");
      // A locked vault holds the start-up back: no tab opens then.
      await page.waitForFunction(() => document.querySelector(".tab") || document.querySelector(".app[data-phase=locked]"));
      if (!startupTab && (await page.locator(".tab").count()) > 0) {
        // A welcome page may already cover the strip: the click goes to the button itself.
        await page.locator(".tab .tab-close").dispatchEvent("click");
        await page.locator(".tab").waitFor({ state: "detached" });
        await page.evaluate((answer) => {
          const fake = (window as unknown as { pelkoFake: { calls: unknown[]; respond(c: string, a: unknown): void } }).pelkoFake;
          fake.calls.length = 0;
          if (answer) fake.respond("create_local_session", answer);
        }, create);
      }
      return page;
    },
    async close() {
      await browser.close();
      await new Promise((r) => server.close(r));
    },
  };
}

export function callsOf(page: Page, cmd: string): Promise<{ cmd: string; args: Record<string, unknown> }[]> {
  return page.evaluate(
    (c) => (window as unknown as { pelkoFake: { calls: { cmd: string; args: Record<string, unknown> }[] } }).pelkoFake.calls.filter((x) => x.cmd === c),
    cmd,
  );
}

export function emit(page: Page, event: string, payload: unknown): Promise<void> {
  return page.evaluate(
    ([e, p]) => (window as unknown as { pelkoFake: { emit(e: string, p: unknown): void } }).pelkoFake.emit(e as string, p),
    [event, payload] as const,
  );
}
