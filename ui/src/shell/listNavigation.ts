// The keyboard and selection behaviour the palette and global search share:
// arrows move without wrapping, Enter picks, Escape closes, and the selected
// row stays in view. Keys typed during an input-method composition are left
// to the composition.
import { useCallback, useLayoutEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type MouseEvent as ReactMouseEvent } from "react";

export function isComposing(e: { isComposing?: boolean; keyCode?: number; nativeEvent?: { isComposing?: boolean } }): boolean {
  return e.isComposing === true || e.nativeEvent?.isComposing === true || e.keyCode === 229;
}

// The next selection for a navigation key, or null for a key the list leaves alone.
export function stepSelection(key: string, selected: number, count: number): number | null {
  if (key === "ArrowDown") return Math.min(selected + 1, Math.max(count - 1, 0));
  if (key === "ArrowUp") return Math.max(selected - 1, 0);
  return null;
}

export function useListNavigation<T>(results: readonly T[], pick: (item: T) => void, close: () => void) {
  const [selected, setSelected] = useState(0);
  const listRef = useRef<HTMLElement | null>(null);
  const shown = useRef(results);
  // New results start at the top; the same results keep a clamped selection.
  if (shown.current !== results) {
    shown.current = results;
    if (selected !== 0) setSelected(0);
  }
  const index = Math.min(selected, Math.max(results.length - 1, 0));

  useLayoutEffect(() => {
    const row = listRef.current?.querySelector<HTMLElement>(`[data-idx="${index}"]`);
    row?.scrollIntoView({ block: "nearest" });
  }, [index, results]);

  const onKeyDown = useCallback(
    (e: ReactKeyboardEvent) => {
      if (isComposing(e)) return;
      const step = stepSelection(e.key, index, results.length);
      if (step !== null) {
        e.preventDefault();
        setSelected(step);
      } else if (e.key === "Enter") {
        e.preventDefault();
        const item = results[index];
        if (item !== undefined) pick(item);
      } else if (e.key === "Escape") {
        e.preventDefault();
        close();
      }
    },
    [close, index, pick, results],
  );

  // A row of the list: selected by the pointer, picked by a primary press
  // that leaves the focus in the field.
  const rowProps = (i: number) => ({
    role: "option",
    "aria-selected": i === index,
    "data-idx": i,
    className: `palette-item${i === index ? " palette-item-active" : ""}`,
    onMouseMove: () => i !== index && setSelected(i),
    onMouseDown: (e: ReactMouseEvent) => {
      if (e.button !== 0) return;
      e.preventDefault();
      const item = results[i];
      if (item !== undefined) pick(item);
    },
  });

  return { selected: index, setSelected, onKeyDown, listRef, rowProps };
}
