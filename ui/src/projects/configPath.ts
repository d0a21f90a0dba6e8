// Where a dev-container configuration may sit, relative to the project root.
// Kept apart so the project model can check a stored `configPath` without
// loading the dev-container code.
const SUBFOLDER = /^\.devcontainer\/[A-Za-z0-9_][A-Za-z0-9_. -]*\/devcontainer\.json$/;

export function isDevcontainerConfigPath(path: string): boolean {
  return path === ".devcontainer.json" || path === ".devcontainer/devcontainer.json" || SUBFOLDER.test(path);
}
