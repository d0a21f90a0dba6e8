// The remote-desktop tab's behaviour without its DOM: Connect provisions (or
// reuses) the host's desktop with the start script, then joins a VNC client
// to the VNC port over the relay; Disconnect leaves the desktop running; End
// session runs the end script. The parts that reach the outside (scripts,
// relay, VNC client, clipboard) come in as `ViewerPorts`, so tests can put
// real or fake ones in.
import type { HostRecord, Location } from "../bridge/backend";
import { readStartOutput } from "./scripts";

export type ViewerStatus = "idle" | "starting" | "connecting" | "connected" | "error";

export interface ViewerState {
  status: ViewerStatus;
  info: string;
  error: string;
  fit: boolean;
  ending: boolean;
}

export interface ScriptResult {
  stdout: string;
  stderr: string;
}

// What the viewer needs of the VNC client it drives.
export interface VncClient {
  scaleViewport: boolean;
  clipViewport: boolean;
  background: string;
  focusOnClick: boolean;
  disconnect(): void;
  focus(): void;
  sendCtrlAltDel(): void;
  clipboardPasteFrom(text: string): void;
  addEventListener(type: string, listener: (e: Event) => void): void;
}

export interface RelaySocketLike {
  closeReason: string;
  close(): void;
}

export interface ViewerPorts {
  resolveLocationHost(location: Location): Promise<HostRecord | null>;
  runStart(location: Location, host: HostRecord): Promise<ScriptResult>;
  runEnd(location: Location, host: HostRecord): Promise<ScriptResult>;
  openSocket(host: HostRecord, remoteHost: string, port: number): RelaySocketLike;
  createClient(screen: HTMLElement, socket: RelaySocketLike, password: string | null): VncClient;
  writeClipboard(text: string): Promise<void>;
  readClipboard(): Promise<string>;
}

export const TEXTS = {
  chooseHost: "Choose an SSH host.",
  unlock: "Unlock the vault to connect over SSH.",
  starting: "Starting the remote desktop server…",
  authRequired: "Authentication is required to reach this host.",
  missing: "The remote host is missing the desktop server. Install it: sudo apt install -y xvfb x11vnc openbox xterm",
  notStarted: "The remote desktop server did not start. ",
  connecting: "Connecting to the desktop…",
  lost: "The desktop connection was lost.",
  ending: "Ending the remote desktop session…",
  ended: "Remote desktop session ended.",
  notConfirmed: "Disconnected (couldn't confirm remote teardown).",
};

const REMOTE_HOST = "127.0.0.1";
const BACKGROUND = "#0f0f14";
const DETAIL_CHARS = 240;

function failureText(e: unknown): string {
  const text = e instanceof Error ? e.message : String(e);
  return text.replace(/^Error: /, "");
}

export class RemoteDesktopViewer {
  private state: ViewerState = { status: "idle", info: "", error: "", fit: true, ending: false };
  private client: VncClient | null = null;
  private socket: RelaySocketLike | null = null;
  private kept: { location: Location; host: HostRecord } | null = null;
  // Each start and teardown moves it on; events of an older client are ignored.
  private generation = 0;
  private gone = false;

  constructor(
    private readonly ports: ViewerPorts,
    private readonly changed: (state: ViewerState) => void,
  ) {}

  get current(): ViewerState {
    return this.state;
  }

  busy(): boolean {
    const s = this.state.status;
    return s === "starting" || s === "connecting" || this.state.ending;
  }

  async connect(hostId: string | null, sshBlocked: boolean, screen: HTMLElement): Promise<void> {
    this.set({ error: "" });
    this.teardown();
    if (!hostId) return this.set({ status: "error", error: TEXTS.chooseHost });
    if (sshBlocked) return this.set({ status: "error", error: TEXTS.unlock });
    const generation = this.generation;
    const stale = () => this.gone || generation !== this.generation;
    try {
      this.set({ status: "starting", info: TEXTS.starting });
      const location: Location = { kind: "ssh", hostId };
      const host = await this.ports.resolveLocationHost(location);
      if (stale()) return;
      if (!host) throw new Error(TEXTS.authRequired);
      this.kept = { location, host };
      const out = await this.ports.runStart(location, host);
      if (stale()) return;
      const start = readStartOutput(out.stdout);
      if (!start.ready) {
        if (start.missing) throw new Error(TEXTS.missing);
        const detail = out.stderr.trim() || out.stdout.trim();
        throw new Error(TEXTS.notStarted + detail.slice(0, DETAIL_CHARS));
      }
      this.set({ status: "connecting", info: TEXTS.connecting });
      const socket = this.ports.openSocket(host, REMOTE_HOST, start.port);
      this.socket = socket;
      const client = this.ports.createClient(screen, socket, start.password);
      this.client = client;
      client.scaleViewport = this.state.fit;
      client.clipViewport = !this.state.fit;
      client.background = BACKGROUND;
      this.listen(client, socket, generation);
    } catch (e) {
      if (stale()) return;
      this.teardown();
      this.set({ status: "error", info: "", error: failureText(e) });
    }
  }

  private listen(client: VncClient, socket: RelaySocketLike, generation: number): void {
    const mine = () => !this.gone && generation === this.generation;
    client.addEventListener("clipboard", (e) => {
      const text = (e as CustomEvent<{ text?: string }>).detail?.text;
      if (mine() && typeof text === "string") this.ports.writeClipboard(text).catch(() => {});
    });
    client.addEventListener("connect", () => {
      if (!mine()) return;
      this.set({ status: "connected", info: "" });
      client.focusOnClick = true;
      client.focus();
    });
    client.addEventListener("disconnect", (e) => {
      if (!mine()) return;
      const wasConnected = this.state.status === "connected";
      // The client calls an end that the relay reported clean; a relay
      // closed from the far side is a lost connection all the same.
      const clean = (e as CustomEvent<{ clean?: boolean }>).detail?.clean === true && !socket.closeReason;
      this.client = null;
      this.socket?.close();
      this.socket = null;
      this.generation++;
      if (wasConnected && clean) return this.set({ status: "idle", info: "" });
      const reason = socket.closeReason ? ` (${socket.closeReason})` : "";
      this.set({ status: "error", info: "", error: clean ? this.state.error : TEXTS.lost + reason });
    });
    client.addEventListener("securityfailure", (e) => {
      if (!mine()) return;
      const reason = (e as CustomEvent<{ reason?: string }>).detail?.reason;
      this.set({ status: "error", info: "", error: `VNC security failure${reason ? `: ${reason}` : ""}.` });
    });
  }

  disconnect(): void {
    this.teardown();
    this.set({ status: "idle", info: "" });
  }

  async endSession(): Promise<void> {
    this.teardown();
    this.set({ status: "idle", info: "", error: "" });
    const kept = this.kept;
    if (!kept) return;
    this.set({ ending: true, info: TEXTS.ending });
    let ok = false;
    try {
      const out = await this.ports.runEnd(kept.location, kept.host);
      ok = out.stdout.includes("PELKO_RD_ENDED");
    } catch {
      ok = false;
    }
    if (this.gone) return;
    this.set({ ending: false, info: ok ? TEXTS.ended : TEXTS.notConfirmed });
  }

  async paste(): Promise<void> {
    try {
      const text = await this.ports.readClipboard();
      this.client?.clipboardPasteFrom(text);
    } catch {
      // Nothing to paste.
    }
  }

  ctrlAltDel(): void {
    this.client?.sendCtrlAltDel();
  }

  setFit(fit: boolean): void {
    this.set({ fit });
    if (this.client) {
      this.client.scaleViewport = fit;
      this.client.clipViewport = !fit;
    }
  }

  focus(): void {
    this.client?.focus();
  }

  // The tab is closing.
  dispose(): void {
    this.teardown();
    this.gone = true;
  }

  private teardown(): void {
    this.generation++;
    const client = this.client;
    const socket = this.socket;
    this.client = null;
    this.socket = null;
    try {
      client?.disconnect();
    } catch {
      // Already gone.
    }
    socket?.close();
  }

  private set(patch: Partial<ViewerState>): void {
    this.state = { ...this.state, ...patch };
    if (!this.gone) this.changed(this.state);
  }
}
