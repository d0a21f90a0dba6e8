// The API client in the real application over real curl: requests sent from
// the page through the core's command execution, locally and on the SSH
// fixture, to loopback servers of this file that record what reached them
// (an echo server and a GraphQL server). A wrapper first on PATH logs each
// local curl's argument vector and the modes of its -K config file before it
// runs the real curl; the secrets live in a gnome-keyring of the test's own.
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { By, until as seen } from "selenium-webdriver";
import { removeHome, sh, startApp, startSshd, startWindowManager, until } from "./driver.mjs";
import { startKeyring } from "./keyring.mjs";

let app, wm, home, work, sshd, keyring, echo, gql;
const remote = () => sshd && !sshd.error;
const TOKEN = "s3cr3t-Token-0123456789abcdef";

// A loopback HTTP server answering each request on its own connection with
// the raw bytes `answer` gives; every request is recorded.
function startHttp(answer) {
  const records = [];
  const server = createServer((sock) => {
    let buf = Buffer.alloc(0);
    sock.on("error", () => {});
    sock.on("data", (d) => {
      buf = Buffer.concat([buf, d]);
      const end = buf.indexOf("\r\n\r\n");
      if (end < 0) return;
      const [line, ...lines] = buf.subarray(0, end).toString("utf8").split("\r\n");
      const headers = {};
      for (const h of lines) headers[h.slice(0, h.indexOf(":")).toLowerCase()] = h.slice(h.indexOf(":") + 1).trim();
      const length = Number(headers["content-length"] ?? 0);
      if (buf.length < end + 4 + length) return;
      const [method, target] = line.split(" ");
      const record = { method, target, headers, body: buf.subarray(end + 4, end + 4 + length).toString("utf8") };
      records.push(record);
      buf = Buffer.alloc(0);
      Promise.resolve(answer(record)).then((bytes) => sock.end(bytes));
    });
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () =>
      resolve({ records, url: (p) => `http://127.0.0.1:${server.address().port}${p}`, stop: () => new Promise((r) => server.close(r)) }),
    ),
  );
}

const reply = (status, type, body, extra = "") => {
  const b = Buffer.isBuffer(body) ? body : Buffer.from(body);
  return Buffer.concat([Buffer.from(`HTTP/1.1 ${status}\r\nContent-Type: ${type}\r\nContent-Length: ${b.length}\r\n${extra}Connection: close\r\n\r\n`), b]);
};
const PNG = Buffer.from("89504e470d0a1a0a0000000d49484452", "hex");

function echoAnswer(r) {
  if (r.target === "/continue") return Buffer.from("HTTP/1.1 100 Continue\r\n\r\n" + "HTTP/1.1 200 OK\r\nX-Folded: one\r\n   two\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  if (r.target === "/png") return reply("200 OK", "image/png", PNG);
  // No length: curl cannot refuse it before it arrives.
  if (r.target === "/big") return Buffer.concat([Buffer.from("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"), Buffer.alloc(3 * 1024 * 1024, 0x61)]);
  if (r.target === "/items") return reply("200 OK", "application/json", JSON.stringify({ data: [{ id: "abc123" }] }));
  // Held until the test lets it go.
  if (r.target === "/slow") return new Promise((resolve) => slow.push(() => resolve(reply("200 OK", "text/plain", "late"))));
  return reply("200 OK", "application/json", JSON.stringify(r));
}
const slow = [];

const SCHEMA = { queryType: { name: "Query" }, types: [{ kind: "OBJECT", name: "Query", fields: [{ name: "me", args: [], type: { kind: "SCALAR", name: "String" } }] }] };
let hugeSchema = false;
function graphqlAnswer(r) {
  const op = JSON.parse(r.body || "{}");
  if (op.operationName === "IntrospectionQuery") {
    const types = hugeSchema ? Array.from({ length: 10_001 }, (_, i) => ({ kind: "SCALAR", name: `T${i}` })) : SCHEMA.types;
    return reply("200 OK", "application/json", JSON.stringify({ data: { __schema: { ...SCHEMA, types } } }));
  }
  if (/boom/.test(op.query)) return reply("500 Internal Server Error", "application/json", JSON.stringify({ errors: [{ message: "boom" }] }));
  return reply("200 OK", "application/json", JSON.stringify({ data: { variables: op.variables } }));
}

const argvLog = () => path.join(work, "argv.log");
const modesLog = () => path.join(work, "modes.log");
// Each logged curl run: its arguments.
const loggedRuns = () => (existsSync(argvLog()) ? readFileSync(argvLog(), "utf8").split("\x1e").filter(Boolean).map((r) => r.split("\x1f").slice(0, -1)) : []);
const privateFolders = () => readdirSync("/tmp").filter((n) => n.startsWith(".pelko-curl-"));

before(async () => {
  wm = await startWindowManager();
  [keyring, sshd, echo, gql] = await Promise.all([startKeyring(), startSshd(), startHttp(echoAnswer), startHttp(graphqlAnswer)]);
  work = mkdtempSync(path.join(tmpdir(), "pelko-e2e-api-"));
  chmodSync(work, 0o755);
  const bin = path.join(work, "bin");
  mkdirSync(bin);
  writeFileSync(
    path.join(bin, "curl"),
    `#!/bin/sh
{ for a in "$@"; do printf '%s\\037' "$a"; done; printf '\\036'; } >> '${argvLog()}'
prev=
for a in "$@"; do
  [ "$prev" = "-K" ] && stat -c '%a' "$(dirname "$a")" "$a" >> '${modesLog()}'
  prev=$a
done
exec /usr/bin/curl "$@"
`,
    { mode: 0o755 },
  );
  home = mkdtempSync(path.join(tmpdir(), "pelko-e2e-apihome-"));
  const config = path.join(home, ".config", "pelko");
  mkdirSync(config, { recursive: true, mode: 0o700 });
  const hosts = [];
  if (remote()) {
    hosts.push({ id: "fx", label: "fixture", host: "127.0.0.1", port: sshd.port, username: sshd.user, auth: "key", key_path: sshd.plainKey });
    mkdirSync(path.join(home, ".ssh"), { mode: 0o700 });
    const scan = sh("ssh-keyscan", ["-p", String(sshd.port), "127.0.0.1"], { stdio: ["ignore", "pipe", "ignore"] });
    writeFileSync(path.join(home, ".ssh", "known_hosts"), scan, { mode: 0o600 });
  }
  writeFileSync(path.join(config, "hosts.json"), JSON.stringify(hosts), { mode: 0o600 });
  const projects = [{ id: "web", name: "Web", location: { kind: "local" }, root: work, trust: "trusted" }];
  if (remote()) projects.push({ id: "remote", name: "Remote", location: { kind: "ssh", hostId: "fx" }, root: "/tmp", trust: "trusted" });
  writeFileSync(path.join(config, "projects.json"), JSON.stringify(projects));
  app = await startApp({ home, env: { ...keyring.env, PATH: `${bin}:${process.env.PATH}` } });
});

after(async () => {
  await app?.stop();
  wm?.stop();
  slow.splice(0).forEach((release) => release());
  await Promise.all([keyring?.stop(), sshd?.stop?.(), echo?.stop(), gql?.stop()]);
  if (home) await removeHome(home);
  if (work) rmSync(work, { recursive: true, force: true });
});

const fxHost = () => ({ id: "fx", label: "fixture", host: "127.0.0.1", port: sshd.port, username: sshd.user, auth: "key", key_path: sshd.plainKey });

// Runs `body` (the text of an async function getting the request layer and
// the timeline store) in the page; resolves its value, or {error} with the
// failure's kind and message.
async function page(body, ...args) {
  const r = await app.driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     (async () => {
       const api = await import("/assets/api.js");
       const { timeline } = await import("/assets/timeline.js");
       return (${body})(api, timeline, ...arguments);
     })().then((value) => done({ ok: true, value }), (e) => done({ ok: false, error: { kind: e?.kind ?? null, message: String(e?.message ?? e), ...(e?.cause ? { cause: String(e.cause?.message ?? e.cause) } : {}) } }));`,
    ...args,
  );
  return r.ok ? r.value : { error: r.error };
}

// A request sent from the project "web" with the environment `env` (public
// values, and the secret ones stored through the client's own store).
const SEND = `async (api, timeline, request, where, host, publicVars, secretVars, cwd) => {
  const store = new api.ApiClientStore("web");
  const env = { id: "e-" + crypto.randomUUID(), name: "E", variables: Object.entries(publicVars).map(([name, value]) => ({ name, value })) };
  store.write({ ...store.state, environments: [...store.state.environments, env], selectedEnvironment: env.id });
  for (const [name, value] of Object.entries(secretVars)) await store.setVariable(env.id, name, value, true);
  const selected = store.selectedEnvironment();
  const prepared = api.prepareApiRequest({ ...api.newApiRequest(), ...request }, await api.readEnvironmentValues(selected), api.secretVariableNames(selected));
  const r = await api.sendApiRequest(prepared, where, host, { cwd, timelineProject: { id: "web", location: where } });
  return { status: r.status, statusText: r.statusText, headers: r.headers, body: r.body, sizeBytes: r.sizeBytes, stored: localStorage.getItem("pelko.api.v1.web"), variables: selected.variables };
}`;
const send = (request, { where = { kind: "local" }, host = null, vars = {}, secrets = {}, cwd = work } = {}) =>
  page(SEND, request, where, host, vars, secrets, cwd);

test("a bearer token from a secret variable reaches the server only through the private config file, which is gone afterwards; one timeline entry keeps the origin", async () => {
  await page(`async (api, timeline) => { timeline.clear(); timeline.setEnabled(true); }`);
  const runsBefore = loggedRuns().length;
  const r = await send({ url: echo.url("/auth?x={{q}}"), authVariable: "tok" }, { vars: { q: "1" }, secrets: { tok: TOKEN } });
  assert.equal(r.status, 200, JSON.stringify(r));
  const seen = echo.records.at(-1);
  assert.equal(seen.headers.authorization, `Bearer ${TOKEN}`);
  assert.equal(seen.target, "/auth?x=1");

  const runs = loggedRuns().slice(runsBefore);
  assert.equal(runs.length, 1);
  const argv = runs[0];
  const config = argv[argv.indexOf("-K") + 1];
  assert.match(config, /^\/tmp\/\.pelko-curl-[0-9a-f-]{36}\/headers$/);
  assert.ok(!argv.join(" ").includes(TOKEN));
  assert.deepEqual(argv.slice(0, 14), ["-q", "-sS", "-i", "--suppress-connect-headers", "--globoff", "--proto", "=http,https", "--max-time", "30", "--max-filesize", "2097152", "-X", "GET", "-K"]);
  assert.deepEqual(readFileSync(modesLog(), "utf8").trim().split("\n").slice(-2), ["700", "600"]);
  assert.equal(existsSync(path.dirname(config)), false);
  assert.deepEqual(privateFolders(), []);

  // Local storage holds the secret's id only; the value is in the keyring.
  const secret = r.variables.find((v) => v.name === "tok");
  assert.ok(secret.secretId && !("value" in secret));
  assert.ok(!r.stored.includes(TOKEN));
  assert.equal(keyring.lookup(secret.secretId), TOKEN);

  const entries = await page(`async (api, timeline) => timeline.getSnapshot().entries.map((e) => [e.tool, e.method, e.url, e.status, e.outcome, e.projectId])`);
  assert.deepEqual(entries, [["api", "GET", `${new URL(echo.url("/")).origin}/[REDACTED]`, 200, "success", "web"]]);
  await page(`async (api, timeline) => { timeline.clear(); timeline.setEnabled(false); }`);
});

test("responses: 100 then 200 with a folded header, a PNG body, a 3 MiB body, a missing curl folder", async () => {
  const cont = await send({ url: echo.url("/continue") });
  assert.equal(cont.status, 200);
  assert.deepEqual(cont.headers.find((h) => h.name === "X-Folded"), { name: "X-Folded", value: "one two" });
  assert.equal(cont.body, "ok");
  const png = await send({ url: echo.url("/png") });
  assert.equal(png.body, `binary body (${PNG.length} bytes)`);
  const big = await send({ url: echo.url("/big") });
  assert.deepEqual(big.error, { kind: "limit", message: "Response exceeded the 2 MiB stdout limit." });
  const refused = await send({ url: "http://127.0.0.1:1/" });
  assert.equal(refused.error.kind, "exit");
  assert.match(refused.error.message, /^curl exited with 7\. Check the endpoint and connection\.$/);
});

test("GraphQL: variables are substituted JSON-aware and sent as typed; a 500 with errors is a transport failure; a second schema load answers from the cache", async () => {
  const r = await send(
    { url: gql.url("/graphql"), mode: "graphql", graphql: { query: "query($n: Int) { x }", variables: '{"n": {{num}}, "s": "{{str}}"}' } },
    { vars: { num: "5", str: 'a"b' } },
  );
  assert.equal(r.status, 200);
  const seen = gql.records.at(-1);
  assert.equal(seen.method, "POST");
  assert.equal(seen.headers["content-type"], "application/json");
  assert.equal(seen.body, '{"query":"query($n: Int) { x }","variables":{"n": 5, "s": "a\\"b"}}');

  const LOAD = `async (api, timeline, url, refresh) => {
    const send = (prepared, signal) => api.sendApiRequest(prepared, { kind: "local" }, null, { signal });
    const request = { ...api.newApiRequest(), url };
    const r = await api.introspectSchema({ projectId: "web", request, variables: new Map(), secretNames: new Set(), refresh, signal: new AbortController().signal, send });
    const classified = api.classifyGraphqlResponse(await send(api.prepareApiRequest({ ...request, method: "POST", mode: "graphql", graphql: { query: "{ boom }", variables: "{}" } }, new Map(), new Set())));
    return { notice: r.notice, types: r.schema.types.map((t) => t.name), classified: [classified.kind, classified.message], key: await api.schemaCacheKey("web", api.prepareApiRequest({ ...request, mode: "graphql", graphql: { query: "x", variables: "{}" } }, new Map(), new Set())) };
  }`;
  const count = () => gql.records.filter((x) => x.body.includes("IntrospectionQuery")).length;
  const before = count();
  const first = await page(LOAD, gql.url("/graphql"), false);
  assert.equal(first.notice, "Schema loaded and cached in system keyring for this endpoint.", JSON.stringify(first));
  assert.deepEqual(first.types, ["Query"]);
  assert.deepEqual(first.classified, ["transport", "HTTP transport error (500)."]);
  const second = await page(LOAD, gql.url("/graphql"), false);
  assert.equal(second.notice, "Schema loaded from system keyring cache. Refresh to check for changes.");
  assert.equal(count(), before + 1);
  assert.deepEqual(JSON.parse(keyring.lookup(first.key)), { version: 1, schema: SCHEMA });
  hugeSchema = true;
  try {
    const huge = await page(LOAD, gql.url("/graphql"), true);
    assert.deepEqual(huge.error, { kind: null, message: "The endpoint did not return a valid introspection schema." });
  } finally {
    hugeSchema = false;
  }
});

test("bad input is refused with its text: no curl runs, nothing is stored, no private folder is left", async () => {
  const runs = loggedRuns().length;
  const heard = echo.records.length;
  const cases = [
    [{ url: "http://u:p@127.0.0.1/" }, {}, "Use Auth or a secret header instead of URL credentials."],
    [{ url: "ftp://127.0.0.1/" }, {}, "Only HTTP and HTTPS URLs are supported."],
    [{ url: echo.url("/{{ a }}") }, {}, "Invalid variable syntax. Use {{name}} without nested braces."],
    [{ url: echo.url("/{{{a}}}") }, { a: "1" }, "Nested variable braces are not supported."],
    [{ url: echo.url("/"), headers: [{ name: "X A", value: "1" }] }, {}, "Invalid HTTP header name or value."],
    [{ url: echo.url("/"), method: "POST", bodyMode: "text", body: "{{s}}".padEnd(65_600, "x") }, { s: "z" }, "Request body exceeds the 64 KiB limit.", true],
    [{ url: echo.url("/"), headers: [{ name: "X-Api-Key", value: "a\u0000b" }] }, {}, "Requests cannot contain NUL bytes."],
    [{ url: echo.url("/\u0000") }, {}, "Requests cannot contain NUL bytes."],
    [{ url: echo.url("/"), mode: "graphql", graphql: { query: "{ a }", variables: "[]" } }, {}, "GraphQL variables must be a JSON object."],
  ];
  for (const [request, vars, message, secret] of cases) {
    const r = await send(request, secret ? { secrets: vars } : { vars });
    assert.deepEqual(r.error, { kind: null, message }, JSON.stringify(request).slice(0, 80));
  }
  // A credential-looking public variable is refused on save; a stored
  // document with a public password is refused on load and left as it was.
  const save = await page(`async (api) => {
    const store = new api.ApiClientStore("web");
    try { store.write({ ...store.state, environments: [{ id: "x", name: "X", variables: [{ name: "apiToken", value: "v" }] }] }); } catch (e) { return e.message; }
  }`);
  assert.equal(save, "Credential variables must be stored in system keyring: apiToken");
  const load = await page(`async (api) => {
    const doc = JSON.stringify({ version: 1, selectedEnvironment: "", environments: [{ id: "x", name: "X", variables: [{ name: "password", value: "p" }] }], saved: [], history: [] });
    localStorage.setItem("pelko.api.v1.bad", doc);
    const store = new api.ApiClientStore("bad");
    return [store.loadError, store.state.environments.length, localStorage.getItem("pelko.api.v1.bad") === doc];
  }`);
  assert.deepEqual(load, ["Invalid API configuration.", 0, true]);
  assert.equal(loggedRuns().length, runs);
  assert.equal(echo.records.length, heard);
  assert.deepEqual(privateFolders(), []);
  // Each refused send above wrote only its own environment first; none of them stored a value.
  assert.ok(!(await page(`async () => localStorage.getItem("pelko.api.v1.web")`)).includes("x".repeat(100)));
});

test("over SSH: the token reaches the server through a private folder on the host that is gone afterwards; a missing project folder is named", async (t) => {
  if (!remote()) return t.skip(sshd.error);
  const where = { kind: "ssh", hostId: "fx" };
  const runs = loggedRuns().length;
  const r = await send({ url: echo.url("/ssh"), headers: [{ name: "Authorization", value: "Bearer {{tok}}" }] }, { where, host: fxHost(), secrets: { tok: TOKEN }, cwd: "/tmp" });
  assert.equal(r.status, 200, JSON.stringify(r));
  assert.equal(echo.records.at(-1).headers.authorization, `Bearer ${TOKEN}`);
  assert.equal(loggedRuns().length, runs, "curl ran on the host, not through the local wrapper");
  assert.deepEqual(privateFolders(), []);

  const missing = await send({ url: echo.url("/ssh") }, { where, host: fxHost(), cwd: "/nonexistent-project" });
  assert.equal(missing.error.kind, "launch");
  assert.equal(missing.error.message, 'The request probably could not launch in the project folder "/nonexistent-project". Check that the folder exists and is accessible on the SSH host.');
  const noHost = await send({ url: echo.url("/ssh") }, { where, host: null });
  assert.deepEqual(noHost.error, { kind: "launch", message: "The project's SSH host profile is unavailable." });
});

// ---- the panel ----------------------------------------------------------------

const js = (script, ...args) => app.driver.executeScript(script, ...args);
const PANEL = ".api-client-panel";
const text = (css) => js("return document.querySelector(arguments[0])?.textContent ?? null;", css);
// Sets a field's value as typing would (inputs, text areas and selects).
const fill = (css, value) => js(`
  const el = document.querySelector(arguments[0]);
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value").set.call(el, arguments[1]);
  el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));`, css, value);
// Presses the enabled button with this text inside `scope`, once there is one.
const press = (label, scope = PANEL) =>
  until(() => js(`
    const b = [...document.querySelectorAll(arguments[1] + " button")].find((x) => x.textContent.trim() === arguments[0] && !x.matches(":disabled"));
    if (!b) return false;
    b.click();
    return true;`, label, scope));
const idle = () => until(async () => !(await js("return !!document.querySelector('.api-busy')")));
const notice = () => text(".api-notice");

async function openPanel(id = "web", name = "Web") {
  await js(`document.querySelector('${PANEL} [aria-label="Close"]')?.click()`);
  await until(() => js("return !document.querySelector('[role=\"dialog\"]')"));
  await (await app.driver.wait(seen.elementLocated(By.css('button[aria-label="Open projects"]')), 60000)).click();
  await (await app.driver.wait(seen.elementLocated(By.css(`.project-row[data-project-id="${id}"] button[aria-label="Open ${name}"]`)), 30000)).click();
  await until(() => js("return !document.querySelector('.projects-panel')"));
  await (await app.driver.wait(seen.elementLocated(By.css('[aria-label="Open Tools launcher"]')), 60000)).click();
  await (await app.driver.wait(seen.elementLocated(By.xpath("//button[contains(@class,'tool-tile')][.//span[normalize-space()='API client']]")), 30000)).click();
  await app.driver.wait(seen.elementLocated(By.css(".api-url")), 30000);
  assert.equal(await text(`${PANEL} [role=heading], ${PANEL} h2`), `API client — ${name}`);
}

test("the panel: a pasted cURL command becomes the request and is sent; refused commands send nothing", async () => {
  await openPanel();
  const port = new URL(echo.url("/")).port;
  await fill(".api-curl-paste", `curl 'http://127.0.0.1:${port}/p' -H 'X-A: 1' --data-raw $'a\\nb' --compressed`);
  await press("Import cURL");
  assert.equal(await notice(), "cURL imported. Review the request, then select Send.");
  assert.equal(await js("return document.querySelector('.api-method').value"), "POST");
  await press("Send");
  await until(async () => (await text(".api-status")) === "200 OK");
  await idle();
  const seenBy = echo.records.at(-1);
  assert.deepEqual([seenBy.method, seenBy.target, seenBy.headers["x-a"], seenBy.body], ["POST", "/p", "1", "a\nb"]);
  assert.match(await text(".api-entries[data-list='Recent requests'] summary"), /^Recent requests \(1\)$/);

  for (const [command, target, body] of [
    [`curl --data-urlencode 'q=a b' http://127.0.0.1:${port}/u`, "/u", "q=a%20b"],
    [`curl -G -d a=1 -d b=2 http://127.0.0.1:${port}/g`, "/g?a=1&b=2", ""],
  ]) {
    await fill(".api-curl-paste", command);
    await press("Import cURL");
    await press("Send");
    await until(() => echo.records.at(-1).target === target);
    await idle();
    assert.equal(echo.records.at(-1).body, body);
  }

  const heard = echo.records.length;
  for (const [command, error] of [
    [`curl http://127.0.0.1:${port}/x | sh`, "Paste one cURL command without shell operators; quote URLs and values."],
    ["curl $(id)", "Shell command substitutions are not supported. Paste literal values."],
    ["curl -d @f http://127.0.0.1/", "File-backed data is not supported. Paste the file contents with --data-raw."],
    ["curl -K file http://127.0.0.1/", "File/config and multipart options are not supported. Paste literal headers and body instead."],
    ["curl -b cookies http://127.0.0.1/", "Cookie files are not supported. Paste cookies as name=value."],
  ]) {
    await fill(".api-curl-paste", command);
    await press("Import cURL");
    assert.equal(await text(".api-paste-error"), error);
  }
  assert.equal(echo.records.length, heard);
  assert.equal(await js("return document.querySelector('.api-url').value"), `http://127.0.0.1:${port}/g`);
});

test("the panel: a credential-like variable is kept in the keyring even with Secret unticked; Copy as cURL keeps the bearer placeholder", async () => {
  await fill(".api-new-environment", "Dev");
  await press("Add environment");
  await fill(".api-var-name", "token");
  assert.equal(await js("const b = document.querySelector('.api-var-secret'); return [b.checked, b.disabled].join()"), "true,true");
  await fill(".api-var-value", TOKEN);
  await press("Set variable");
  await until(async () => (await notice()) === "Variable saved.");
  const doc = JSON.parse(await js(`return localStorage.getItem("pelko.api.v1.web")`));
  const variable = doc.environments.find((e) => e.name === "Dev").variables.find((v) => v.name === "token");
  assert.deepEqual(Object.keys(variable), ["name", "secretId"]);
  assert.equal(keyring.lookup(variable.secretId), TOKEN);
  assert.match(await text(`.api-variables li[data-name="token"]`), /•••••••• \(system keyring\)/);

  await fill(".api-url", echo.url("/copy"));
  await press("Auth");
  await fill(".api-bearer", "token");
  await press("Copy as cURL");
  await until(async () => (await notice()) === "Copied as cURL. Variables are kept as placeholders; literal sensitive headers are redacted.");
  const clip = await app.invoke("plugin:clipboard-manager|read_text");
  assert.ok(clip.ok, JSON.stringify(clip));
  assert.ok(clip.value.includes("-H 'Authorization: Bearer {{token}}'"), clip.value);
  assert.ok(!clip.value.includes(TOKEN));
  // Sent, the token goes through the private config file.
  await press("Send");
  await until(async () => echo.records.at(-1).target.startsWith("/copy?") || (await text(".api-error"))).catch(async (e) => {
    throw new Error(`${e.message}: ${await js("return [document.querySelector('.api-url').value, document.querySelector('.api-response')?.textContent, document.querySelector('.api-notice')?.textContent, !!document.querySelector('.api-busy')].join(' | ')")} ${echo.records.at(-1).target}`);
  });
  await idle();
  assert.equal(await text(".api-error"), null);
  assert.equal(echo.records.at(-1).headers.authorization, `Bearer ${TOKEN}`);
  await fill(".api-bearer", "");
});

test("the panel's collections: a capture feeds the next step, a failing assertion runs on, a cancel stops the run", async () => {
  const step = (id, url, extra = {}) => ({ id, name: `S${id}`, request: { method: "GET", url, headers: [], query: [], body: "", bodyMode: "none", authVariable: "" }, captures: [], assertions: [], ...extra });
  const load = async (collection) => {
    await fill(".api-collection-text", JSON.stringify(collection));
    await press("Import JSON as draft");
    assert.equal(await text(".api-collection-notice"), "Imported as an unsaved collection. Review the steps, then save or run.");
  };
  await load({
    version: 1,
    name: "Flow",
    steps: [
      step("1", echo.url("/items"), {
        captures: [{ name: "id", source: "body", selector: "$.data[0].id" }],
        assertions: [{ source: "status", operator: "equals", selector: "", expected: "201" }],
      }),
      step("2", echo.url("/use/{{id}}")),
    ],
  });
  await press("Run collection");
  await until(async () => /^Run failed/.test((await text(".api-run-summary")) ?? ""));
  assert.match(await text(".api-run-summary"), /^Run failed · 1\/2 steps passed · 1 failed · 0 skipped · \d+ ms$/);
  assert.equal(echo.records.at(-1).target, "/use/abc123");
  assert.match(await text(".api-run-step[data-state=failed]"), /Assertion 1: Fail — Response did not match the assertion\./);

  await load({ version: 1, name: "Slow", steps: [step("1", echo.url("/items")), step("2", echo.url("/slow")), step("3", echo.url("/never"))] });
  await press("Run collection");
  await until(() => echo.records.at(-1).target === "/slow");
  await press("Cancel");
  await until(async () => /^Run cancelled/.test((await text(".api-run-summary")) ?? ""));
  const states = await js("return [...document.querySelectorAll('.api-run-step')].map((s) => s.dataset.state)");
  assert.deepEqual(states, ["passed", "cancelled", "skipped"]);
  slow.splice(0).forEach((release) => release());
  assert.ok(!echo.records.some((r) => r.target === "/never"));

  await fill(".api-collection-text", JSON.stringify({ version: 1, name: "X", steps: [], extra: true }));
  await press("Import JSON as draft");
  assert.equal(await text(".api-collection-error"), "Invalid collection. Check request fields, capture paths and assertion values.");
});

test("the panel of an SSH project sends from the host it resolves", async (t) => {
  if (!remote()) return t.skip(sshd.error);
  await openPanel("remote", "Remote");
  assert.match(await text(PANEL), /Send HTTP requests from the SSH host\. Responses are limited to 2 MiB and 30 seconds\./);
  assert.match(await text(".api-ssh-note"), /^SSH cancellation closes the channel; the remote request may keep running\./);
  await fill(".api-url", echo.url("/from-ssh"));
  await press("Send");
  await until(async () => (await text(".api-status")) === "200 OK" || (await text(".api-error")));
  assert.equal(await text(".api-error"), null);
  assert.equal(echo.records.at(-1).target, "/from-ssh");
});
