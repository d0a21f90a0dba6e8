// The background script that matches trigger batches, so a slow pattern
// holds up only this worker, never the page.
import { matchLines } from "./matchLines";

// Loading the script is not part of any batch's time: the page starts the
// clock once this says it is listening.
(self as unknown as Worker).postMessage({ ready: true });

self.onmessage = (e: MessageEvent<{ lines: string[]; triggers: [] }>) => {
  const { lines, triggers } = e.data ?? { lines: [], triggers: [] };
  (self as unknown as Worker).postMessage(matchLines(lines, triggers));
};
