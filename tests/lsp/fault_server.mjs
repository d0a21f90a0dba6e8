#!/usr/bin/env node
// A language server that misbehaves on demand, for the client's framing,
// time-out and refusal cases. It speaks the protocol's Content-Length framing
// over its standard streams. The first argument picks the fault:
//   ok        answers what it is asked; never answers hover
//   header    after initialize, sends 65,537 header bytes with no blank line
//   length    after initialize, declares a 33,554,433-byte body and stops
//   encoding  negotiates the utf-8 position encoding
// It asks "workspace/configuration" for three items once initialized and
// answers the request "test/configuration" with what it was given. A rename
// to "create" answers with a resource operation; other renames edit every
// file named in the argument list after the fault.
import { readFileSync } from "node:fs";

const mode = process.argv[2] ?? "ok";
const renameFiles = process.argv.slice(3);
let buffer = Buffer.alloc(0);
let configuration;

const send = (message) => {
  const body = Buffer.from(JSON.stringify(message), "utf8");
  process.stdout.write(`Content-Length: ${body.length}\r\n\r\n`);
  process.stdout.write(body);
};

function fileUri(path) {
  return "file://" + path.split("/").map(encodeURIComponent).join("/");
}

// Every occurrence of the word at the position, in every file given.
function renameEdits(uri, position, newName) {
  const path = decodeURIComponent(new URL(uri).pathname);
  const line = readFileSync(path, "utf8").split(/\r\n|\r|\n/)[position.line] ?? "";
  let a = position.character;
  let b = position.character;
  while (a > 0 && /\w/.test(line[a - 1])) a--;
  while (b < line.length && /\w/.test(line[b])) b++;
  const word = line.slice(a, b);
  const changes = {};
  for (const f of renameFiles) {
    const edits = [];
    readFileSync(f, "utf8").split(/\r\n|\r|\n/).forEach((text, n) => {
      for (const m of text.matchAll(new RegExp(`\\b${word}\\b`, "g"))) {
        edits.push({ range: { start: { line: n, character: m.index }, end: { line: n, character: m.index + word.length } }, newText: newName });
      }
    });
    if (edits.length) changes[fileUri(f)] = edits;
  }
  return { changes };
}

function handle(message) {
  const { id, method, params } = message;
  if (method === undefined) {
    if (id === 1000) configuration = message.result;
    return;
  }
  if (method === "initialize") {
    send({
      jsonrpc: "2.0",
      id,
      result: {
        capabilities: {
          positionEncoding: mode === "encoding" ? "utf-8" : "utf-16",
          hoverProvider: true,
          renameProvider: { prepareProvider: true },
          completionProvider: { triggerCharacters: [".", 7], resolveProvider: true },
        },
      },
    });
    if (mode === "header") process.stdout.write("X".repeat(65537));
    if (mode === "length") process.stdout.write("Content-Length: 33554433\r\n\r\n{");
    return;
  }
  if (method === "initialized") {
    send({ jsonrpc: "2.0", id: 1000, method: "workspace/configuration", params: { items: [{ section: "a" }, { section: "b" }, { section: "c" }] } });
    return;
  }
  if (method === "exit") process.exit(0);
  if (id === undefined) return;
  switch (method) {
    case "textDocument/hover":
      return; // never answered
    case "test/configuration":
      return send({ jsonrpc: "2.0", id, result: configuration ?? "none yet" });
    case "test/echo":
      return send({ jsonrpc: "2.0", id, result: params });
    case "test/fail":
      return send({ jsonrpc: "2.0", id, error: { code: -32000, message: "it failed on purpose" } });
    case "textDocument/prepareRename":
      return send({ jsonrpc: "2.0", id, result: { defaultBehavior: true } });
    case "textDocument/rename":
      if (params.newName === "create") {
        return send({ jsonrpc: "2.0", id, result: { documentChanges: [{ kind: "create", uri: "file:///tmp/new.ts" }] } });
      }
      return send({ jsonrpc: "2.0", id, result: renameEdits(params.textDocument.uri, params.position, params.newName) });
    case "shutdown":
      return send({ jsonrpc: "2.0", id, result: null });
    default:
      return send({ jsonrpc: "2.0", id, result: null });
  }
}

process.stdin.on("data", (chunk) => {
  buffer = Buffer.concat([buffer, chunk]);
  for (;;) {
    const end = buffer.indexOf("\r\n\r\n");
    if (end === -1) return;
    const length = Number(/content-length: *(\d+)/i.exec(buffer.subarray(0, end).toString("latin1"))?.[1]);
    if (buffer.length < end + 4 + length) return;
    const body = buffer.subarray(end + 4, end + 4 + length).toString("utf8");
    buffer = buffer.subarray(end + 4 + length);
    handle(JSON.parse(body));
  }
});
process.stdin.on("end", () => process.exit(0));
