// The project's files beside the editor, listed folder by folder as they are
// opened. Only the latest listing of a folder counts.
import { useCallback, useEffect, useRef, useState } from "react";
import { messageOf } from "./documents";
import { sortEntries, TREE_CHILDREN_SHOWN, type ListingEntry } from "./navigation";
import { baseName } from "./textRules";

export interface FileTreeProps {
  root: string;
  list(folder: string): Promise<ListingEntry[]>;
  onOpenFile(path: string): void;
  activePath: string | null;
}

interface FolderState {
  expanded: boolean;
  children?: ListingEntry[];
  loading?: boolean;
  error?: string;
  showAll?: boolean;
}

export function FileTree({ root, list, onOpenFile, activePath }: FileTreeProps) {
  const [folders, setFolders] = useState<Record<string, FolderState>>({ [root]: { expanded: true } });
  const seq = useRef(new Map<string, number>());

  const load = useCallback(
    (path: string) => {
      const n = (seq.current.get(path) ?? 0) + 1;
      seq.current.set(path, n);
      setFolders((f) => ({ ...f, [path]: { ...f[path], expanded: true, loading: true, error: undefined } }));
      list(path).then(
        (entries) => seq.current.get(path) === n &&
          setFolders((f) => ({ ...f, [path]: { ...f[path], loading: false, children: sortEntries(entries) } })),
        (e) => seq.current.get(path) === n &&
          setFolders((f) => ({ ...f, [path]: { ...f[path], loading: false, children: undefined, error: messageOf(e) } })),
      );
    },
    [list],
  );

  useEffect(() => {
    for (const [path, s] of Object.entries(folders)) if (s.expanded && !s.children && !s.loading && !s.error) load(path);
  }, [folders, load]);

  const toggle = (path: string) =>
    setFolders((f) => ({ ...f, [path]: { ...f[path], expanded: !f[path]?.expanded } }));

  const rows = (path: string, depth: number): React.ReactNode => {
    const s = folders[path];
    if (!s?.expanded) return null;
    if (s.error) return <div className="tree-note" style={{ paddingLeft: 14 * depth + 6 }}>{s.error}</div>;
    if (!s.children) return null;
    if (s.children.length === 0) return <div className="tree-note" style={{ paddingLeft: 14 * depth + 6 }}>empty</div>;
    const shown = s.showAll ? s.children : s.children.slice(0, TREE_CHILDREN_SHOWN);
    const hidden = s.children.length - shown.length;
    return (
      <>
        {shown.map((e) => (e.is_dir ? folderRow(e.path, e.name, depth) : (
          <div
            key={e.path}
            role="treeitem"
            tabIndex={0}
            className={`tree-file${e.path === activePath ? " tree-active" : ""}`}
            style={{ paddingLeft: 14 * depth + 6 }}
            onClick={() => onOpenFile(e.path)}
            onKeyDown={(k) => {
              if (k.key === "Enter" || k.key === " ") {
                k.preventDefault();
                onOpenFile(e.path);
              }
            }}
          >
            {e.name}
          </div>
        )))}
        {hidden > 0 && (
          <button type="button" style={{ marginLeft: 14 * depth + 6 }} onClick={() => setFolders((f) => ({ ...f, [path]: { ...f[path], showAll: true } }))}>
            {hidden} more…
          </button>
        )}
      </>
    );
  };

  const folderRow = (path: string, name: string, depth: number) => {
    const s = folders[path];
    const expanded = !!s?.expanded;
    return (
      <div key={path} role="group">
        <div className="tree-folder" style={{ paddingLeft: 14 * depth + 6 }}>
          <button type="button" aria-label={`${expanded ? "Collapse" : "Expand"} ${name}`} onClick={() => toggle(path)}>
            {expanded ? "▾" : "▸"}
          </button>
          <span aria-hidden="true">📁</span>
          <span className="tree-name" onClick={() => toggle(path)}>{name}</span>
          {s?.loading && <span className="tree-hint"> …</span>}
          {expanded && <button type="button" aria-label={`Reload ${name}`} title="Reload" onClick={() => load(path)}>↻</button>}
        </div>
        {rows(path, depth + 1)}
      </div>
    );
  };

  return <div role="tree" className="file-tree">{folderRow(root, baseName(root) || root, 0)}</div>;
}
