// What a recording says as text: the transcript with the frame each piece
// came from, the commands found from the shell's OSC 133 marks, literal
// search over it, frame lookup by time and the time text of the player.
import { parseCommandMark } from "../terminal/shellIntegration";
import { frameBytes, type Cast } from "./cast";

export interface TranscriptSpan {
  end: number;
  frameIndex: number;
}

export interface TranscriptCommand {
  label: string;
  frameIndex: number;
  tOffsetMs: number;
  exitCode?: number;
}

export interface CastTranscript {
  text: string;
  spans: TranscriptSpan[];
  commands: TranscriptCommand[];
}

export interface SearchHit {
  index: number;
  length: number;
  frameIndex: number;
  tOffsetMs: number;
  preview: string;
}

export const MAX_OSC_PAYLOAD = 4096;
export const MAX_LABEL_CHARS = 120;
export const MAX_SEARCH_HITS = 500;

// The number of frames whose offset is at most `time`.
export function framesAt(cast: Pick<Cast, "frames">, time: number): number {
  let lo = 0;
  let hi = cast.frames.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (cast.frames[mid].tOffsetMs <= time) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

export function formatReplayTime(ms: number): string {
  const tenths = Number.isFinite(ms) ? Math.max(0, Math.round(ms / 100)) : 0;
  const minutes = Math.floor(tenths / 600);
  const seconds = ((tenths % 600) / 10).toFixed(1).padStart(4, "0");
  return `${minutes}:${seconds}`;
}

const enum St {
  Text,
  Esc,
  Csi,
  Intermediate,
  Osc,
  OscEsc,
  Str,
  StrEsc,
}

export function buildTranscript(cast: Cast): CastTranscript {
  const decoder = new TextDecoder("utf-8", { ignoreBOM: true });
  let text = "";
  const spans: TranscriptSpan[] = [];
  const commands: TranscriptCommand[] = [];
  let st = St.Text;
  let payload = "";
  let lastCr = false;
  let commandStart: number | null = null;
  let frameIndex = 0;

  const add = (s: string) => {
    text += s;
  };
  const oscEnd = () => {
    st = St.Text;
    if (!payload.startsWith("133;")) return;
    const mark = parseCommandMark(payload.slice(4));
    if (!mark) return;
    if (mark.kind === "B") commandStart = text.length;
    else if (mark.kind === "A") commandStart = null;
    else if (mark.kind === "C") {
      const all = commandStart === null ? "" : text.slice(commandStart).trim().slice(0, MAX_LABEL_CHARS);
      commands.push({ label: all || `Command ${commands.length + 1}`, frameIndex, tOffsetMs: cast.frames[frameIndex].tOffsetMs });
      commandStart = null;
    } else if (mark.kind === "D" && commands.length && mark.exitCode !== undefined) commands[commands.length - 1].exitCode = mark.exitCode;
  };

  const feed = (chars: string) => {
    for (const ch of chars) {
      const c = ch.codePointAt(0)!;
      const wasCr = lastCr;
      lastCr = false;
      if (c === 0x18 || c === 0x1a) {
        st = St.Text;
        continue;
      }
      switch (st) {
        case St.Esc:
          if (c === 0x5b) st = St.Csi;
          else if (c === 0x5d) {
            st = St.Osc;
            payload = "";
          } else if (c === 0x50 || c === 0x5e || c === 0x5f || c === 0x58) st = St.Str;
          else if (c >= 0x20 && c <= 0x2f) st = St.Intermediate;
          else st = St.Text;
          continue;
        case St.Intermediate:
          if (c >= 0x30 && c <= 0x7e) st = St.Text;
          continue;
        case St.Csi:
          if (c >= 0x40 && c <= 0x7e) st = St.Text;
          continue;
        case St.Osc:
        case St.OscEsc:
          if (st === St.OscEsc && c === 0x5c) oscEnd();
          else if (c === 0x07 || c === 0x9c) oscEnd();
          else if (c === 0x1b) st = St.OscEsc;
          else {
            st = St.Osc;
            if (payload.length < MAX_OSC_PAYLOAD) payload += ch;
          }
          continue;
        case St.Str:
        case St.StrEsc:
          if ((st === St.StrEsc && c === 0x5c) || c === 0x9c) st = St.Text;
          else st = c === 0x1b ? St.StrEsc : St.Str;
          continue;
        case St.Text:
          break;
      }
      if (c === 0x1b) st = St.Esc;
      else if (c === 0x9b) st = St.Csi;
      else if (c === 0x9d) {
        st = St.Osc;
        payload = "";
      } else if (c === 0x90 || c === 0x98 || c === 0x9e || c === 0x9f) st = St.Str;
      else if (c === 0x0d) {
        add("\n");
        lastCr = true;
      } else if (c === 0x0a) {
        if (!wasCr) add("\n");
      } else if (c === 0x09 || (c >= 0x20 && !(c >= 0x7f && c <= 0x9f))) add(ch);
    }
  };

  const frames = cast.frames;
  for (frameIndex = 0; frameIndex < frames.length; frameIndex++) {
    const before = text.length;
    feed(decoder.decode(frameBytes(frames[frameIndex]), { stream: frameIndex < frames.length - 1 }));
    if (text.length > before) spans.push({ end: text.length, frameIndex });
  }
  return { text, spans, commands };
}

// Literal, case-insensitive (Unicode) search; at most `limit` hits in order.
export function searchTranscript(cast: Cast, transcript: CastTranscript, query: string, limit = MAX_SEARCH_HITS): SearchHit[] {
  if (!query) return [];
  const re = new RegExp(query.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"), "giu");
  const text = transcript.text;
  const hits: SearchHit[] = [];
  let span = 0;
  for (const m of text.matchAll(re)) {
    if (hits.length >= limit) break;
    const index = m.index!;
    const end = index + m[0].length;
    while (span < transcript.spans.length && transcript.spans[span].end < end) span++;
    const frameIndex = transcript.spans[Math.min(span, transcript.spans.length - 1)]?.frameIndex ?? 0;
    hits.push({
      index,
      length: m[0].length,
      frameIndex,
      tOffsetMs: cast.frames[frameIndex]?.tOffsetMs ?? 0,
      preview: text.slice(Math.max(0, index - 35), end + 65),
    });
  }
  return hits;
}
