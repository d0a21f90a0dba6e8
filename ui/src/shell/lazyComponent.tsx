// A view whose code loads the first time it is drawn (or when it is
// preloaded), never ahead otherwise: a dialog, a panel, the workspace. The first
// screen's script carries only what the first screen draws, and a tool the
// user never opens costs the page nothing (loading every tool's code once
// the page was idle held several MiB for the whole session). Once its code
// is here it draws in the same turn as any other component; the first
// opening waits, showing nothing, for its module, which the page serves
// from memory. A module that failed to load is asked for again the next
// time it is drawn.
import { useEffect, useState, type ComponentProps, type ComponentType, type JSX } from "react";

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type AnyComponent = ComponentType<any>;

export type LazyComponent<C extends AnyComponent> = ((props: ComponentProps<C>) => JSX.Element) & {
  // Fetches the code now, without drawing: once it is here, the first
  // drawing shows the component in that same turn. The loading is the
  // drawing's own, so a caller also learns whether the code arrived at all.
  preload(): Promise<unknown>;
};

export function lazyComponent<M, K extends keyof M>(
  load: () => Promise<M>,
  name: K,
): LazyComponent<M[K] extends AnyComponent ? M[K] : never> {
  let loaded: AnyComponent | null = null;
  let pending: Promise<AnyComponent> | null = null;
  const module = () =>
    (pending ??= load().then(
      (m) => (loaded = m[name] as AnyComponent),
      (e: unknown) => {
        pending = null;
        throw e;
      },
    ));
  function Component(props: object) {
    // Drawn as nothing until the code is here, then as the component, in
    // the same place: nothing was mounted before, so nothing is lost. Not
    // through a Suspense boundary, which holds back showing what it waited
    // for by a few hundred milliseconds once it has shown its fallback.
    const [state, setState] = useState<{ view: AnyComponent | null; failed?: unknown }>(() => ({ view: loaded }));
    useEffect(() => {
      if (state.view) return;
      let live = true;
      module().then(
        (view) => live && setState({ view }),
        (failed: unknown) => live && setState({ view: null, failed }),
      );
      return () => {
        live = false;
      };
    }, [state.view]);
    // A failed load is the page's error boundary's to show; the next drawing asks again.
    if (state.failed !== undefined) throw state.failed;
    const Loaded = state.view;
    return Loaded ? <Loaded {...props} /> : <></>;
  }
  return Object.assign(Component, { preload: module });
}
