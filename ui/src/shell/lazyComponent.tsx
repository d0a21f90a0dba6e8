// A dialog or panel whose code loads the first time it is drawn: the first
// screen's script carries only what the first screen draws, and a tool the
// user never opens costs the page nothing (loading every tool's code once
// the page was idle held about 5 MiB for the whole session). Once its code
// is here it draws in the same turn as any other component; the first
// opening waits, showing nothing, for its module, which the page serves
// from memory. A module that failed to load is asked for again the next
// time it is drawn.
import { lazy, Suspense, useState, type ComponentProps, type ComponentType, type JSX } from "react";

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type AnyComponent = ComponentType<any>;

export type LazyComponent<C extends AnyComponent> = (props: ComponentProps<C>) => JSX.Element;

export function lazyComponent<M, K extends keyof M>(
  load: () => Promise<M>,
  name: K,
): LazyComponent<M[K] extends AnyComponent ? M[K] : never> {
  let loaded: AnyComponent | null = null;
  let pending: Promise<{ default: AnyComponent }> | null = null;
  const module = () =>
    (pending ??= load().then(
      (m) => {
        loaded = m[name] as AnyComponent;
        return { default: loaded };
      },
      (e: unknown) => {
        pending = null;
        Deferred = lazy(module);
        throw e;
      },
    ));
  let Deferred = lazy(module);
  function Component(props: object) {
    // Each drawing keeps the way it first drew: one that began inside the
    // Suspense stays there once the code is here, since swapping it for the
    // loaded component would mount the view anew and lose what it holds
    // (a typed form, its rows).
    const [Loaded] = useState<AnyComponent | null>(() => loaded);
    if (Loaded) return <Loaded {...props} />;
    return (
      <Suspense fallback={null}>
        <Deferred {...props} />
      </Suspense>
    );
  }
  return Component;
}

// A component whose code loads only the first time it is drawn, never
// ahead: for views that bring large modules of their own (the terminal
// widget, the VNC client, the file manager).
export function deferredComponent<M, K extends keyof M>(
  load: () => Promise<M>,
  name: K,
): LazyComponent<M[K] extends AnyComponent ? M[K] : never> {
  const Deferred = lazy(() => load().then((m) => ({ default: m[name] as AnyComponent })));
  return function Component(props: object) {
    return (
      <Suspense fallback={null}>
        <Deferred {...props} />
      </Suspense>
    );
  };
}
