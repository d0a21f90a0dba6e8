// One Git diff result: its size line, then the parsed files with styled
// lines, or the note for a binary or too large result.
import { DISPLAY_CAP_BYTES, DISPLAY_CAP_LINES, parseUnifiedDiff, type GitDiffResult } from "./gitModel";

const n = (v: number) => v.toLocaleString();

export function GitDiffView({ diff }: { diff: GitDiffResult }) {
  const meta = `${diff.capped ? "At least " : ""}${n(diff.byteLength)} output bytes · ${n(diff.lineCount)} observed lines`;
  if (diff.kind !== "text") {
    return (
      <div className="git-diff">
        <p className="muted git-diff-meta">{meta}</p>
        <p>{diff.kind === "binary" ? "Binary or non-UTF-8 diff; content is not displayed." : "Diff display cap reached; content is not decoded."}</p>
        <p className="muted">
          {`${diff.reason}. Display cap: ${DISPLAY_CAP_BYTES / 1024} KiB / ${n(DISPLAY_CAP_LINES)} lines.`}
          {diff.capped ? " Cap reached." : ""}
        </p>
      </div>
    );
  }
  const text = diff.text ?? "";
  const files = parseUnifiedDiff(text);
  return (
    <div className="git-diff">
      <p className="muted git-diff-meta">{meta}</p>
      {text === "" ? (
        <p className="muted">No text changes (check file mode or submodule status).</p>
      ) : files.length === 0 ? (
        <pre className="git-diff-raw">{text}</pre>
      ) : (
        files.map((f, i) => (
          <section key={i} className="git-diff-file">
            <h4>
              {f.header.slice("diff --git ".length)}
              {f.binary ? " · binary" : ""}
            </h4>
            <pre>
              {f.lines.map((l, j) => (
                <div key={j} className={`git-line git-line-${l.kind}`}>
                  {l.text || " "}
                </div>
              ))}
            </pre>
          </section>
        ))
      )}
    </div>
  );
}
