// The one ranking the palette, the tool launcher and global search share: an
// in-order subsequence match whose score is the distance skipped, so an early
// first match and tight runs win. Lower is better; -1 is no match.
export function subsequenceScore(query: string, text: string): number {
  return query.length === 0 ? 0 : lowerSubsequenceScore(query.toLowerCase(), text.toLowerCase());
}

// The same over texts already lower-cased.
export function lowerSubsequenceScore(q: string, t: string): number {
  let qi = 0;
  let score = 0;
  let last = -1;
  for (let i = 0; i < t.length && qi < q.length; i++) {
    if (t[i] !== q[qi]) continue;
    score += last < 0 ? i : i - last - 1;
    last = i;
    qi++;
  }
  return qi === q.length ? score : -1;
}

export interface PaletteItem {
  id: string;
  label: string;
  hint?: string;
  group?: string;
  keywords?: string;
  action: () => void;
}

// Items matching the raw field text (a typed space must match a space),
// best first; equal scores keep the action-list order.
export function rankPalette<T extends PaletteItem>(items: readonly T[], query: string): T[] {
  const scored: { item: T; score: number; index: number }[] = [];
  items.forEach((item, index) => {
    const score = subsequenceScore(query, `${item.group ?? ""} ${item.label} ${item.keywords ?? ""}`);
    if (score >= 0) scored.push({ item, score, index });
  });
  scored.sort((a, b) => a.score - b.score || a.index - b.index);
  return scored.map((s) => s.item);
}

export interface LabelRun {
  text: string;
  match: boolean;
}

// The label cut into runs, the characters the trimmed query matches greedily
// in order marked as matched.
export function highlightRuns(label: string, query: string): LabelRun[] {
  const q = query.trim().toLowerCase();
  const runs: LabelRun[] = [];
  let qi = 0;
  for (const ch of label) {
    const match = qi < q.length && ch.toLowerCase() === q[qi];
    if (match) qi++;
    const prev = runs[runs.length - 1];
    if (prev && prev.match === match) prev.text += ch;
    else runs.push({ text: ch, match });
  }
  return runs;
}
