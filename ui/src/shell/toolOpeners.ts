// Opening a tool from anywhere (palette, launcher, settings, another tool)
// without the caller knowing the component: whatever draws a tool (the
// root's tool host, for every registered tool) listens here while it is
// mounted. A request is what the tool starts on (a host, a folder, a
// snippet); a tool nobody draws opens nothing.
export type OpenMode = "open" | "toggle";
// "mount": a tool kept mounted from its first opening is drawn, hidden.
export type OpenerMode = OpenMode | "mount";
type Opener = (request: unknown, mode: OpenerMode) => void;
const openers = new Map<string, Set<Opener>>();

const call = (id: string, request: unknown, mode: OpenerMode) => {
  for (const open of [...(openers.get(id) ?? [])]) open(request, mode);
};

export function openTool(id: string, request?: unknown): void {
  call(id, request, "open");
}

// Opens the tool, or closes it when it is open.
export function toggleTool(id: string, request?: unknown): void {
  call(id, request, "toggle");
}

// Draws a tool that is kept mounted once drawn without showing it, so that
// what it provides to other views is there; any other tool is left as it is.
export function mountTool(id: string): void {
  call(id, undefined, "mount");
}

export function onOpenTool(id: string, open: Opener): () => void {
  let set = openers.get(id);
  if (!set) openers.set(id, (set = new Set()));
  set.add(open);
  return () => set!.delete(open);
}
