// Text fields of the page are for commands, paths and names: no autocorrect,
// no automatic capitals, no autocomplete unless a field asks for it.
const SKIPPED = new Set(["checkbox", "radio", "range", "color", "file"]);

function guard(el: Element): void {
  if (!(el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement)) return;
  if (el instanceof HTMLInputElement && SKIPPED.has(el.type)) return;
  el.setAttribute("autocorrect", "off");
  el.setAttribute("autocapitalize", "off");
  if (!el.hasAttribute("autocomplete")) el.setAttribute("autocomplete", "off");
}

export function installInputGuard(root: HTMLElement): () => void {
  root.querySelectorAll("input, textarea").forEach(guard);
  const observer = new MutationObserver((records) => {
    for (const r of records) {
      r.addedNodes.forEach((n) => {
        if (!(n instanceof Element)) return;
        guard(n);
        n.querySelectorAll("input, textarea").forEach(guard);
      });
    }
  });
  observer.observe(root, { childList: true, subtree: true });
  return () => observer.disconnect();
}
