// Cuts a pane's output into the plain lines triggers are matched against:
// a UTF-8 stream with escape sequences removed and backspaces applied. Lines
// longer than the matcher's limit are dropped whole, never matched in part.
import { MAX_LINE_CHARS } from "./triggers";

const ESC = 0x1b, BEL = 0x07, CAN = 0x18, SUB = 0x1a, BS = 0x08, TAB = 0x09, CR = 0x0d, LF = 0x0a;

// Where the sequence removal stands between two characters.
const enum Seq {
  Text,
  Esc, // after ESC
  Csi, // ESC [ … up to a final U+0040..U+007E
  Str, // OSC, DCS, SOS, PM, APC body
  StrEsc, // ESC inside a string
  Intermediate, // ESC, then " " to "/": waits for "0" to "~"
}

export class TriggerLineSplitter {
  private readonly decoder = new TextDecoder("utf-8");
  private state = Seq.Text;
  private osc = false; // the string in progress is an operating-system command
  private line = "";
  private overflowed = false;

  push(bytes: Uint8Array): string[] {
    return this.feed(this.decoder.decode(bytes, { stream: true }));
  }

  // The pending partial line, if it is one to match.
  flush(): string[] {
    const out = this.feed(this.decoder.decode());
    this.end(out);
    return out;
  }

  private end(out: string[]): void {
    if (!this.overflowed && this.line.trim() !== "") out.push(this.line);
    this.line = "";
    this.overflowed = false;
  }

  private feed(text: string): string[] {
    const out: string[] = [];
    const n = text.length;
    for (let i = 0; i < n; i++) {
      const c = text.charCodeAt(i);
      if (c === CAN || c === SUB) {
        this.state = Seq.Text;
        continue;
      }
      switch (this.state) {
        case Seq.Esc:
          if (c === 0x5b) this.state = Seq.Csi;
          else if (c === 0x5d || c === 0x50 || c === 0x58 || c === 0x5e || c === 0x5f) {
            this.state = Seq.Str;
            this.osc = c === 0x5d;
          } else if (c >= 0x20 && c <= 0x2f) this.state = Seq.Intermediate;
          else this.state = Seq.Text;
          continue;
        case Seq.Csi:
          if (c >= 0x40 && c <= 0x7e) this.state = Seq.Text;
          continue;
        case Seq.Intermediate:
          if (c >= 0x30 && c <= 0x7e) this.state = Seq.Text;
          continue;
        case Seq.Str:
          if (c === ESC) this.state = Seq.StrEsc;
          else if (c === BEL && this.osc) this.state = Seq.Text;
          continue;
        case Seq.StrEsc:
          this.state = c === 0x5c ? Seq.Text : Seq.Str;
          continue;
        case Seq.Text:
          break;
      }
      if (c === ESC) this.state = Seq.Esc;
      else if (c === CR || c === LF) this.end(out);
      else if (c === BS) {
        const l = this.line.length;
        this.line = this.line.slice(0, l - (l > 1 && isLowSurrogate(this.line.charCodeAt(l - 1)) ? 2 : 1));
      } else if (c === TAB || c >= 0x20) {
        // A run of printable text is appended in one piece.
        let j = i + 1;
        while (j < n) {
          const d = text.charCodeAt(j);
          if (d < 0x20 && d !== TAB) break;
          j++;
        }
        this.append(text, i, j);
        i = j - 1;
      }
    }
    return out;
  }

  private append(text: string, from: number, to: number): void {
    if (this.overflowed) return;
    if (this.line.length + (to - from) > MAX_LINE_CHARS) {
      this.overflowed = true;
      this.line = "";
    } else this.line += text.slice(from, to);
  }
}

const isLowSurrogate = (u: number) => u >= 0xdc00 && u <= 0xdfff;
