// Draws what the registry says is open: it keeps which tools are open (and
// on what), answers `openTool` and `toggleTool` for every registered tool,
// gives the launcher and the rail their actions, and draws the tools' tabs.
import { Fragment, useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import type { PaneHandlers } from "../terminal/Workspace";
import type { TabRecord, TerminalPane } from "../terminal/workspace";
import { onOpenTool, toggleTool, openTool, type OpenMode, type OpenerMode } from "./toolOpeners";
import { TOOL_REGISTRY, type ToolContext, type ToolEntry, type ToolInputs } from "./toolRegistry";
import type { ToolActions } from "./tools";

export type ToolRootOps = Omit<ToolContext, "inputs">;

interface Opened {
  request: unknown;
  seq: number;
}

const REGISTERED = TOOL_REGISTRY.filter((e) => e.view);
const TAB_TOOLS = REGISTERED.filter((e) => e.tab);
const PANE_TOOLS = REGISTERED.filter((e) => e.pane);

const isThenable = (v: unknown): v is Promise<unknown> => !!v && typeof (v as { then?: unknown }).then === "function";

export function useToolHost(inputs: ToolInputs, ops: ToolRootOps) {
  const [open, setOpen] = useState<Record<string, Opened>>({});
  // The kept tools drawn so far: each stays mounted from its first opening on.
  const [kept, setKept] = useState<ReadonlySet<string>>(() => new Set());
  const ctx = useRef<ToolContext>({ ...ops, inputs });
  ctx.current = { ...ops, inputs };

  const close = useCallback(
    (id: string) =>
      setOpen((o) => {
        if (!o[id]) return o;
        const next = { ...o };
        delete next[id];
        return next;
      }),
    [],
  );

  useEffect(() => {
    let seq = 0;
    const keep = (id: string) => setKept((k) => (k.has(id) ? k : new Set(k).add(id)));
    const show = (e: ToolEntry, request: unknown, mode: OpenMode) => {
      const id = e.id;
      if (e.placement === "kept") keep(id);
      const opened = { request, seq: ++seq };
      setOpen((o) => {
        if (mode !== "toggle" || !o[id]) return { ...o, [id]: opened };
        const next = { ...o };
        delete next[id];
        return next;
      });
    };
    const opener = (e: ToolEntry) => (request: unknown, mode: OpenerMode) => {
      const c = ctx.current;
      if (mode === "mount") return void (e.placement === "kept" && keep(e.id));
      if (e.tab) return void e.tab.open(c, request);
      const prepared = e.prepare ? e.prepare(c, request) : (request ?? {});
      if (!isThenable(prepared)) return prepared != null ? show(e, prepared, mode) : undefined;
      void prepared.then((r) => r != null && show(e, r, mode), () => {});
    };
    const offs = REGISTERED.map((e) => onOpenTool(e.id, opener(e)));
    return () => offs.forEach((off) => off());
  }, [close]);

  // A view that holds a resolved host's secrets closes when the vault locks.
  const locked = inputs.sshBlocked;
  useEffect(() => {
    if (locked) for (const e of REGISTERED) if (e.whileLocked === "close") close(e.id);
  }, [close, locked]);

  const actions: ToolActions = {};
  for (const e of REGISTERED) {
    if (!e.listed || e.launchable === false) continue;
    const tab = ops.activeTab();
    actions[e.id] = {
      isActive: e.tab ? !!tab && e.tab.matches(tab) : e.showsActive !== false && !!open[e.id],
      activate: () => {
        if (e.lockedOut && ctx.current.blocked()) return;
        if ((e.launch ?? "toggle") === "toggle") toggleTool(e.id);
        else openTool(e.id);
      },
    };
  }

  const views: ReactNode[] = [];
  for (const e of REGISTERED) {
    const o = open[e.id];
    // A session tool stays mounted from the start, a kept one from its first
    // opening; either's request is null while it is not shown.
    const session = e.placement === "session" || (e.placement === "kept" && kept.has(e.id));
    if (e.tab || (!o && !session) || (e.whileLocked && locked)) continue;
    views.push(<Fragment key={e.id}>{e.view!({ ...inputs, onClose: () => close(e.id) }, o ? o.request : null, o ? o.seq : 0)}</Fragment>);
  }

  // A workspace tab of a tool, or null when no tool owns it.
  const renderTab = (tab: TabRecord): ReactNode => {
    const e = TAB_TOOLS.find((t) => t.tab!.matches(tab));
    return e ? e.view!({ ...inputs, onClose: () => ops.closeTab(tab.id) }, tab, 0) : null;
  };

  // A command pane a tool draws in place of a terminal, or null.
  const renderPane = (pane: TerminalPane, active: boolean, handlers: PaneHandlers): ReactNode => {
    const e = PANE_TOOLS.find((t) => t.pane!.matches(pane));
    return e ? e.pane!.view({ ...inputs, onClose: () => handlers.onClose(pane.paneId) }, pane, active, handlers) : null;
  };

  return { actions, views: <>{views}</>, renderTab, renderPane };
}
