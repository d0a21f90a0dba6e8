// The command channel under hostile and unlucky messages, through the real
// page, its relay, WebKit and the core: every message that carries an id is
// answered once (a failure for what cannot be read, a refusal for a caller
// that may not call), nothing refused runs, and a short command is answered
// while long messages are still on their way.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { startApp } from "./driver.mjs";

let app;
before(async () => {
  app = await startApp();
  await app.driver.manage().setTimeouts({ script: 240000 });
});
after(async () => { await app?.stop(); });

// Runs `body` (the text of an async function) in the page with helpers:
//   call(cmd, args)     the page's invoke, settled as {ok, value} or {ok, error}
//   raw(make)           invoke, but the message sent is make(id, key): the
//                       text a careless or hostile script could post
//   stolenKey()         the command key, taken the way a hostile page script could
function inPage(body, ...args) {
  return app.driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const args = Array.from(arguments).slice(0, -1);
     const pelko = window.__PELKO_INTERNALS__;
     const settle = (p) => p.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error: String(error) }));
     const call = (cmd, a) => settle(pelko.invoke(cmd, a));
     const raw = (make) => {
       const real = JSON.stringify;
       JSON.stringify = (o) => { JSON.stringify = real; return make(o.id, o.key); };
       return call("unused", {});
     };
     const stolenKey = () => {
       const real = JSON.stringify;
       let key;
       JSON.stringify = (o) => { JSON.stringify = real; key = o.key; return real(o); };
       pelko.invoke("plugin:app|version", {});
       return key;
     };
     (${body})({ call, raw, stolenKey }, ...args)
       .then((value) => done({ ok: true, value }), (e) => done({ ok: false, error: String(e && e.stack || e) }));`,
    ...args,
  );
}

test("malformed messages are each answered with a failure, and the window answers meanwhile", async () => {
  const r = await inPage(`async ({ call, raw }) => {
    const msg = (id, key, cmd, payload) => '{"id":' + id + ',"key":"' + key + '","cmd":"' + cmd + '","payload":' + payload + '}';
    const big = "a".repeat(50 * 1000 * 1000);
    const cases = {
      // Through the page's own invoke: what JSON.stringify makes of them.
      loneHigh: call("save_snippets", { snippets: "\\ud800" }),
      loneLow: call("save_snippets", { snippets: ["x\\udc00"] }),
      bigSave: call("save_projects", { projects: { big } }),
      bigTypeError: call("resize_session", { id: big, cols: 80, rows: 24 }),
      // Texts only a script posting by hand could send.
      badEscape: raw((id, key) => msg(id, key, "save_snippets", '{"snippets":"\\\\q"}')),
      outOfRange: raw((id, key) => msg(id, key, "save_snippets", '{"snippets":[1e400]}')),
      deep: raw((id, key) => msg(id, key, "save_snippets", '{"snippets":' + "[".repeat(100000) + "]".repeat(100000) + "}")),
      bigBadEscape: raw((id, key) => msg(id, key, "save_snippets", '{"snippets":"' + big + '\\\\x"}')),
      cutShort: raw((id, key) => msg(id, key, "save_snippets", '{"snippets":[1,2').slice(0, -2)),
      cutAfterId: raw((id) => '{"id":' + id + ',"key":'),
      wrongKey: raw((id) => msg(id, "0123456789abcdefghij", "save_snippets", '{"snippets":1}')),
    };
    // A short command sent after all of them is answered before the long ones.
    const order = [];
    for (const [name, p] of Object.entries(cases)) p.then(() => order.push(name));
    const sent = performance.now();
    const noop = await call("plugin:app|version", {});
    order.push("noop");
    const noopMs = performance.now() - sent;
    const results = {};
    for (const [name, p] of Object.entries(cases)) results[name] = await p;
    return { results, noop, noopMs, order };
  }`);
  assert.equal(r.ok, true, r.error);
  const { results, noop, order } = r.value;
  console.log(`no-op answered in ${r.value.noopMs.toFixed(1)} ms while the long messages were handled; order: ${order.join(", ")}`);
  assert.equal(noop.ok, true);
  for (const name of ["bigSave", "bigTypeError", "bigBadEscape"]) {
    assert.ok(order.indexOf("noop") < order.indexOf(name), `the no-op is answered before ${name}`);
  }

  const failed = (name, pattern) => {
    assert.equal(results[name].ok, false, `${name} must fail`);
    assert.match(results[name].error, pattern, name);
  };
  failed("loneHigh", /^invalid args for command `save_snippets`: unexpected end of hex escape at line 1 column \d+$/);
  failed("loneLow", /^invalid args for command `save_snippets`: lone leading surrogate in hex escape at line 1 column \d+$/);
  failed("badEscape", /^invalid args for command `save_snippets`: invalid escape at line 1 column 15$/);
  failed("outOfRange", /^invalid args for command `save_snippets`: number out of range at line 1 column 18$/);
  failed("deep", /^invalid args for command `save_snippets`: recursion limit exceeded at line 1 column 140$/);
  failed("bigBadEscape", /^invalid args for command `save_snippets`: invalid escape at line 1 column 50000015$/);
  failed("cutShort", /^invalid message: EOF while parsing a value at line 1 column \d+$/);
  failed("cutAfterId", /^invalid message: EOF while parsing a value at line 1 column \d+$/);
  failed("wrongKey", /^the command key is missing or wrong$/);
  // The pasted value is echoed by its start only.
  failed("bigTypeError", /^invalid args `id` for command `resize_session`: invalid type: string "a{100}…", expected u32$/);
  assert.equal(results.bigSave.ok, true, results.bigSave.error);

  // Nothing refused was written; the one good save is whole.
  const cfg = path.join(app.home, ".config", "pelko");
  assert.equal(existsSync(path.join(cfg, "snippets.json")), false);
  assert.equal(JSON.parse(readFileSync(path.join(cfg, "projects.json"), "utf8")).big.length, 50 * 1000 * 1000);
});

test("commands that must keep their order do, even behind a long message", async () => {
  const r = await inPage(`async ({ call }) => {
    const big = call("save_snippets", { snippets: ["x".repeat(20 * 1000 * 1000)] });
    const small = call("save_snippets", { snippets: ["last"] });
    const loaded = call("load_snippets", {});
    return [await big, await small, await loaded];
  }`);
  assert.equal(r.ok, true, r.error);
  assert.deepEqual(r.value.map((x) => x.ok), [true, true, true]);
  assert.deepEqual(r.value[2].value, ["last"]);
});

test("only the top frame of our page may call: frames and page scripts posting on their own are refused", async () => {
  const target = path.join(app.home, "written-by-a-frame.txt");
  const r = await inPage(`async ({ stolenKey }, target) => {
    const key = stolenKey();
    const text = (id) => JSON.stringify({ id, key, cmd: "local_write_text", payload: { path: target, contents: "x" } });
    const post = (w, id) => w.webkit.messageHandlers.pelko.postMessage(text(id)).then(
      (value) => ({ ok: true, value }), (e) => ({ ok: false, error: String(e.message || e) }));
    const out = {};
    out.topWorld = await post(window, 900001);

    const blank = document.createElement("iframe");
    document.body.appendChild(blank);
    out.aboutBlank = await post(blank.contentWindow, 900002);

    const plain = document.createElement("iframe");
    plain.srcdoc = "<p>frame</p>";
    await new Promise((r) => { plain.onload = r; document.body.appendChild(plain); });
    out.srcdoc = await post(plain.contentWindow, 900003);

    // (A sandboxed frame with an opaque origin runs no script at all here:
    // the page's policy, which srcdoc frames inherit, stops inline scripts.)
    const sandboxed = document.createElement("iframe");
    sandboxed.setAttribute("sandbox", "allow-same-origin");
    sandboxed.srcdoc = "<p>sandboxed</p>";
    await new Promise((r) => { sandboxed.onload = r; document.body.appendChild(sandboxed); });
    out.sandboxedSrcdoc = await post(sandboxed.contentWindow, 900004);
    for (const f of [blank, plain, sandboxed]) f.remove();
    return out;
  }`, target);
  assert.equal(r.ok, true, r.error);
  for (const [caller, result] of Object.entries(r.value)) {
    assert.deepEqual(result, { ok: false, error: "Command local_write_text not allowed by ACL" }, caller);
  }
  // The page's own bridge still works, and nothing of the refused calls ran.
  const ok = await app.invoke("local_path_join", { directory: "/a", name: "b" });
  assert.deepEqual(ok, { ok: true, value: "/a/b" });
  assert.equal(existsSync(target), false);
});
