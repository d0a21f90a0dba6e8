// A run's log on screen as a column of blocks, each holding whole lines.
// Drawing a flood's log by replacing one text of 200,000 characters laid
// the whole of it out again at every draw, and that took the page's time
// away from the output itself (on a loaded machine most of a run went into
// it). Here a draw adds only the text that came since the last one, to the
// last block or to new ones, and drops from the front what fell out of the
// window: only the changed blocks are laid out again.
export const BLOCK_CHARS = 16 * 1024;

// Where the blocks live (the DOM in the page).
export interface BlockStore<B> {
  add(text: string): B;
  set(block: B, text: string): void;
  remove(block: B): void;
}

interface Shown<B> {
  block: B;
  text: string;
}

export class LogBlocks<B> {
  private blocks: Shown<B>[] = [];
  private first = 0;
  private length = 0;
  // What is shown: which log, and how many of its characters had arrived.
  private id: string | null = null;
  private received = 0;

  constructor(
    private readonly store: BlockStore<B>,
    private readonly blockChars = BLOCK_CHARS,
  ) {}

  // Shows `log`, the last characters of log `id` once `received` of them
  // had arrived. A log that only grew since the last call gets just its new
  // characters; anything else is drawn anew.
  show(id: string, log: string, received: number): void {
    const added = received - this.received;
    if (id !== this.id || added < 0 || added > log.length || this.length + added < log.length) {
      this.clear();
      this.id = id;
      this.received = received;
      this.append(log);
      return;
    }
    this.received = received;
    if (added > 0) this.append(log.slice(log.length - added));
    this.dropFront(this.length - log.length);
  }

  text(): string {
    return this.blocks
      .slice(this.first)
      .map((b) => b.text)
      .join("");
  }

  private clear(): void {
    for (let i = this.first; i < this.blocks.length; i++) this.store.remove(this.blocks[i].block);
    this.blocks = [];
    this.first = 0;
    this.length = 0;
  }

  private append(text: string): void {
    let at = 0;
    const last = this.blocks.length > this.first ? this.blocks[this.blocks.length - 1] : null;
    if (last) {
      // An unfinished line is finished in its own block; a short block
      // takes more whole lines.
      let to = 0;
      if (!last.text.endsWith("\n")) to = lineEnd(text, 0);
      const room = this.blockChars - (last.text.length + to);
      if (room > 0 && to < text.length) to = Math.max(to, this.cut(text, to, room));
      if (to > 0) {
        last.text += text.slice(0, to);
        this.store.set(last.block, last.text);
        at = to;
      }
    }
    while (at < text.length) {
      const to = this.cut(text, at, this.blockChars);
      const piece = text.slice(at, to);
      this.blocks.push({ block: this.store.add(piece), text: piece });
      at = to;
    }
    this.length += text.length;
  }

  // The end of a block that starts at `from` and holds about `size`
  // characters: just after a line feed at most `size` on, else after the
  // first one beyond (a line longer than a block stays whole), else the end.
  private cut(text: string, from: number, size: number): number {
    if (text.length - from <= size) return text.length;
    const feed = text.lastIndexOf("\n", from + size - 1);
    if (feed >= from) return feed + 1;
    return size === this.blockChars ? lineEnd(text, from + size) : from;
  }

  private dropFront(count: number): void {
    while (count > 0 && this.first < this.blocks.length) {
      const head = this.blocks[this.first];
      if (head.text.length <= count) {
        this.store.remove(head.block);
        count -= head.text.length;
        this.length -= head.text.length;
        this.first++;
      } else {
        head.text = head.text.slice(count);
        this.store.set(head.block, head.text);
        this.length -= count;
        count = 0;
      }
    }
    if (this.first > 64 && this.first * 2 > this.blocks.length) {
      this.blocks = this.blocks.slice(this.first);
      this.first = 0;
    }
  }
}

// Just after the first line feed at or after `from`, or the end.
function lineEnd(text: string, from: number): number {
  const feed = text.indexOf("\n", from);
  return feed < 0 ? text.length : feed + 1;
}
