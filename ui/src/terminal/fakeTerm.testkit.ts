const dec = new TextDecoder();

// A terminal widget that parses only when told to, so tests see what is
// queued ahead of its parser.
export class FakeTerm {
  written: string[] = [];
  queue: (() => void)[] = [];
  write(data: string | Uint8Array, cb?: () => void) {
    this.written.push(typeof data === "string" ? data : dec.decode(data));
    this.queue.push(() => cb?.());
  }
  parseOne() {
    this.queue.shift()?.();
  }
  parseAll() {
    while (this.queue.length) this.queue.shift()!();
  }
  get text() {
    return this.written.join("");
  }
}
