// A run's large text output may arrive by reference: the delivery names a
// piece that the web process's own part of the program holds, and the page
// takes its text by that name, once. Such a piece is only ever sent when
// that part said at the page's start that it is there.
interface OutputPieces {
  take(token: string): string;
}

declare global {
  interface Window {
    __PELKO_OUTPUT__?: OutputPieces;
  }
}

// The piece's text; throws with the reason when it cannot be had.
export function takeOutputPiece(token: string): string {
  const pieces = typeof window === "undefined" ? undefined : window.__PELKO_OUTPUT__;
  if (!pieces) throw new Error("Output pieces cannot be read in this page.");
  const text = pieces.take(token);
  if (typeof text !== "string") throw new Error("Unknown output piece.");
  return text;
}
