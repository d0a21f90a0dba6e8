// Marks an element as a drag region of the window. The shell's page script
// turns a press on the marked element itself (not on tabs, buttons or fields
// inside it) into a window drag, and a double press into maximise/restore.
export const dragRegion = {
  "data-pelko-drag-region": "true",
} as const;
