import { invoke } from "./core";

// The system's temporary folder.
export function tempDir(): Promise<string> {
  return invoke<string>("plugin:path|resolve_directory", { directory: 12 });
}
