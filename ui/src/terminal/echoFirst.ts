// A key's echo goes ahead of other panes' output. While one pane floods,
// the page's thread is busy parsing it; a key typed into another pane then
// waits for that work before its echo is parsed and drawn. So once the user
// types into a widget, every other widget's writer hands its widget nothing
// more until the typed widget has parsed output and drawn the frame after it,
// or ECHO_WAIT_MS have passed (a program that does not echo: the others
// then go on for as long again before a key can hold them, so keys held
// down in such a program never stop the other panes). What waits
// stays unacknowledged, so the core stops reading those sessions meanwhile:
// nothing is dropped and no queue grows past the core's flow window.
export const ECHO_WAIT_MS = 100;

export interface EchoClock {
  now(): number;
  // Runs `fn` after the next frame has been drawn.
  afterFrame(fn: () => void): void;
  timer(fn: () => void, ms: number): void;
}

const pageClock: EchoClock = {
  now: () => performance.now(),
  afterFrame: (fn) =>
    typeof requestAnimationFrame === "function" ? requestAnimationFrame(() => setTimeout(fn, 0)) : setTimeout(fn, 16),
  timer: (fn, ms) => setTimeout(fn, ms),
};

export class EchoFirst {
  // The widget whose echo is awaited, and until when.
  private awaited: object | null = null;
  private until = 0;
  // Keys typed so far, and the count when the awaited widget last parsed.
  private keys = 0;
  private parsedAt = -1;
  private releasing = false;
  // After an echo that did not come, keys hold nothing until then.
  private quietUntil = -Infinity;
  private readonly parked = new Set<() => void>();

  constructor(private readonly clock: EchoClock = pageClock) {}

  // The user typed into `widget`.
  typed(widget: object): void {
    const now = this.clock.now();
    if (now < this.quietUntil) return;
    this.keys++;
    // Later keys do not lengthen a wait: it ends ECHO_WAIT_MS after the
    // key that began it, or with an echo.
    if (this.awaited === widget) return;
    this.awaited = widget;
    this.until = now + ECHO_WAIT_MS;
    this.clock.timer(() => this.expire(), ECHO_WAIT_MS);
  }

  // Whether `widget` must wait now; if so, `resume` runs once it may go on.
  holds(widget: object, resume: () => void): boolean {
    if (this.awaited === null || this.awaited === widget) return false;
    if (this.expire()) return false;
    this.parked.add(resume);
    return true;
  }

  // `widget` has parsed output: when it is the typed one, the others go on
  // once the frame that draws it is done, unless another key came meanwhile
  // whose echo is not parsed yet.
  parsed(widget: object): void {
    if (widget !== this.awaited) return;
    this.parsedAt = this.keys;
    if (this.releasing) return;
    this.releasing = true;
    this.clock.afterFrame(() => {
      this.releasing = false;
      if (this.awaited === widget && this.parsedAt === this.keys) this.release();
    });
  }

  // Whether any widget's echo is awaited (for tests).
  get awaiting(): boolean {
    return this.awaited !== null;
  }

  // Ends a wait whose time is up; true when it did.
  private expire(): boolean {
    const now = this.clock.now();
    if (this.awaited === null || now < this.until) return false;
    this.quietUntil = now + ECHO_WAIT_MS;
    this.release();
    return true;
  }

  private release(): void {
    this.awaited = null;
    const parked = [...this.parked];
    this.parked.clear();
    for (const resume of parked) resume();
  }
}

// The page's one: every pane's writer and every pane's input use it.
export const echoFirst = new EchoFirst();
