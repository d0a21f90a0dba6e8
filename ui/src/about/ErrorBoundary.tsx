// Replaces the whole interface with the error when drawing any view throws.
// Nothing resets it: the page must be reloaded.
import { Component, type ReactNode } from "react";

const STYLE = {
  position: "fixed",
  inset: 0,
  padding: 24,
  background: "#1a1a1a",
  color: "#eee",
  font: "12px/1.5 ui-monospace, Menlo, monospace",
  whiteSpace: "pre-wrap",
  overflow: "auto",
} as const;

export class ErrorBoundary extends Component<{ children: ReactNode }, { error: unknown }> {
  state = { error: undefined as unknown };
  static getDerivedStateFromError(error: unknown) {
    return { error: error ?? new Error("unknown error") };
  }
  render() {
    const error = this.state.error as { stack?: string; message?: string } | undefined;
    if (error === undefined) return this.props.children;
    const detail = error?.stack || error?.message || String(error);
    return <div style={STYLE}>{`pelko hit an error.\n\nPlease send this to support:\n\n${detail}`}</div>;
  }
}
