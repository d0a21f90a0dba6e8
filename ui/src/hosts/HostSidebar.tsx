// The left column: a local shell, quick connect, the saved hosts in groups
// with their actions and tags, and the ways to add or import hosts.
import { useState, type ReactNode } from "react";
import { shortcutPrefix } from "../shell/platform";
import { filterHosts, showsFilterField } from "./hostFilter";
import { hostName, protocolOf, type SavedHost } from "./model";

export interface HostSidebarProps {
  hosts: readonly SavedHost[];
  tagFilter: string | null;
  quickConnect: ReactNode;
  onTagFilter(tag: string | null): void;
  onConnect(host: SavedHost): void;
  // Absent while this build has no file manager.
  onSftp?(host: SavedHost): void;
  // Absent while this build has no tunnels view.
  onForward?(host: SavedHost): void;
  onEdit(host: SavedHost): void;
  onDuplicate(host: SavedHost): void;
  onDelete(host: SavedHost): void;
  onAdd(): void;
  onImport(): void;
  onNewLocal(): void;
}

const endpoint = (h: SavedHost) => `${h.username}@${h.host}`;

export function HostSidebar(p: HostSidebarProps) {
  const [filter, setFilter] = useState("");
  const groups = filterHosts(p.hosts, filter, p.tagFilter);
  const clearAll = () => {
    setFilter("");
    p.onTagFilter(null);
  };
  return (
    <aside className="host-sidebar" aria-label="Hosts">
      <section className="host-sidebar-section">
        <h3>Terminals</h3>
        <button type="button" className="host-row-main local-shell" onClick={p.onNewLocal}>
          <span>Local shell</span>
          <kbd>{shortcutPrefix()}T</kbd>
        </button>
        {p.quickConnect}
      </section>
      {showsFilterField(p.hosts.length, filter) && (
        <input
          className="host-filter"
          aria-label="Filter hosts"
          placeholder="Filter hosts…"
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
        />
      )}
      {p.tagFilter !== null && (
        <div className="host-tag-banner">
          <span>#{p.tagFilter}</span>
          <button type="button" onClick={() => p.onTagFilter(null)}>
            clear ✕
          </button>
        </div>
      )}
      <div className="host-groups">
        {p.hosts.length === 0 && (
          <div className="host-empty">
            <p>No saved hosts yet</p>
            <p className="muted">Save an SSH connection to reconnect with a single click.</p>
            <button type="button" className="btn" onClick={p.onAdd}>
              + Add your first host
            </button>
          </div>
        )}
        {p.hosts.length > 0 && groups.length === 0 && (
          <div className="host-empty">
            <p>{p.tagFilter !== null ? `No hosts tagged #${p.tagFilter}.` : `No hosts match “${filter}”.`}</p>
            <button type="button" className="btn" onClick={clearAll}>
              {p.tagFilter !== null ? "Clear tag filter" : "Clear filter"}
            </button>
          </div>
        )}
        {groups.map((g) => (
          <section key={g.name} className="host-group">
            <h3>{g.name}</h3>
            {g.hosts.map((h) => (
              <HostRow key={h.id} host={h} {...p} />
            ))}
          </section>
        ))}
      </div>
      <footer className="host-sidebar-footer">
        <button type="button" onClick={p.onAdd}>
          + Add host
        </button>
        <button type="button" onClick={p.onImport}>
          Import from ~/.ssh/config
        </button>
      </footer>
    </aside>
  );
}

function HostRow({ host: h, tagFilter, ...p }: HostSidebarProps & { host: SavedHost }) {
  const ssh = protocolOf(h) === "ssh";
  const tags = Array.isArray(h.tags) ? h.tags : [];
  return (
    <div className="host-row" data-host-id={h.id}>
      <button type="button" className="host-row-main" title={`Connect to ${endpoint(h)}`} onClick={() => p.onConnect(h)}>
        {typeof h.tint === "string" && h.tint && <span className="host-tint" style={{ background: h.tint }} />}
        <span className="host-row-label">{hostName(h)}</span>
        <span className="host-row-endpoint muted">
          {endpoint(h)}
          {h.port !== 22 ? `:${h.port}` : ""}
        </span>
      </button>
      <div className="host-row-actions">
        {p.onSftp && (
          <button type="button" disabled={!ssh} title={ssh ? "SFTP" : "SFTP requires an SSH host"} onClick={() => p.onSftp?.(h)}>
            SFTP
          </button>
        )}
        {p.onForward && (
          <button
            type="button"
            disabled={!ssh}
            title={ssh ? "Tunnels" : "Tunnels require an SSH host"}
            onClick={() => p.onForward?.(h)}
          >
            Tunnels
          </button>
        )}
        <button type="button" title="Duplicate" onClick={() => p.onDuplicate(h)}>
          Duplicate
        </button>
        <button type="button" title="Edit" onClick={() => p.onEdit(h)}>
          Edit
        </button>
        <button type="button" title="Delete" onClick={() => p.onDelete(h)}>
          Delete
        </button>
      </div>
      {tags.length > 0 && (
        <div className="host-row-tags">
          {tags.map((t) => (
            <button
              type="button"
              key={t}
              className={t === tagFilter ? "tag-chip active" : "tag-chip"}
              title={`Filter by tag ${t}`}
              onClick={() => p.onTagFilter(t === tagFilter ? null : t)}
            >
              #{t}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
