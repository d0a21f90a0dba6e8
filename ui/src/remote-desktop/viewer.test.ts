import { expect, test } from "vitest";
import type { HostRecord } from "../bridge/backend";
import { RemoteDesktopViewer, TEXTS, type ScriptResult, type ViewerPorts, type VncClient } from "./viewer";

const host: HostRecord = { id: "h", host: "example.test", port: 22, username: "me", auth: "agent" };
const screen = {} as HTMLElement;

class FakeClient extends EventTarget implements VncClient {
  scaleViewport = false;
  clipViewport = true;
  background = "";
  focusOnClick = false;
  disconnected = 0;
  disconnect() {
    this.disconnected++;
  }
  focus() {}
  sendCtrlAltDel() {}
  clipboardPasteFrom() {}
  fire(type: string, detail?: unknown) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }
}

function world(start: Partial<ScriptResult> | Error, resolved: HostRecord | null = host) {
  const made: { client: FakeClient; socket: { closeReason: string; closed: number; close(): void }; password: string | null; port: number }[] = [];
  const ends: string[] = [];
  const ports: ViewerPorts = {
    resolveLocationHost: async () => resolved,
    runStart: async () => (start instanceof Error ? Promise.reject(start) : { stdout: "", stderr: "", ...start }),
    runEnd: async () => (ends.push("end"), { stdout: "PELKO_RD_ENDED\n", stderr: "" }),
    openSocket: (_h, _r, port) => {
      const socket = { closeReason: "", closed: 0, close() { this.closed++; } };
      made.push({ client: new FakeClient(), socket, password: null, port });
      return socket;
    },
    createClient: (_screen, _socket, password) => {
      made[made.length - 1].password = password;
      return made[made.length - 1].client;
    },
    writeClipboard: async () => {},
    readClipboard: async () => "",
  };
  const viewer = new RemoteDesktopViewer(ports, () => {});
  return { viewer, made, ends };
}

test.each([
  ["no host", null, false, { stdout: "" }, TEXTS.chooseHost],
  ["locked vault", "h", true, { stdout: "" }, TEXTS.unlock],
  ["missing programs", "h", false, { stdout: "PELKO_RD_MISSING_DEPS\n" }, TEXTS.missing],
  ["time-out", "h", false, { stdout: "PELKO_RD_TIMEOUT\n", stderr: "  Xvfb: cannot open lock\n" },
    "The remote desktop server did not start. Xvfb: cannot open lock"],
  ["no stderr", "h", false, { stdout: ` ${"x".repeat(300)} ` }, `The remote desktop server did not start. ${"x".repeat(240)}`],
  ["run failure", "h", false, new Error("Error: connect refused"), "connect refused"],
] as const)("connect fails: %s", async (_name, hostId, blocked, start, error) => {
  const w = world(start instanceof Error ? start : { ...start });
  await w.viewer.connect(hostId, blocked, screen);
  expect(w.viewer.current).toMatchObject({ status: "error", error, info: "" });
});

test("a host that cannot be resolved asks for authentication", async () => {
  const w = world({ stdout: "" }, null);
  await w.viewer.connect("h", false, screen);
  expect(w.viewer.current.error).toBe(TEXTS.authRequired);
});

test("connected, then the relay ends from the far side: the connection was lost", async () => {
  const w = world({ stdout: "PELKO_RD_READY PELKO_RD_PORT=5901 PELKO_RD_PW=pw12pw12\n" });
  await w.viewer.connect("h", false, screen);
  expect(w.viewer.current).toMatchObject({ status: "connecting", info: TEXTS.connecting });
  const { client, socket, password, port } = w.made[0];
  expect([password, port, client.scaleViewport, client.clipViewport, client.background]).toEqual(["pw12pw12", 5901, true, false, "#0f0f14"]);
  client.fire("connect");
  expect(w.viewer.current).toMatchObject({ status: "connected", info: "" });
  socket.closeReason = "server closed the connection";
  client.fire("disconnect", { clean: true });
  expect(w.viewer.current).toMatchObject({ status: "error", error: `${TEXTS.lost} (server closed the connection)` });
});

test("disconnect keeps the desktop, end session runs the end script; an old client's events are ignored", async () => {
  const w = world({ stdout: "PELKO_RD_READY PELKO_RD_PORT=5900\n" });
  await w.viewer.connect("h", false, screen);
  expect(w.made[0].password).toBeNull();
  w.made[0].client.fire("connect");
  w.viewer.disconnect();
  expect(w.made[0].client.disconnected).toBe(1);
  expect(w.made[0].socket.closed).toBe(1);
  w.made[0].client.fire("disconnect", { clean: false });
  expect(w.viewer.current).toMatchObject({ status: "idle", error: "" });
  expect(w.ends).toEqual([]);
  await w.viewer.endSession();
  expect(w.ends).toEqual(["end"]);
  expect(w.viewer.current).toMatchObject({ status: "idle", info: TEXTS.ended, ending: false });
});

test("end session without a start only resets the panel", async () => {
  const w = world({ stdout: "" });
  await w.viewer.endSession();
  expect(w.ends).toEqual([]);
  expect(w.viewer.current).toMatchObject({ status: "idle", info: "", error: "" });
});

test("a security failure names its reason", async () => {
  const w = world({ stdout: "PELKO_RD_READY\n" });
  await w.viewer.connect("h", false, screen);
  w.made[0].client.fire("securityfailure", { reason: "Authentication failure" });
  expect(w.viewer.current).toMatchObject({ status: "error", error: "VNC security failure: Authentication failure." });
});
