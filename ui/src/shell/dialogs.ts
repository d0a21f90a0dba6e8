// The shell's message dialog, used for notices the user must acknowledge.
import { invoke } from "../platform/core";

export function showMessage(message: string, options: { title: string; kind?: "info" | "warning" | "error" }) {
  return invoke("plugin:dialog|message", { message, title: options.title, kind: options.kind ?? "info" }).catch(() => {});
}
