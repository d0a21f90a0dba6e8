import { invoke } from "./core";

// The application's version, as the program was built.
export function getVersion(): Promise<string> {
  return invoke<string>("plugin:app|version", {});
}
