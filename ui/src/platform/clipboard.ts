import { invoke } from "./core";

// The system clipboard's text.
export function writeText(text: string): Promise<void> {
  return invoke("plugin:clipboard-manager|write_text", { text }) as Promise<void>;
}

export function readText(): Promise<string> {
  return invoke<string>("plugin:clipboard-manager|read_text", {});
}
