// The scratchpad's tools in menu order, with their operations, options and
// hints, and the live run of each (hashes and UUIDs run on demand).
import { base64Tool, jsonTool, jwtDecode, runTool, textTool, timestampTool, urlTool, type ToolResult } from "./tools";

export type ScratchTool = "json" | "base64" | "url" | "jwt" | "hash" | "uuid" | "timestamp" | "text";

export interface ScratchToolInfo {
  id: ScratchTool;
  label: string;
  operations: readonly { id: string; label: string }[];
  // The option checkbox's label and the operations it applies to.
  option?: { label: string; for: readonly string[] };
  hint(modifier: string): string;
  onDemand: boolean;
}

const ops = (...pairs: [string, string][]) => pairs.map(([id, label]) => ({ id, label }));

export const SCRATCH_TOOLS: readonly ScratchToolInfo[] = [
  {
    id: "json",
    label: "JSON",
    operations: ops(["pretty", "Pretty-print"], ["minify", "Minify"], ["validate", "Validate"]),
    option: { label: "Sort keys recursively", for: ["pretty", "minify"] },
    hint: () => "Format, minify, or validate JSON. Error positions are zero-based.",
    onDemand: false,
  },
  {
    id: "base64",
    label: "Base64",
    operations: ops(["encode", "Encode"], ["decode", "Decode"]),
    option: { label: "URL-safe encoding", for: ["encode"] },
    hint: () => "Encode UTF-8 text or decode standard / URL-safe Base64. Whitespace and invalid UTF-8 are rejected.",
    onDemand: false,
  },
  {
    id: "url",
    label: "URL",
    operations: ops(["encode", "Encode"], ["decode", "Decode"]),
    option: { label: "Form encoding (+ for spaces)", for: ["encode", "decode"] },
    hint: () => "Encode or decode a URL component or form field value.",
    onDemand: false,
  },
  {
    id: "jwt",
    label: "JWT decode",
    operations: [],
    hint: () => "Decoded, NOT verified. Signature is NOT validated. Do not trust these claims.",
    onDemand: false,
  },
  {
    id: "hash",
    label: "Hash",
    operations: ops(["SHA-256", "SHA-256"], ["SHA-512", "SHA-512"], ["SHA-1", "SHA-1"]),
    hint: (mod) => `Hash UTF-8 text locally using Web Crypto. Press ${mod}Enter to compute. Run again after editing the input.`,
    onDemand: true,
  },
  {
    id: "uuid",
    label: "UUID",
    operations: [],
    hint: () => "Generate a random UUID v4 locally using crypto.randomUUID().",
    onDemand: true,
  },
  {
    id: "timestamp",
    label: "Timestamp",
    operations: ops(["seconds", "From epoch seconds"], ["milliseconds", "From epoch milliseconds"], ["iso", "From ISO-8601"], ["local", "From local time"]),
    hint: () => "Convert epoch seconds / milliseconds, ISO with a timezone, or local time. Dates have millisecond precision.",
    onDemand: false,
  },
  {
    id: "text",
    label: "Text",
    operations: ops(
      ["upper", "UPPERCASE"],
      ["lower", "lowercase"],
      ["title", "Title Case"],
      ["sort", "Sort lines"],
      ["dedupe", "Deduplicate lines"],
      ["reverse", "Reverse lines"],
      ["count", "Count"],
    ),
    hint: () =>
      "Case and line transforms. Counts use Unicode code points, whitespace-separated words, and UTF-8 bytes; a trailing newline counts an empty line.",
    onDemand: false,
  },
];

// The output of a live tool; null for the on-demand ones.
export function runLive(tool: ScratchTool, op: string, input: string, option: boolean): ToolResult | null {
  switch (tool) {
    case "json":
      return runTool(input, (t) => jsonTool(t, op, option && op !== "validate"));
    case "base64":
      return runTool(input, (t) => base64Tool(t, op, option && op === "encode"));
    case "url":
      return runTool(input, (t) => urlTool(t, op, option));
    case "jwt":
      return runTool(input, jwtDecode);
    case "timestamp":
      return runTool(input, (t) => timestampTool(t, op));
    case "text":
      return runTool(input, (t) => textTool(t, op));
    default:
      return null;
  }
}
