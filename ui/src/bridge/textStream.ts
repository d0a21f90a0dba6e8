// UTF-8 text of a byte stream that arrives in chunks, decoded as one
// streaming TextDecoder decodes it (a character split across chunks comes
// whole, malformed bytes become U+FFFD), but faster for the common case: a
// chunk of ASCII alone, when no character is left unfinished before it, is
// read by the single-byte decoder, which copies where the UTF-8 one decodes
// (several times faster in the page's engine, and its text is one byte a
// character).

const ASCII = new TextDecoder("latin1"); // identical to UTF-8 below 0x80

// Whether every byte is below 0x80: four at a time, stopping at the first
// block that holds another.
export function isAscii(bytes: Uint8Array): boolean {
  const n = bytes.length;
  let bits = 0;
  let i = 0;
  const head = Math.min(n, (4 - (bytes.byteOffset & 3)) & 3);
  for (; i < head; i++) bits |= bytes[i];
  const words = (n - i) >> 2;
  if (words > 0) {
    const w = new Uint32Array(bytes.buffer, bytes.byteOffset + i, words);
    for (let j = 0; j < words; ) {
      const end = Math.min(words, j + 1024);
      for (; j < end; j++) bits |= w[j];
      if (bits & 0x80808080) return false;
    }
    i += words * 4;
  }
  for (; i < n; i++) bits |= bytes[i];
  return (bits & 0x80808080) === 0;
}

// Bytes a UTF-8 sequence starting with `lead` has; 0 for a byte that
// cannot start one.
const sequenceLength = (lead: number) => (lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0);

// Whether a streaming decoder may hold the start of a character after
// `bytes`, given whether it might before them. Never false when it does: a
// decoder holds bytes only while they begin a character (a lead and fewer
// continuation bytes than it needs, at most three bytes), so anything else
// at the end means it holds nothing. May say true when it holds nothing (a
// malformed tail): that only sends the next chunk through the UTF-8 path.
export function mayEndInsideCharacter(bytes: Uint8Array, before: boolean): boolean {
  const n = bytes.length;
  for (let back = 1; back <= 3; back++) {
    if (back > n) return before;
    const b = bytes[n - back];
    if (b < 0x80) return false;
    if (b >= 0xc0) return sequenceLength(b) > back;
  }
  return false; // three continuation bytes: a character ended, or none began
}

// The UTF-8 decoder is made for the first chunk that needs it: most runs'
// streams (a short command's, an empty standard error) never do.
export class Utf8Stream {
  private decoder: TextDecoder | null = null;
  private pending = false;
  private begun = false;

  decode(bytes: Uint8Array): string {
    if (!this.pending && isAscii(bytes)) {
      if (!bytes.length) return "";
      this.begun = true;
      return ASCII.decode(bytes);
    }
    // A byte order mark is dropped only where the stream starts: a decoder
    // made after ASCII text keeps one that comes later, as one decoder of
    // the whole stream would.
    this.decoder ??= new TextDecoder("utf-8", { ignoreBOM: this.begun });
    this.begun = true;
    const text = this.decoder.decode(bytes, { stream: true });
    this.pending = mayEndInsideCharacter(bytes, this.pending);
    return text;
  }

  // The end of the stream: an unfinished character becomes U+FFFD.
  end(): string {
    this.pending = false;
    return this.decoder ? this.decoder.decode() : "";
  }
}
