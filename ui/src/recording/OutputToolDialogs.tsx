// The dialogs of the output tools, mounted once by the root: output
// triggers and session recordings, opened through `openTool`.
import { lazy, Suspense, useEffect, useState } from "react";
import type { Settings } from "../settings/defaults";
import { lazyComponent } from "../shell/lazyComponent";
import { onOpenTool } from "../shell/toolOpeners";

const TriggersDialog = lazyComponent(() => import("../triggers/TriggersDialog"), "TriggersDialog");

// The player brings the terminal widget's code: it loads when first opened.
const ReplayPanel = lazy(() => import("./ReplayPanel").then((m) => ({ default: m.ReplayPanel })));

export function OutputToolDialogs({ settings }: { settings: Settings }) {
  const [open, setOpen] = useState<"triggers" | "replay" | null>(null);
  useEffect(() => {
    const offs = [onOpenTool("triggers", () => setOpen("triggers")), onOpenTool("replay", () => setOpen("replay"))];
    return () => offs.forEach((off) => off());
  }, []);
  if (open === "triggers") return <TriggersDialog onClose={() => setOpen(null)} />;
  if (open === "replay")
    return (
      <Suspense fallback={null}>
        <ReplayPanel settings={settings} onClose={() => setOpen(null)} />
      </Suspense>
    );
  return null;
}
