// A sync service for tests: GET, PUT and DELETE of
// /api/sync/{syncId}/{doc} on 127.0.0.1 with entity tags, conditional
// writes and a bearer check, answering the page's cross-origin requests.
// The first token seen for a sync id is the one it accepts from then on.
//
//   const server = await startSyncServer();
//   server.url                      base address for the page
//   server.blob(syncId, doc)        the stored body (Base64 ciphertext) or undefined
//   server.requests                 [{method, doc, syncId, ifMatch, ifNoneMatch, status}]
//   server.faults = {...}           see below; change at any time
//   await server.close()
//
// Faults:
//   noEtag: true          answers carry no ETag (and expose none)
//   preconditionFailures  the next N PUTs answer 412 whatever they send
//   oversize: {bytes, chunked}   GETs answer 200 with that many bytes
//                         (chunked: no Content-Length, the body streamed)
//   slowMs                every answer waits that long first
//   dropMidWrite          the next N PUTs are cut off while their body arrives
//   status: (method, doc) => number | undefined   answer that status instead
import { createServer } from "node:http";

const PATH = /^\/api\/sync\/([^/]+)\/([^/]+)$/;
const CORS = {
  "Access-Control-Allow-Origin": "*",
  "Access-Control-Allow-Methods": "GET, PUT, DELETE",
  "Access-Control-Allow-Headers": "Authorization, Content-Type, If-Match, If-None-Match",
  "Access-Control-Max-Age": "600",
};

export async function startSyncServer({ host = "127.0.0.1" } = {}) {
  const docs = new Map(); // `${syncId}/${doc}` -> {body, etag}
  const tokens = new Map(); // syncId -> token
  let tagCounter = 0;
  const state = {
    faults: {},
    requests: [],
    blob: (syncId, doc) => docs.get(`${syncId}/${doc}`)?.body,
    tag: (syncId, doc) => docs.get(`${syncId}/${doc}`)?.etag,
    docs,
  };

  const server = createServer(async (req, res) => {
    const f = state.faults;
    const send = (status, body = "", headers = {}) => {
      const etag = headers.ETag;
      const h = { ...CORS, ...headers };
      if (etag && !f.noEtag) h["Access-Control-Expose-Headers"] = "ETag";
      else delete h.ETag;
      res.writeHead(status, h);
      res.end(body);
    };
    if (f.slowMs) await new Promise((r) => setTimeout(r, f.slowMs));
    if (req.method === "OPTIONS") return send(204);
    const m = PATH.exec(new URL(req.url, "http://x").pathname);
    if (!m) return send(404, "not found");
    const [, syncId, doc] = m.map(decodeURIComponent);
    const entry = {
      method: req.method,
      syncId,
      doc,
      ifMatch: req.headers["if-match"] ?? null,
      ifNoneMatch: req.headers["if-none-match"] ?? null,
      status: 0,
    };
    state.requests.push(entry);
    const answer = (status, body, headers) => {
      entry.status = status;
      send(status, body, headers);
    };

    const auth = /^Bearer (\S+)$/.exec(req.headers.authorization ?? "");
    if (!auth) return answer(401, "missing bearer token");
    if (!tokens.has(syncId)) tokens.set(syncId, auth[1]);
    if (tokens.get(syncId) !== auth[1]) return answer(403, "wrong token");

    const forced = f.status?.(req.method, doc);
    if (forced) return answer(forced, "forced");
    const key = `${syncId}/${doc}`;
    const have = docs.get(key);

    if (req.method === "GET") {
      if (f.oversize) {
        const { bytes, chunked } = f.oversize;
        const body = Buffer.alloc(bytes, 0x41);
        const headers = { ETag: '"big"', "Content-Type": "text/plain" };
        entry.status = 200;
        res.writeHead(200, chunked ? { ...CORS, ...headers } : { ...CORS, ...headers, "Content-Length": bytes });
        for (let at = 0; at < bytes && !res.destroyed; at += 65536)
          if (!res.write(body.subarray(at, at + 65536)))
            await new Promise((resolve) => {
              const done = () => (res.off("drain", done), res.off("close", done), resolve());
              res.on("drain", done);
              res.on("close", done);
            });
        return res.end();
      }
      if (!have) return answer(404, "no such document");
      return answer(200, have.body, { ETag: have.etag, "Content-Type": "text/plain" });
    }

    if (req.method === "PUT") {
      if (f.dropMidWrite > 0) {
        f.dropMidWrite--;
        entry.status = -1;
        req.once("data", () => req.socket.destroy());
        return;
      }
      const chunks = [];
      for await (const c of req) chunks.push(c);
      if (f.preconditionFailures > 0) {
        f.preconditionFailures--;
        return answer(412, "precondition failed", have ? { ETag: have.etag } : {});
      }
      const ifMatch = entry.ifMatch;
      const ifNoneMatch = entry.ifNoneMatch;
      if (ifMatch === null && ifNoneMatch === null) return answer(428, "a conditional write is required");
      if (ifNoneMatch === "*" && have) return answer(412, "exists");
      if (ifMatch !== null && (!have || have.etag !== ifMatch)) return answer(412, "changed");
      const etag = `"${++tagCounter}"`;
      docs.set(key, { body: Buffer.concat(chunks).toString("utf8"), etag });
      return answer(have ? 200 : 201, "", { ETag: etag });
    }

    if (req.method === "DELETE") {
      if (!have) return answer(404, "no such document");
      docs.delete(key);
      return answer(204);
    }
    return answer(405, "method not allowed");
  });

  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, host, resolve);
  });
  const { port } = server.address();
  state.port = port;
  state.url = `http://${host.includes(":") ? `[${host}]` : host}:${port}`;
  state.close = () =>
    new Promise((resolve) => {
      server.closeAllConnections?.();
      server.close(() => resolve());
    });
  return state;
}
