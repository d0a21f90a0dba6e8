// Opening a tool's dialog from anywhere (palette, launcher, settings) without
// the caller knowing the component: the component that draws a tool
// registers its opener here while it is mounted.
type Opener = () => void;
const openers = new Map<string, Set<Opener>>();

export function openTool(id: string): void {
  for (const open of [...(openers.get(id) ?? [])]) open();
}

export function onOpenTool(id: string, open: Opener): () => void {
  let set = openers.get(id);
  if (!set) openers.set(id, (set = new Set()));
  set.add(open);
  return () => set!.delete(open);
}
