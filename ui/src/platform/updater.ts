// The shell's self-update set. Progress of a download comes over an ordered
// channel: the page names it in the call, and the shell sends its messages
// as events of that name, in order, until the call settles.
import { invoke } from "./core";
import { internals } from "./internals";

export interface UpdateRecord {
  rid: number;
  version: string;
  currentVersion: string;
  body?: string | null;
  date?: string | null;
}

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

let nextChannel = 1;

export class Channel<T> {
  readonly id = nextChannel++;
  private readonly off: () => void;
  constructor(onMessage: (message: T) => void) {
    this.off = internals().listen(this.eventName, (e) => onMessage(e.payload as T));
  }
  get eventName(): string {
    return `pelko://channel/${this.id}`;
  }
  // What the call carries in place of the channel.
  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
  close(): void {
    this.off();
  }
}

export function checkUpdate(): Promise<UpdateRecord | null> {
  return invoke<UpdateRecord | null>("plugin:updater|check", {});
}

export async function downloadAndInstall(rid: number, onEvent: (e: DownloadEvent) => void): Promise<void> {
  const channel = new Channel<DownloadEvent>(onEvent);
  try {
    await invoke("plugin:updater|download_and_install", { rid, onEvent: channel.toJSON() });
  } finally {
    channel.close();
  }
}
