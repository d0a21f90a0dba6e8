// The scratchpad: local text tools with nothing kept. Switching tools or
// closing clears the input and output. Most tools run as the user types;
// hashes run on demand and show only while input and algorithm are the
// ones they were computed for.
import { useEffect, useMemo, useRef, useState } from "react";
import { FeatureDialog } from "../shell/FeatureDialog";
import { shortcutPrefix } from "../shell/platform";
import { writeClipboardText } from "../terminal/clipboard";
import { runLive, SCRATCH_TOOLS, type ScratchTool } from "./catalog";
import { hashText, newUuid, type ToolResult } from "./tools";
import "../styles/devtools.css";

const COPIED_MS = 2000;

interface HashOutcome {
  input: string;
  algorithm: string;
  result: ToolResult;
}

export function ScratchpadPanel({ onClose }: { onClose(): void }) {
  const [toolId, setToolId] = useState<ScratchTool>("json");
  const info = SCRATCH_TOOLS.find((t) => t.id === toolId)!;
  const [op, setOp] = useState(info.operations[0]?.id ?? "");
  const [option, setOption] = useState(false);
  const [input, setInput] = useState("");
  const [hash, setHash] = useState<HashOutcome | null>(null);
  const [hashing, setHashing] = useState(false);
  const hashSeq = useRef(0);
  const [uuid, setUuid] = useState<ToolResult | null>(null);
  const [copy, setCopy] = useState<"copied" | "failed" | null>(null);

  const pick = (id: ScratchTool) => {
    const next = SCRATCH_TOOLS.find((t) => t.id === id)!;
    setToolId(id);
    setOp(next.operations[0]?.id ?? "");
    setOption(false);
    setInput("");
    setHash(null);
    setHashing(false);
    hashSeq.current++;
    setCopy(null);
    setUuid(id === "uuid" ? newUuid() : null);
  };

  useEffect(() => {
    if (copy !== "copied") return;
    const t = setTimeout(() => setCopy(null), COPIED_MS);
    return () => clearTimeout(t);
  }, [copy]);
  useEffect(() => setCopy(null), [input, op, option]);

  const result: ToolResult | null = useMemo(() => {
    if (toolId === "uuid") return uuid;
    if (toolId === "hash") return hash && hash.input === input && hash.algorithm === op ? hash.result : null;
    return input === "" ? null : runLive(toolId, op, input, option);
  }, [toolId, op, option, input, hash, uuid]);

  const computeHash = async () => {
    const mine = ++hashSeq.current;
    const [text, algorithm] = [input, op];
    setHashing(true);
    const r = await hashText(text, algorithm);
    if (mine !== hashSeq.current) return;
    setHash({ input: text, algorithm, result: r });
    setHashing(false);
  };

  const output = result?.ok ? result.value : "";
  const showOption = info.option && info.option.for.includes(op);

  return (
    <FeatureDialog
      title="Developer Scratchpad"
      description="Local, offline tools. Nothing is saved. Switching tools or closing this panel clears its contents."
      className="scratchpad-panel"
      onClose={onClose}
    >
      <div className="scratchpad-tools" role="toolbar" aria-label="Scratchpad tools">
        {SCRATCH_TOOLS.map((t) => (
          <button key={t.id} type="button" className="btn" aria-pressed={t.id === toolId} onClick={() => pick(t.id)}>
            {t.label}
          </button>
        ))}
      </div>
      <div className="scratchpad-head">
        <strong>{info.label}</strong> <span className="muted">{info.onDemand ? "On demand" : "Live"}</span>
        <p className="muted scratchpad-hint">{info.hint(shortcutPrefix())}</p>
      </div>
      <div className="scratchpad-options">
        {info.operations.length > 0 && (
          <label>
            Operation{" "}
            <select value={op} onChange={(e) => setOp(e.target.value)}>
              {info.operations.map((o) => (
                <option key={o.id} value={o.id}>
                  {o.label}
                </option>
              ))}
            </select>
          </label>
        )}
        {showOption && (
          <label className="label-inline">
            <input type="checkbox" checked={option} onChange={(e) => setOption(e.target.checked)} />
            {info.option!.label}
          </label>
        )}
      </div>
      {toolId !== "uuid" && (
        <label className="scratchpad-field">
          Input
          <textarea
            className="scratchpad-input"
            rows={6}
            placeholder={`Enter ${toolId === "jwt" ? "a JWT" : "text"}…`}
            value={input}
            onChange={(e) => setInput(e.target.value)}
            onKeyDown={(e) => {
              if (toolId === "hash" && e.key === "Enter" && (e.ctrlKey || e.metaKey) && !e.nativeEvent.isComposing) {
                e.preventDefault();
                void computeHash();
              }
            }}
          />
        </label>
      )}
      <div className="scratchpad-actions">
        {toolId === "hash" && (
          <button type="button" className="btn btn-accent" disabled={hashing} onClick={() => void computeHash()}>
            {hashing ? "Hashing…" : "Compute hash"}
          </button>
        )}
        {toolId === "uuid" && (
          <button type="button" className="btn btn-accent" onClick={() => setUuid(newUuid())}>
            {" Regenerate UUID"}
          </button>
        )}
        <button
          type="button"
          className="btn"
          disabled={!output}
          onClick={async () => setCopy((await writeClipboardText(output)) ? "copied" : "failed")}
        >
          {" Copy output"}
        </button>
        {copy === "copied" && <span className="muted">Copied</span>}
      </div>
      {result && !result.ok && (
        <p className="feature-error scratchpad-error" role="alert">
          {result.error}
        </p>
      )}
      {copy === "failed" && (
        <p className="feature-error" role="alert">
          Could not copy. Select the output and copy it manually.
        </p>
      )}
      <label className="scratchpad-field">
        Output
        <textarea
          className="scratchpad-output"
          readOnly
          rows={8}
          aria-busy={hashing}
          placeholder={toolId === "hash" ? "Choose Compute hash to see the result." : "The result appears here."}
          value={output}
        />
      </label>
    </FeatureDialog>
  );
}
