// The editor's overlays for the diff against the saved file and the merge
// conflict resolver.
import type { ConflictChoice, ConflictRegion } from "./conflicts";
import { conflictCountText, sidePreview } from "./conflicts";
import type { SavedDiffResult } from "./savedDiff";

export interface DiffViewState {
  tabId: string;
  status: "loading" | "ready" | "error";
  result?: SavedDiffResult;
  refusal?: string;
  error?: string;
}

const SIGNS = { add: "+", del: "−", eq: " " } as const;

export function DiffView({ state, onRefresh, onClose }: { state: DiffViewState; onRefresh(): void; onClose(): void }) {
  const r = state.result;
  return (
    <div className="editor-diff" role="region" aria-label="Diff against saved file">
      <div className="editor-diff-header">
        <strong>Changes since saved on disk</strong>
        {r && !r.bounded && state.status === "ready" && (
          <span aria-label={`${r.additions} added, ${r.deletions} removed`}>
            <span className="diff-add">+{r.additions}</span> <span className="diff-del">−{r.deletions}</span>
          </span>
        )}
        <button type="button" title="Refresh diff" aria-label="Refresh diff" disabled={state.status === "loading"} onClick={onRefresh}>↻</button>
        <button type="button" title="Close diff (hide)" aria-label="Close diff (hide)" onClick={onClose}>×</button>
      </div>
      <div className="editor-diff-body">
        {state.status === "loading" && <p>Reading file from disk…</p>}
        {state.status === "error" && <p role="alert">{state.refusal ?? state.error ?? "Could not compute a diff."}</p>}
        {state.status === "ready" && r && !r.changed && <p>No changes — the buffer matches the file on disk.</p>}
        {state.status === "ready" && r?.finalNewline && <p className="diff-note">Final newline {r.finalNewline}.</p>}
        {state.status === "ready" &&
          r?.hunks.map((h, i) => (
            <table key={i} className="diff-hunk">
              <thead>
                <tr><th colSpan={4}>{h.header}</th></tr>
              </thead>
              <tbody>
                {h.rows.map((row, j) => (
                  <tr key={j} className={`diff-row diff-${row.type}`}>
                    <td className="diff-no">{row.oldNo ?? ""}</td>
                    <td className="diff-no">{row.newNo ?? ""}</td>
                    <td className="diff-sign">{SIGNS[row.type]}</td>
                    <td className="diff-text">{row.text === "" ? "\u00a0" : row.text}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          ))}
      </div>
    </div>
  );
}

export interface ConflictResolverProps {
  regions: ConflictRegion[];
  readOnly: boolean;
  onChoose(index: number, choice: ConflictChoice): void;
  onEdit(line: number): void;
  onResolveAll(choice: ConflictChoice): void;
  onClose(): void;
}

function Preview({ label, side }: { label: string | null; side: string }) {
  return (
    <div className="conflict-side">
      {label !== null && <div className="conflict-label">{label}</div>}
      <pre>{sidePreview(side).join("\n")}</pre>
    </div>
  );
}

export function ConflictResolver({ regions, readOnly, onChoose, onEdit, onResolveAll, onClose }: ConflictResolverProps) {
  return (
    <div className="editor-conflicts" role="region" aria-label="Merge conflict resolver">
      <div className="editor-diff-header">
        <strong>{conflictCountText(regions.length)}</strong>
        {!readOnly && regions.length > 0 && (
          <>
            <button type="button" title="Resolve every remaining conflict as ours" onClick={() => onResolveAll("ours")}>All ours</button>
            <button type="button" title="Resolve every remaining conflict as theirs" onClick={() => onResolveAll("theirs")}>All theirs</button>
          </>
        )}
        <button type="button" title="Hide resolver" aria-label="Hide resolver" onClick={onClose}>×</button>
      </div>
      {readOnly && <p>This file is read-only, so conflicts can't be resolved here — the sides are shown for reference.</p>}
      {regions.map((r) => (
        <section key={`${r.index}:${r.startLine}`} className="conflict-region" aria-label={`Conflict ${r.index + 1}`}>
          <div className="conflict-actions">
            <strong>Conflict {r.index + 1}</strong>
            {!readOnly && (
              <>
                <button type="button" title="Keep the current-branch side" onClick={() => onChoose(r.index, "ours")}>Ours</button>
                <button type="button" title="Keep the incoming side" onClick={() => onChoose(r.index, "theirs")}>Theirs</button>
                <button type="button" title="Keep both sides, ours then theirs" onClick={() => onChoose(r.index, "both")}>Both</button>
                {r.base !== null && <button type="button" title="Keep the common-ancestor side" onClick={() => onChoose(r.index, "base")}>Base</button>}
                <button type="button" title="Jump to this conflict and edit it by hand" onClick={() => onEdit(r.startLine)}>Edit</button>
              </>
            )}
          </div>
          <Preview label={r.oursLabel} side={r.ours} />
          {r.base !== null && <Preview label={null} side={r.base} />}
          <Preview label={r.theirsLabel} side={r.theirs} />
        </section>
      ))}
    </div>
  );
}
