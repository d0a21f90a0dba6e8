// Regular-expression highlighting off the page's thread: a pattern that
// backtracks without end stalls only this worker, which the panel ends.
import { matchRanges, type SearchOptions } from "./projectSearch";

type Request = { previews: string[]; options: Pick<SearchOptions, "query" | "ignoreCase" | "wholeWord" | "regex"> };

self.onmessage = (e: MessageEvent<Request>) => {
  const { previews, options } = e.data;
  (self as unknown as Worker).postMessage(previews.map((p) => matchRanges(p, options)));
};
