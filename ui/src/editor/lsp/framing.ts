// The language server protocol's Content-Length framing over a byte stream.
// A server is untrusted: a header that never ends or a body declared larger
// than the cap fails at once, before the bytes are held.

export const LSP_HEADER_CAP = 65536;
export const LSP_BODY_CAP = 33554432;
const INITIAL_CAPACITY = 8192;

export class LspFramingError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "LspFramingError";
  }
}

const encoder = new TextEncoder();

export function encodeLspMessage(message: unknown): string {
  const body = JSON.stringify(message);
  return `Content-Length: ${encoder.encode(body).length}\r\n\r\n${body}`;
}

const LENGTH_LINE = /^content-length: *(\d+) *$/i;

// Index of the first CR LF CR LF in bytes[from, to), or -1.
function findHeaderEnd(bytes: Uint8Array, from: number, to: number): number {
  let i = bytes.indexOf(13, from);
  while (i !== -1 && i + 3 < to) {
    if (bytes[i + 1] === 10 && bytes[i + 2] === 13 && bytes[i + 3] === 10) return i;
    i = bytes.indexOf(13, i + 1);
  }
  return -1;
}

export class LspMessageDecoder {
  private buffer = new Uint8Array(0);
  private start = 0;
  private end = 0;
  // Where the search for the header's end resumes, so a header arriving a
  // byte at a time is not scanned from its start again and again.
  private scanned = 0;
  private readonly text = new TextDecoder("utf-8");

  get pending(): number {
    return this.end - this.start;
  }

  private append(bytes: Uint8Array): void {
    if (bytes.length > this.buffer.length - this.end) {
      const pending = this.end - this.start;
      if (pending + bytes.length <= this.buffer.length) {
        this.buffer.copyWithin(0, this.start, this.end);
      } else {
        const next = new Uint8Array(Math.max(pending + bytes.length, this.buffer.length * 2, INITIAL_CAPACITY));
        next.set(this.buffer.subarray(this.start, this.end), 0);
        this.buffer = next;
      }
      this.scanned -= this.start;
      this.start = 0;
      this.end = pending;
    }
    this.buffer.set(bytes, this.end);
    this.end += bytes.length;
  }

  push(bytes: Uint8Array): unknown[] {
    this.append(bytes);
    const out: unknown[] = [];
    const buf = this.buffer;
    for (;;) {
      const from = Math.max(this.start, this.scanned - 3);
      const headerEnd = findHeaderEnd(buf, from, this.end);
      if (headerEnd === -1) {
        this.scanned = this.end;
        if (this.end - this.start > LSP_HEADER_CAP) {
          throw new LspFramingError("LSP header exceeds size cap or is unterminated.");
        }
        break;
      }
      const header = this.text.decode(buf.subarray(this.start, headerEnd));
      let length = -1;
      for (const line of header.split("\r\n")) {
        const m = LENGTH_LINE.exec(line);
        if (m) {
          const n = Number(m[1]);
          if (Number.isSafeInteger(n)) length = n;
          break;
        }
      }
      if (length < 0) throw new LspFramingError("LSP message header has no valid Content-Length.");
      if (length > LSP_BODY_CAP) throw new LspFramingError(`LSP message body exceeds the ${LSP_BODY_CAP}-byte cap.`);
      const bodyStart = headerEnd + 4;
      if (this.end - bodyStart < length) {
        // The header is complete; resume the scan here once the body is in.
        this.scanned = headerEnd;
        break;
      }
      const body = this.text.decode(buf.subarray(bodyStart, bodyStart + length));
      let message: unknown;
      try {
        message = JSON.parse(body);
      } catch (e) {
        throw new LspFramingError(`LSP message body is not valid JSON: ${e instanceof Error ? e.message : String(e)}`);
      }
      out.push(message);
      this.start = bodyStart + length;
      this.scanned = this.start;
    }
    if (this.start === this.end) {
      this.start = this.end = this.scanned = 0;
    } else if (this.start > LSP_HEADER_CAP) {
      const pending = this.end - this.start;
      this.buffer.copyWithin(0, this.start, this.end);
      this.scanned -= this.start;
      this.start = 0;
      this.end = pending;
    }
    return out;
  }
}
