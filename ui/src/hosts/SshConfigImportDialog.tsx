// The preview of hosts found in ~/.ssh/config: the user picks which to add,
// into which group and with which tags. Existing hosts are never changed.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { backend, normalizeTags } from "../bridge/backend";
import { Modal } from "../shell/Modal";
import { markDuplicateEndpoints, parseSshConfig, type ImportedHost, type SshConfigImportResult } from "./sshConfigImport";
import type { SavedHost } from "./model";

export interface SshConfigImportDialogProps {
  hosts: readonly SavedHost[];
  onApply(chosen: ImportedHost[], group: string, tags: string[]): Promise<void>;
  onClose(): void;
}

const message = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e)).replace(/^Error: /, "");

export function SshConfigImportDialog({ hosts, onApply, onClose }: SshConfigImportDialogProps) {
  const [reading, setReading] = useState(true);
  const [readError, setReadError] = useState<string | null>(null);
  const [result, setResult] = useState<SshConfigImportResult | null>(null);
  const [unticked, setUnticked] = useState<Set<number>>(new Set());
  const [group, setGroup] = useState("Imported");
  const [tagText, setTagText] = useState("");
  const [importing, setImporting] = useState(false);
  const [importError, setImportError] = useState<string | null>(null);
  const generation = useRef(0);

  const readConfig = useCallback(async () => {
    const mine = ++generation.current;
    setReading(true);
    setReadError(null);
    setResult(null);
    setUnticked(new Set());
    setImportError(null);
    try {
      const raw = await backend.readSshConfig();
      if (mine !== generation.current) return;
      setResult(parseSshConfig(raw as Parameters<typeof parseSshConfig>[0]));
    } catch (e) {
      if (mine === generation.current) setReadError(message(e));
    } finally {
      if (mine === generation.current) setReading(false);
    }
  }, []);

  useEffect(() => {
    void readConfig();
    return () => {
      generation.current++;
    };
  }, [readConfig]);

  const found = result?.hosts ?? [];
  const duplicate = useMemo(() => markDuplicateEndpoints(found, hosts), [found, hosts]);
  const chosen = found.filter((_, i) => !duplicate[i] && !unticked.has(i));
  const duplicates = duplicate.filter(Boolean).length;
  const groups = useMemo(
    () => [...new Set(hosts.map((h) => (typeof h.group === "string" ? h.group.trim() : "")).filter(Boolean))].sort(),
    [hosts],
  );
  const cancel = () => {
    if (!importing) onClose();
  };

  const apply = async () => {
    setImporting(true);
    setImportError(null);
    try {
      await onApply(chosen, group, normalizeTags(tagText));
      onClose();
    } catch (e) {
      setImportError(message(e));
    } finally {
      setImporting(false);
    }
  };

  return (
    <Modal label="Import from ~/.ssh/config" className="ssh-import" onEscape={cancel} onBackdrop={cancel}>
      <h2>Import from ~/.ssh/config</h2>
      <p className="muted">
        Read local SSH configuration and preview the hosts to add. Private key paths stay as references. Existing hosts are
        never overwritten.
      </p>
      {reading && <p>Reading ~/.ssh/config…</p>}
      {readError && (
        <p className="field-error" role="alert">
          {readError}
        </p>
      )}
      {result && result.warnings.length > 0 && (
        <details className="ssh-import-notes">
          <summary>Configuration notes ({result.warnings.length})</summary>
          <ul>
            {result.warnings.map((w) => (
              <li key={w}>{w}</li>
            ))}
          </ul>
        </details>
      )}
      {result && found.length === 0 && <p>No named hosts found. Add a Host entry to ~/.ssh/config, then read it again.</p>}
      {found.length > 0 && (
        <>
          <div className="ssh-import-fields">
            <label className="prompt-field">
              Import into group
              <input list="ssh-import-groups" value={group} onChange={(e) => setGroup(e.target.value)} />
              <datalist id="ssh-import-groups">
                {groups.map((g) => (
                  <option key={g} value={g} />
                ))}
              </datalist>
            </label>
            <label className="prompt-field">
              Tags (optional)
              <input value={tagText} onChange={(e) => setTagText(e.target.value)} />
            </label>
          </div>
          <p className="ssh-import-status">
            {chosen.length} selected · {duplicates} already exist or repeat an endpoint
          </p>
          <ul className="ssh-import-rows">
            {found.map((h, i) => (
              <ImportRow
                key={`${i}:${h.label}`}
                host={h}
                duplicate={duplicate[i]}
                ticked={!duplicate[i] && !unticked.has(i)}
                onToggle={(on) =>
                  setUnticked((prev) => {
                    const next = new Set(prev);
                    if (on) next.delete(i);
                    else next.add(i);
                    return next;
                  })
                }
              />
            ))}
          </ul>
        </>
      )}
      {importError && (
        <p className="field-error" role="alert">
          {importError}
        </p>
      )}
      <div className="modal-actions">
        <button type="button" onClick={cancel}>
          Cancel
        </button>
        {(readError || (result && found.length === 0)) && (
          <button type="button" onClick={() => void readConfig()}>
            Read again
          </button>
        )}
        <button
          type="button"
          className="btn-accent"
          disabled={reading || importing || chosen.length === 0}
          onClick={() => void apply()}
        >
          {importing ? "Importing…" : `Import ${chosen.length} selected`}
        </button>
      </div>
    </Modal>
  );
}

function ImportRow({
  host,
  duplicate,
  ticked,
  onToggle,
}: {
  host: ImportedHost;
  duplicate: boolean;
  ticked: boolean;
  onToggle(on: boolean): void;
}) {
  const notes = host.sshConfig?.warnings ?? [];
  const proxyCommand = host.sshConfig?.proxyCommand;
  const count = notes.length + (proxyCommand ? 1 : 0);
  return (
    <li className={duplicate ? "ssh-import-row duplicate" : "ssh-import-row"}>
      <label className="label-inline">
        <input type="checkbox" checked={ticked} disabled={duplicate} onChange={(e) => onToggle(e.target.checked)} />
        <strong>{host.label}</strong>
        {duplicate && " · Already exists / duplicate"}
      </label>
      <div className="muted">
        {host.username ? `${host.username}@` : ""}
        {host.host}:{host.port}
        {host.sshConfig?.proxyJump ? ` · via ${host.sshConfig.proxyJump}` : ""}
      </div>
      {host.key_path && <div className="muted">Key: {host.key_path}</div>}
      {count > 0 && (
        <details>
          <summary>
            Review settings for {host.label} ({count})
          </summary>
          <ul>
            {proxyCommand && <li>ProxyCommand: {proxyCommand}</li>}
            {notes.map((n) => (
              <li key={n}>{n}</li>
            ))}
          </ul>
        </details>
      )}
    </li>
  );
}
