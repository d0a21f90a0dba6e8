// A stand-in Kubernetes API server on loopback for the real `kubectl`: no
// cluster runs here, so it answers the API's documented paths with recorded
// JSON (discovery, namespaces, pods, a pod's log with `follow`), and
// kubectl's own output and failures stay real.
//
//   const api = await startKubeApi({ namespaces, pods, logs })
//   api.url                   http://127.0.0.1:PORT
//   api.kubeconfig(home, { contexts, current })  writes home/.kube/config naming it
//   api.requests              [{method, path, start, end}] of every request so far
//   api.delayPods(ms)         answer later pod listings after `ms`
//   api.forbidNamespaces(on)  answer namespace listings 403
//   api.stop()
import { createServer } from "node:http";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";

const RESOURCES = {
  kind: "APIResourceList",
  groupVersion: "v1",
  resources: [
    { name: "namespaces", singularName: "namespace", namespaced: false, kind: "Namespace", verbs: ["get", "list"], shortNames: ["ns"] },
    { name: "pods", singularName: "pod", namespaced: true, kind: "Pod", verbs: ["get", "list"], shortNames: ["po"] },
    { name: "pods/log", singularName: "", namespaced: true, kind: "Pod", verbs: ["get"] },
    { name: "pods/exec", singularName: "", namespaced: true, kind: "PodExecOptions", verbs: ["create", "get"] },
  ],
};

const list = (kind, items) => ({ kind, apiVersion: "v1", metadata: { resourceVersion: "1" }, items });

export async function startKubeApi({ namespaces = ["default"], pods = {}, logs = {} } = {}) {
  const requests = [];
  let podDelay = 0;
  let forbidden = false;
  const open = new Set();
  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    const record = { method: req.method, path: url.pathname, query: url.search, start: Date.now(), end: null };
    requests.push(record);
    const send = (status, body) => {
      res.writeHead(status, { "content-type": "application/json" });
      res.end(JSON.stringify(body));
      record.end = Date.now();
    };
    const p = url.pathname;
    if (p === "/api") return send(200, { kind: "APIVersions", versions: ["v1"], serverAddressByClientCIDRs: [{ clientCIDR: "0.0.0.0/0", serverAddress: `127.0.0.1:${server.address().port}` }] });
    if (p === "/apis") return send(200, { kind: "APIGroupList", apiVersion: "v1", groups: [] });
    if (p === "/api/v1") return send(200, RESOURCES);
    if (p === "/version") return send(200, { major: "1", minor: "32", gitVersion: "v1.32.0" });
    if (p === "/api/v1/namespaces") {
      if (forbidden) {
        return send(403, { kind: "Status", apiVersion: "v1", status: "Failure", reason: "Forbidden", code: 403,
          message: 'namespaces is forbidden: User "dev" cannot list resource "namespaces" in API group "" at the cluster scope' });
      }
      return send(200, list("NamespaceList", namespaces.map((name) => ({ metadata: { name, uid: `ns-${name}` } }))));
    }
    let m = /^\/api\/v1\/namespaces\/([^/]+)\/pods$/.exec(p);
    if (m) {
      const items = pods[m[1]] ?? [];
      const answer = () => send(200, list("PodList", items));
      return podDelay ? void setTimeout(answer, podDelay) : answer();
    }
    m = /^\/api\/v1\/namespaces\/([^/]+)\/pods\/([^/]+)(\/log)?$/.exec(p);
    if (m) {
      const pod = (pods[m[1]] ?? []).find((x) => x.metadata.name === m[2]);
      if (!pod) return send(404, { kind: "Status", apiVersion: "v1", status: "Failure", reason: "NotFound", code: 404, message: `pods "${m[2]}" not found` });
      if (!m[3]) return send(200, { kind: "Pod", apiVersion: "v1", ...pod });
      const container = url.searchParams.get("container") ?? pod.spec.containers[0].name;
      const lines = logs[`${m[1]}/${m[2]}/${container}`] ?? [];
      res.writeHead(200, { "content-type": "text/plain" });
      res.write(lines.map((l) => `${l}\n`).join(""));
      if (url.searchParams.get("follow") !== "true") return void res.end();
      // Followed: stays open, one line a second, until the client leaves.
      let n = 0;
      const timer = setInterval(() => res.write(`${container} tick ${++n}\n`), 1000);
      open.add(res);
      res.on("close", () => {
        clearInterval(timer);
        open.delete(res);
        record.end = Date.now();
      });
      return;
    }
    send(404, { kind: "Status", apiVersion: "v1", status: "Failure", reason: "NotFound", code: 404, message: "the server could not find the requested resource" });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    url,
    requests,
    delayPods: (ms) => void (podDelay = ms),
    forbidNamespaces: (on) => void (forbidden = on),
    kubeconfig(home, { contexts, current, server: serverUrl = url, namespace }) {
      const dir = path.join(home, ".kube");
      mkdirSync(dir, { recursive: true });
      const yaml = [
        "apiVersion: v1",
        "kind: Config",
        "clusters:",
        "- name: stand-in",
        "  cluster:",
        `    server: ${serverUrl}`,
        "users:",
        "- name: dev",
        "  user:",
        "    token: not-a-secret",
        "contexts:",
        ...contexts.flatMap((c) => [`- name: "${c}"`, "  context:", "    cluster: stand-in", "    user: dev", ...(namespace ? [`    namespace: ${namespace}`] : [])]),
        `current-context: "${current}"`,
        "",
      ].join("\n");
      writeFileSync(path.join(dir, "config"), yaml, { mode: 0o600 });
    },
    async stop() {
      for (const res of open) res.destroy();
      await new Promise((r) => server.close(r));
    },
  };
}

// A pod record as the API gives it.
export function podRecord(name, { namespace = "default", phase = "Running", containers = ["app"], ready = true, created = new Date(Date.now() - 3_600_000).toISOString() } = {}) {
  return {
    metadata: { name, namespace, uid: `uid-${namespace}-${name}`, creationTimestamp: created },
    spec: { nodeName: "node-1", containers: containers.map((c) => ({ name: c, image: `img/${c}:1` })) },
    status: {
      phase,
      podIP: "10.0.0.7",
      containerStatuses: containers.map((c) => ({ name: c, ready, restartCount: 0, state: phase === "Running" ? { running: {} } : { waiting: { reason: "ContainerCreating" } } })),
    },
  };
}
