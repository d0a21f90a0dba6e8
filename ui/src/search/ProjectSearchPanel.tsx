// "Search project": searches the active project's files as the user types,
// groups hits by file and opens a hit in the editor at its line. A newer
// query aborts the older run; regular-expression highlighting runs in a
// worker that is ended after half a second.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import type { HostRecord, Location } from "../bridge/backend";
import type { Project } from "../projects/model";
import { FeatureDialog } from "../shell/FeatureDialog";
import {
  SearchCancelledError,
  byteColumnToChar,
  matchRanges,
  previewPieces,
  searchProject,
  type SearchMatch,
  type SearchOptions,
  type SearchResult,
} from "./projectSearch";
import "../styles/search.css";

const DEBOUNCE_MS = 250;
const WORKER_LIMIT_MS = 500;
const message = (e: unknown) => String(e instanceof Error ? e.message : e).replace(/^Error: /, "");

type Phase = { kind: "idle" } | { kind: "loading" } | { kind: "cancelled" } | { kind: "complete"; result: SearchResult } | { kind: "error"; text: string };

type Ranges = Array<Array<[number, number]>>;

function startHighlightWorker(previews: string[], options: Pick<SearchOptions, "query" | "ignoreCase" | "wholeWord" | "regex">, done: (r: Ranges | null) => void) {
  let worker: Worker;
  try {
    worker = new Worker(new URL("./searchHighlightWorker.ts", import.meta.url), { type: "module", name: "searchHighlightWorker" });
  } catch {
    done(null);
    return () => {};
  }
  let over = false;
  const end = (r: Ranges | null) => {
    if (over) return;
    over = true;
    clearTimeout(timer);
    worker.terminate();
    done(r);
  };
  const timer = setTimeout(() => end(null), WORKER_LIMIT_MS);
  worker.onmessage = (e: MessageEvent<Ranges>) => end(e.data);
  worker.onerror = () => end(null);
  worker.postMessage({ previews, options });
  return () => end(null);
}

function rangesFor(m: SearchMatch, computed: Array<[number, number]> | undefined): Array<[number, number]> {
  if (computed && computed.length > 0) return computed;
  if (m.column !== undefined) {
    const at = byteColumnToChar(m.preview, m.column);
    return [[at, Math.min(m.preview.length, at + 1)]];
  }
  return [[0, m.preview.length]];
}

interface ViewProps {
  project: Project;
  resolveLocationHost(location: Location): Promise<HostRecord | null>;
  sshBlocked: boolean;
  onOpenMatch(match: SearchMatch): void;
}

function ProjectSearchView({ project, resolveLocationHost, sshBlocked, onOpenMatch }: ViewProps) {
  const [query, setQuery] = useState("");
  const [ignoreCase, setIgnoreCase] = useState(true);
  const [wholeWord, setWholeWord] = useState(false);
  const [regex, setRegex] = useState(false);
  const [phase, setPhase] = useState<Phase>({ kind: "idle" });
  const [selected, setSelected] = useState(-1);
  const [workerRanges, setWorkerRanges] = useState<{ result: SearchResult; ranges: Ranges } | null>(null);
  const [again, setAgain] = useState(0);
  const field = useRef<HTMLInputElement>(null);
  const run = useRef<AbortController | null>(null);
  const hitRefs = useRef<Array<HTMLButtonElement | null>>([]);
  const ssh = project.location.kind === "ssh";
  const options = useMemo(() => ({ query, ignoreCase, wholeWord, regex }), [query, ignoreCase, wholeWord, regex]);

  useEffect(() => field.current?.focus(), []);

  useEffect(() => {
    run.current?.abort();
    run.current = null;
    setSelected(-1);
    setWorkerRanges(null);
    if (query === "") {
      setPhase({ kind: "idle" });
      return;
    }
    setPhase({ kind: "loading" });
    const c = new AbortController();
    const timer = setTimeout(async () => {
      run.current = c;
      try {
        let host: HostRecord | null = null;
        if (ssh) {
          if (sshBlocked) throw new Error("Unlock the vault to search this SSH project.");
          host = await resolveLocationHost(project.location).catch(() => null);
          if (!host) throw new SearchCancelledError();
        }
        const result = await searchProject(project, { ...options, signal: c.signal }, host);
        if (!c.signal.aborted) setPhase({ kind: "complete", result });
      } catch (e) {
        if (c.signal.aborted && run.current !== c) return;
        setPhase(e instanceof SearchCancelledError ? { kind: "cancelled" } : { kind: "error", text: message(e) });
      }
    }, DEBOUNCE_MS);
    return () => {
      clearTimeout(timer);
      c.abort();
    };
    // `again` reruns the same query.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [options, again]);

  const result = phase.kind === "complete" ? phase.result : null;
  useEffect(() => {
    if (!result || !regex || result.matches.length === 0) return;
    return startHighlightWorker(
      result.matches.map((m) => m.preview),
      options,
      (ranges) => ranges && setWorkerRanges({ result, ranges }),
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [result]);

  const cancel = () => {
    run.current?.abort();
    setPhase({ kind: "cancelled" });
  };

  const matches = result?.matches ?? [];
  const groups = useMemo(() => {
    const byFile = new Map<string, Array<{ m: SearchMatch; index: number }>>();
    matches.forEach((m, index) => {
      const list = byFile.get(m.path) ?? [];
      list.push({ m, index });
      byFile.set(m.path, list);
    });
    return [...byFile.entries()];
  }, [matches]);
  const ranges = (m: SearchMatch, i: number) =>
    rangesFor(m, regex ? (workerRanges?.result === result ? workerRanges.ranges[i] : undefined) : matchRanges(m.preview, options));

  const move = (to: number) => {
    if (matches.length === 0) return;
    const i = Math.max(0, Math.min(matches.length - 1, to));
    setSelected(i);
    hitRefs.current[i]?.focus();
    hitRefs.current[i]?.scrollIntoView({ block: "nearest" });
  };
  const onFieldKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.nativeEvent.isComposing) return;
    if (e.key === "ArrowDown") {
      e.preventDefault();
      move(0);
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      move(matches.length - 1);
    } else if (e.key === "Enter" && selected >= 0 && matches[selected]) {
      e.preventDefault();
      onOpenMatch(matches[selected]);
    }
  };
  const onResultsKey = (e: KeyboardEvent) => {
    if (e.nativeEvent.isComposing) return;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      move(selected + (e.key === "ArrowDown" ? 1 : -1));
    }
  };

  const fileCount = groups.length;
  return (
    <div className="project-search">
      <input
        ref={field}
        className="input"
        aria-label="Search for"
        placeholder="Search project files…"
        value={query}
        onChange={(e) => setQuery(e.target.value)}
        onKeyDown={onFieldKey}
      />
      <div className="project-search-options">
        <label>
          <input type="checkbox" checked={ignoreCase} onChange={(e) => setIgnoreCase(e.target.checked)} /> Ignore case
        </label>
        <label>
          <input type="checkbox" checked={wholeWord} onChange={(e) => setWholeWord(e.target.checked)} /> Whole word
        </label>
        <label>
          <input type="checkbox" checked={regex} onChange={(e) => setRegex(e.target.checked)} /> Regular expression
        </label>
      </div>
      <p className="muted">{`${regex ? "Regex search" : "Literal text search"} · ↑/↓ moves through results · Enter opens a match.`}</p>
      {ssh && <p className="muted">SSH cancellation closes the channel; it may not stop the remote search process.</p>}
      <div role="status" className="project-search-status">
        {phase.kind === "idle" && "Enter a query to search this project."}
        {phase.kind === "loading" && (
          <>
            {"Searching… "}
            <button type="button" className="btn" onClick={cancel}>
              Cancel
            </button>
          </>
        )}
        {phase.kind === "cancelled" && (
          <>
            {"Search cancelled. "}
            <button type="button" className="btn" onClick={() => setAgain((n) => n + 1)}>
              Search again
            </button>
          </>
        )}
        {phase.kind === "complete" &&
          (matches.length > 0 ? (
            `${matches.length.toLocaleString()} matching lines in ${fileCount.toLocaleString()} files`
          ) : (
            <>
              {"No matches. "}
              <button type="button" className="btn" onClick={() => field.current?.focus()}>
                Edit query
              </button>
            </>
          ))}
      </div>
      {phase.kind === "error" && (
        <p role="alert" className="feature-error">
          {phase.text}{" "}
          <button type="button" className="btn" onClick={() => setAgain((n) => n + 1)}>
            Retry
          </button>
        </p>
      )}
      {result?.truncated && (
        <p className="muted project-search-notice">
          {`Results truncated. Showing up to ${(2000).toLocaleString()} matching lines and 100 per file; large output or lines may also reach the display cap. Narrow your query.`}
        </p>
      )}
      {result?.engine === "grep" && (
        <p className="muted project-search-notice">
          ripgrep is unavailable; using grep. Hidden and ignored files are included, except .git. Regex uses extended POSIX syntax; columns are unavailable.
        </p>
      )}
      {/* eslint-disable-next-line jsx-a11y/no-static-element-interactions */}
      <div className="project-search-results" onKeyDown={onResultsKey}>
        {groups.map(([path, hits]) => (
          <section key={path} className="project-search-file">
            <h4>{`${path} (${hits.length})`}</h4>
            {hits.map(({ m, index }) => (
              <button
                key={index}
                ref={(el) => {
                  hitRefs.current[index] = el;
                }}
                type="button"
                className={`project-search-hit${index === selected ? " is-selected" : ""}`}
                aria-label={`${m.path}, line ${m.line}: ${m.preview}`}
                onFocus={() => setSelected(index)}
                onClick={() => onOpenMatch(m)}
              >
                <span className="project-search-line">{m.line}</span>
                <span className="project-search-preview">
                  {previewPieces(m.preview, ranges(m, index)).map((p, i) => (p.hit ? <mark key={i}>{p.text}</mark> : <span key={i}>{p.text}</span>))}
                </span>
              </button>
            ))}
          </section>
        ))}
      </div>
    </div>
  );
}

export interface ProjectSearchPanelProps extends Omit<ViewProps, "project" | "onOpenMatch"> {
  project: Project | null;
  onOpenMatch(match: SearchMatch): void;
  onClose(): void;
}

export function ProjectSearchPanel({ project, onClose, ...rest }: ProjectSearchPanelProps) {
  if (!project) return null;
  const key = JSON.stringify([project.id, project.root, project.location, project.trust, rest.sshBlocked]);
  return (
    <FeatureDialog title="Search project" description={`${project.name} — ${project.root}`} className="project-search-dialog" onClose={onClose}>
      <ProjectSearchView key={key} project={project} {...rest} />
    </FeatureDialog>
  );
}
