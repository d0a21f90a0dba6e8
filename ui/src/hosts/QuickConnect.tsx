// Quick connect: "[user@]host[:port]" typed into one field opens an SSH pane
// for an unsaved host that authenticates with the agent.
import { useState } from "react";
import { parseQuickConnect, type SavedHost } from "./model";

export interface QuickConnectDeps {
  // The host made ready to connect, or null (nothing opens).
  resolve(host: SavedHost): Promise<SavedHost | null>;
  openSshPane(host: SavedHost): void;
  audit(event: Record<string, unknown>): Promise<void>;
  uuid?(): string;
}

// True when a pane was opened. A parse failure throws its message.
export async function quickConnect(address: string, deps: QuickConnectDeps): Promise<boolean> {
  const target = parseQuickConnect(address);
  const uuid = deps.uuid ?? (() => crypto.randomUUID());
  const host: SavedHost = {
    id: `quick-${uuid()}`,
    label: address.includes("@") ? `${target.username}@${target.host}` : target.host,
    host: target.host,
    port: target.port,
    username: target.username,
    auth: "agent",
  };
  const resolved = await deps.resolve(host);
  if (!resolved) return false;
  deps.openSshPane(resolved);
  deps.audit({ type: "connect", host: host.host, label: "quick-connect" }).catch(() => {});
  return true;
}

export const QUICK_CONNECT_FAILED = "Couldn't connect. Check the address (user@host or user@host:port) and try again.";

export function QuickConnect({ connect }: { connect(address: string): Promise<boolean> }) {
  const [text, setText] = useState("");
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async () => {
    const address = text.trim();
    if (!address || running) return;
    setRunning(true);
    setError(null);
    try {
      if (await connect(address)) setText("");
      else setError(QUICK_CONNECT_FAILED);
    } catch (e) {
      setError(typeof e === "string" ? e : e instanceof Error ? e.message : String(e));
    } finally {
      setRunning(false);
    }
  };
  return (
    <div className="quick-connect">
      <input
        aria-label="Quick connect"
        placeholder="Quick connect — user@host"
        spellCheck={false}
        autoCapitalize="off"
        autoCorrect="off"
        disabled={running}
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          setError(null);
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.nativeEvent.isComposing) void submit();
        }}
      />
      {error && (
        <p className="quick-connect-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}
