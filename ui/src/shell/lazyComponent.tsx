// A dialog or panel whose code loads the first time it is drawn, or once
// the page is idle after its first screen (`preloadLazyComponents`),
// whichever comes first: the first screen's script carries only what the
// first screen draws. Once its code is here it draws in the same turn as
// any other component; only an opening before that waits, showing nothing,
// for its module. A module that failed to load is asked for again the next
// time it is drawn.
import { lazy, Suspense, useState, type ComponentProps, type ComponentType, type JSX } from "react";

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type AnyComponent = ComponentType<any>;

const preloads: (() => Promise<unknown>)[] = [];

// While the user types, the next module waits this long before it looks again.
const PRELOAD_TYPING_PAUSE_MS = 500;

// Loads the code of every such component made so far, one module at a time,
// each once the one before it is here, and none while `typing` says the user
// is typing: all at once they held the page for a fifth of a second or more
// (their scripts run and their style sheets restyle the whole page), and a
// key typed then was drawn only after it. Failures wait for the component's
// first drawing. Returns a stop for what has not started loading yet.
export function preloadLazyComponents(typing: () => boolean = () => false): () => void {
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const step = () => {
    timer = undefined;
    if (stopped) return;
    if (typing()) {
      timer = setTimeout(step, PRELOAD_TYPING_PAUSE_MS);
      return;
    }
    const preload = preloads.shift();
    if (!preload) return;
    void preload()
      .catch(() => {})
      .then(() => {
        // Its own task: what the module's arrival set off is drawn first.
        if (!stopped) timer = setTimeout(step, 0);
      });
  };
  step();
  return () => {
    stopped = true;
    clearTimeout(timer);
  };
}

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
  preloads.push(module);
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
