// Line icons for the tools, drawn on a 24-unit grid; an unknown key draws the grid.
const PATHS: Record<string, string> = {
  grid: "M4 4h6v6H4zM14 4h6v6h-6zM4 14h6v6H4zM14 14h6v6h-6z",
  "folder-board": "M3 6h6l2 2h10v11H3zM8 12h3v4H8zM13 12h3v2h-3z",
  layout: "M3 4h18v16H3zM3 10h18M11 10v10",
  "search-code": "M10 4a6 6 0 1 1 0 12a6 6 0 1 1 0-12M15 15l5 5M8 8l-2 2 2 2M12 8l2 2-2 2",
  search: "M10 4a6 6 0 1 1 0 12a6 6 0 1 1 0-12M15 15l5 5",
  branch: "M6 3v12M6 15a3 3 0 1 0 0 6a3 3 0 1 0 0-6M18 6a3 3 0 1 0 0-.1M18 9c0 5-12 3-12 6",
  fork: "M6 3a2 2 0 1 0 0 4a2 2 0 1 0 0-4M18 3a2 2 0 1 0 0 4a2 2 0 1 0 0-4M12 17a2 2 0 1 0 0 4a2 2 0 1 0 0-4M6 7c0 5 6 4 6 10M18 7c0 5-6 4-6 10",
  network: "M12 3v6M5 21v-6h14v6M12 9v6M9 3h6v6H9z",
  container: "M3 8l9-4 9 4v8l-9 4-9-4zM3 8l9 4 9-4M12 12v8",
  boxes: "M4 12h7v8H4zM13 12h7v8h-7zM8 4h8v8H8z",
  ship: "M3 16l2 4h14l2-4zM6 16V9h12v7M12 4v5",
  database: "M4 6c0-3 16-3 16 0v12c0 3-16 3-16 0zM4 6c0 3 16 3 16 0M4 12c0 3 16 3 16 0",
  layers: "M12 3l9 5-9 5-9-5zM3 13l9 5 9-5",
  scroll: "M6 3h12v18H6zM9 7h6M9 11h6M9 15h4",
  globe: "M12 3a9 9 0 1 1 0 18a9 9 0 1 1 0-18M3 12h18M12 3c4 4 4 14 0 18M12 3c-4 4-4 14 0 18",
  gauge: "M4 17a8 8 0 1 1 16 0M12 17l4-6",
  pulse: "M3 12h4l3-7 4 14 3-7h4",
  "monitor-play": "M3 4h18v12H3zM8 20h8M10 7l5 3-5 3z",
  wrench: "M14 4a5 5 0 0 0 5 7l-9 9-3-3 9-9a5 5 0 0 0-2-4z",
  note: "M4 4h16v11l-5 5H4zM15 20v-5h5",
  book: "M4 4h7a2 2 0 0 1 2 2v14a2 2 0 0 0-2-2H4zM20 4h-7M20 4v14h-7",
  rows: "M4 5h16v4H4zM4 11h16v4H4zM4 17h16v3H4z",
  "calendar-clock": "M3 5h18v15H3zM3 9h18M8 3v4M16 3v4M12 12v3l2 2",
  "folder-sync": "M3 6h6l2 2h10v11H3zM9 13a3 3 0 0 1 6 0M15 13l-1-1M9 15a3 3 0 0 0 6 0",
  "shield-alert": "M12 3l8 3v6c0 5-4 8-8 9-4-1-8-4-8-9V6zM12 8v5M12 16v1",
  webhook: "M9 8a3 3 0 1 1 6 0l-3 6M6 19a3 3 0 1 1 3-5h6M18 19a3 3 0 1 1-3-5",
  clapper: "M3 9h18v11H3zM3 9l3-5 15 2-1 3M9 5l-2 4M15 6l-2 3",
  rocket: "M12 3c4 3 5 8 3 13H9C7 11 8 6 12 3zM9 16l-3 4M15 16l3 4M12 8v2",
  stethoscope: "M6 3v6a4 4 0 0 0 8 0V3M10 13v3a4 4 0 0 0 8 0v-2M18 12a2 2 0 1 0 0-.1",
  share: "M6 10a2 2 0 1 0 0 4a2 2 0 1 0 0-4M18 4a2 2 0 1 0 0 4a2 2 0 1 0 0-4M18 16a2 2 0 1 0 0 4a2 2 0 1 0 0-4M8 11l8-4M8 13l8 4",
  workflow: "M3 4h6v6H3zM15 14h6v6h-6zM6 10v4h9",
  "code-file": "M6 3h9l4 4v14H6zM10 12l-2 2 2 2M14 12l2 2-2 2",
  "left-panel": "M3 4h18v16H3zM9 4v16",
  server: "M4 4h16v7H4zM4 13h16v7H4zM8 7.5h.01M8 16.5h.01",
  prompt: "M4 5h16v14H4zM7 10l3 2-3 2M12 15h5",
  "clock-back": "M4 12a8 8 0 1 0 2-5M4 4v4h4M12 8v4l3 2",
  pin: "M9 3h6l-1 6 3 3H7l3-3zM12 12v9",
  unpin: "M9 3h6l-1 6 3 3H7l3-3zM12 12v9M4 4l16 16",
  copy: "M8 8h12v12H8zM4 16V4h12",
  trash: "M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13",
  eye: "M2 12c3-5 7-7 10-7s7 2 10 7c-3 5-7 7-10 7S5 17 2 12zM12 9a3 3 0 1 1 0 6a3 3 0 1 1 0-6",
  lock: "M5 11h14v10H5zM8 11V7a4 4 0 0 1 8 0v4",
  check: "M5 12l5 5 9-10",
  pencil: "M4 20l1-5L16 4l4 4L9 19zM14 6l4 4",
};

// Without a label the icon is decoration; with one it stands for that word.
export function Icon({ name, size, label }: { name: string; size: number; label?: string }) {
  const a11y = label ? { role: "img", "aria-label": label } : { "aria-hidden": true as const };
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8} strokeLinecap="round" strokeLinejoin="round" className="line-icon" {...a11y}>
      <path d={PATHS[name] ?? PATHS.grid} />
    </svg>
  );
}
