// The title bar's tab strip in the real application as tabs pile up: the
// active tab stays in sight, "+" stays in reach, no scrollbar appears where
// nothing scrolls, long titles are cut, and nothing spills out of a small
// window.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { By, Key } from "selenium-webdriver";
import { startApp, until } from "./driver.mjs";

let app;
before(async () => { app = await startApp(); });
after(async () => { await app?.stop(); });

const tabCount = async () => (await app.driver.findElements(By.css(".tab"))).length;

async function newTab() {
  const before = await tabCount();
  await (await app.driver.findElement(By.css('[aria-label="New local terminal tab"]'))).click();
  await until(async () => (await tabCount()) === before + 1, { timeout: 30000 });
}

// Boxes of the strip, its active tab and "+", and the strip's scrollbars.
function stripState() {
  return app.driver.executeScript(`
    const box = (el) => { const r = el.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }; };
    const strip = document.querySelector(".tabbar");
    return {
      strip: box(strip),
      active: box(strip.querySelector(".tab-active")),
      plus: box(strip.querySelector(".tab-new")),
      verticalBar: strip.offsetWidth - strip.clientWidth,
      sidewaysBar: strip.offsetHeight - strip.clientHeight,
      scrolls: strip.scrollWidth > strip.clientWidth,
    };`);
}

const inView = (s) =>
  s.active.left >= s.strip.left - 0.5 && s.active.right <= s.plus.left + 0.5 && s.plus.right <= s.strip.right + 0.5;

// The strip's state once the page has caught up with the last change (a
// busy page may take a few frames to lay out fifteen terminals).
async function settledStrip() {
  let s;
  await until(async () => inView((s = await stripState())), { timeout: 30000 }).catch(() => {});
  return s;
}

function assertInView(s, what) {
  assert.ok(s.active.left >= s.strip.left - 0.5 && s.active.right <= s.plus.left + 0.5, `${what}: active tab ${JSON.stringify(s)}`);
  assert.ok(s.plus.left >= s.strip.left && s.plus.right <= s.strip.right + 0.5, `${what}: "+" inside the strip`);
  assert.ok(s.active.top >= s.strip.top && s.active.bottom <= s.strip.bottom, `${what}: the tab is not cut at the top or bottom`);
  assert.equal(s.verticalBar, 0, `${what}: no vertical scrollbar in the title bar`);
}

// Whether anything of the page reaches past the window, and which title-bar
// pieces overlap each other.
function spill() {
  return app.driver.executeScript(`
    const out = [];
    const W = innerWidth, H = innerHeight;
    if (document.documentElement.scrollWidth > W || document.documentElement.scrollHeight > H) out.push("page scrolls");
    const bar = [...document.querySelectorAll(".titlebar > *")].filter((el) => el.getClientRects().length);
    for (const el of bar) {
      const r = el.getBoundingClientRect();
      if (r.left < 0 || r.right > W + 0.5 || r.top < 0 || r.bottom > H) out.push("outside: " + el.className);
    }
    for (let i = 1; i < bar.length; i++) {
      if (bar[i].getBoundingClientRect().left < bar[i - 1].getBoundingClientRect().right - 0.5) out.push("overlap: " + bar[i - 1].className + " / " + bar[i].className);
    }
    for (const sel of [".statusbar", ".content"]) {
      const r = document.querySelector(sel).getBoundingClientRect();
      if (r.right > W + 0.5 || r.bottom > H + 0.5) out.push("outside: " + sel);
    }
    return out;`);
}

test("one tab: no scrollbar in the title bar", async () => {
  await newTab();
  const s = await stripState();
  assert.deepEqual([s.verticalBar, s.sidewaysBar, s.scrolls], [0, 0, false]);
  assertInView(s, "one tab");
});

test("15 tabs: the active tab lies inside the strip's visible box, whichever is active", async () => {
  while ((await tabCount()) < 15) await newTab();
  let s = await settledStrip();
  assert.equal(s.scrolls, true, "15 tabs overflow the strip of a 1280 px window");
  assertInView(s, "the newest tab");
  // The first tab, reached with its shortcut, is scrolled back into sight.
  const term = await app.driver.findElement(By.css(".tab-content:not([style*='none']) .xterm-helper-textarea"));
  await term.sendKeys(Key.chord(Key.CONTROL, Key.SHIFT, "1"));
  await until(async () => (await app.driver.executeScript("return document.querySelector('.tab-active .tab-index').textContent")) === "1", {
    timeout: 30000,
  });
  s = await settledStrip();
  assertInView(s, "tab 1");
  // And a tab picked in the middle stays in sight while the window narrows.
  const eighth = (await app.driver.findElements(By.css(".tab")))[7];
  await eighth.click();
  await app.driver.manage().window().setRect({ width: 700, height: 400 });
  await until(async () => (await app.driver.executeScript("return innerWidth")) <= 700, { timeout: 30000 });
  s = await settledStrip();
  assertInView(s, "tab 8 in a 700 px window");
  assert.deepEqual(await spill(), []);
  await app.driver.manage().window().setRect({ width: 1280, height: 820 });
});

test("very long titles are cut, 100 tabs still fit, and a 700×400 window holds everything", async () => {
  // A shell program names its pane: the tab shows the name, cut to the tab's width.
  const long = "a-very-long-title-".repeat(20);
  const term = await app.driver.findElement(By.css(".tab-content:not([style*='none']) .xterm-helper-textarea"));
  await term.sendKeys(`printf '\\033]0;%s\\007' ${long}\n`);
  const shownTitle = () => app.driver.executeScript("return document.querySelector('.tab-active .tab-title').textContent");
  await until(async () => (await shownTitle()).startsWith("a-very-long"), { timeout: 30000 });
  const cut = await app.driver.executeScript(`
    const t = document.querySelector(".tab-active"), title = t.querySelector(".tab-title");
    return { width: t.getBoundingClientRect().width, cut: title.scrollWidth > title.clientWidth };`);
  assert.ok(cut.width <= 200.5 && cut.cut, JSON.stringify(cut));

  await app.driver.executeScript("for (let i = 0; i < 85; i++) window.pelkoWorkspace.openPane('local', null);");
  await until(async () => (await tabCount()) === 100, { timeout: 60000 });
  assertInView(await settledStrip(), "100 tabs");
  assert.deepEqual(await spill(), []);

  await app.driver.manage().window().setRect({ width: 700, height: 400 });
  await until(async () => (await app.driver.executeScript("return innerWidth")) <= 700, { timeout: 30000 });
  assertInView(await settledStrip(), "100 tabs in 700×400");
  assert.deepEqual(await spill(), []);

  // The settings dialog fits the small window and its texts do not overlap.
  await (await app.driver.findElement(By.css('[aria-label="Open settings"]'))).click();
  await app.driver.wait(async () => (await app.driver.findElements(By.css(".settings-modal"))).length === 1, 30000);
  const dialog = await app.driver.executeScript(`
    const m = document.querySelector(".settings-modal"), r = m.getBoundingClientRect(), out = [];
    if (r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) out.push("dialog outside the window");
    if (m.scrollWidth > m.clientWidth) out.push("dialog scrolls sideways");
    // Labels, rows and swatches: no two boxes of the same kind overlap, and no text runs out of its box.
    for (const sel of [".form-grid > *", ".settings-rows > *", ".theme-swatch"]) {
      const els = [...m.querySelectorAll(sel)].filter((el) => el.getClientRects().length);
      for (let i = 0; i < els.length; i++) {
        const a = els[i].getBoundingClientRect();
        if (els[i].scrollWidth > els[i].clientWidth + 1) out.push("text runs out: " + els[i].textContent.slice(0, 40));
        for (let j = i + 1; j < els.length; j++) {
          const b = els[j].getBoundingClientRect();
          if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5)
            out.push("overlap: " + els[i].textContent.slice(0, 30) + " / " + els[j].textContent.slice(0, 30));
        }
      }
    }
    return out;`);
  assert.deepEqual(dialog, []);
  await app.driver.actions().sendKeys(Key.ESCAPE).perform();
});
