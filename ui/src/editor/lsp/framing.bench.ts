// The frame decoder on 200 MB of framed messages, cut into chunks of mixed
// sizes (a few bytes up to 256 KiB, as pipe reads arrive), against the stream
// reader of vscode-jsonrpc on the same chunks in the same run (goal: at
// least its throughput; MB/s is 200 ÷ the median time in seconds), the two
// taking turns.
import { benchAlternating } from "../../alternating.benchkit";
import { ReadableStreamMessageReader } from "vscode-jsonrpc/node";
import { encodeLspMessage, LspMessageDecoder } from "./framing";

const MB = Number(process.env.PELKO_BENCH_LSP_MB ?? 200);
const TARGET = MB * 1024 * 1024;
const encoder = new TextEncoder();
const samples = [
  { jsonrpc: "2.0", id: 1, result: { contents: { kind: "markdown", value: "```ts\nfunction helper(n: number): number\n```" } } },
  { jsonrpc: "2.0", method: "textDocument/publishDiagnostics", params: { uri: "file:///w/src/a.ts", diagnostics: Array.from({ length: 40 }, (_, i) => ({ range: { start: { line: i, character: 2 }, end: { line: i, character: 9 } }, message: `Type 'string' is not assignable to type 'number' — ünïcødé ${i}`, severity: 1, code: 2322, source: "typescript" })) } },
  { jsonrpc: "2.0", id: 2, result: { isIncomplete: false, items: Array.from({ length: 200 }, (_, i) => ({ label: `completion${i}`, kind: 3, sortText: String(i).padStart(4, "0"), data: { file: "/w/src/a.ts", offset: i } })) } },
];
const frames = samples.map((m) => encoder.encode(encodeLspMessage(m)));
let total = 0;
let count = 0;
const parts: Uint8Array[] = [];
while (total < TARGET) {
  const f = frames[count % frames.length];
  parts.push(f);
  total += f.length;
  count++;
}
const stream = new Uint8Array(total);
for (let at = 0, i = 0; i < parts.length; at += parts[i].length, i++) stream.set(parts[i], at);
const sizes = [3, 17, 512, 4096, 65536, 262144, 1, 8191, 131072, 40000];
// Node Buffers over the one stream, as a pipe's reads arrive (the reader of
// vscode-jsonrpc reads its chunks as Buffers); both sides get the same ones.
const chunks: Buffer[] = [];
for (let at = 0, i = 0; at < stream.length; i++) {
  const n = Math.min(sizes[i % sizes.length], stream.length - at);
  chunks.push(Buffer.from(stream.buffer, stream.byteOffset + at, n));
  at += n;
}

benchAlternating(
  `${MB} MB of framed messages (${count} messages, ${chunks.length} chunks)`,
  {
    name: "LspMessageDecoder",
    run: () => {
      const d = new LspMessageDecoder();
      let got = 0;
      for (const c of chunks) got += d.push(c).length;
      if (got !== count) throw new Error(`decoded ${got} of ${count}`);
    },
  },
  {
    name: "vscode-jsonrpc ReadableStreamMessageReader",
    run: async () => {
      let data: ((b: Uint8Array) => void) | null = null;
      const none = { dispose() {} };
      const readable = {
        onData: (l: (b: Uint8Array) => void) => ((data = l), none),
        onClose: () => none,
        onError: () => none,
        onEnd: () => none,
      };
      const reader = new ReadableStreamMessageReader(readable as never);
      let got = 0;
      const done = new Promise<void>((resolve, reject) => {
        reader.onError((e) => reject(e));
        reader.listen(() => ++got === count && resolve());
      });
      for (const c of chunks) data!(c);
      await done;
      reader.dispose();
    },
  },
  { rounds: 5, warmup: 1, rate: (ms) => `${(MB / (ms / 1000)).toFixed(0)} MB/s` },
);
