// Tooltips are the webview's own, drawn from `title` attributes. After a
// click the toolkit hides one, but the next small pointer move over the same
// element brings it back over whatever the click opened. So a press puts the
// pressed element's tooltip away until the pointer leaves the element; a title
// the page sets meanwhile (a label that changed with the click) waits too.
export function installTooltipHush(doc: Document): () => void {
  let held: { el: Element; title: string; watch: MutationObserver } | null = null;

  const release = () => {
    if (!held) return;
    const { el, title, watch } = held;
    held = null;
    watch.disconnect();
    el.removeEventListener("pointerleave", release);
    if (!el.hasAttribute("title")) el.setAttribute("title", title);
  };

  const onPress = (e: Event) => {
    const el = e.target instanceof Element ? e.target.closest("[title]") : null;
    if (!el || el === held?.el) return;
    release();
    const watch = new MutationObserver(() => {
      if (!held || !el.hasAttribute("title")) return;
      held.title = el.getAttribute("title") ?? "";
      el.removeAttribute("title");
    });
    held = { el, title: el.getAttribute("title") ?? "", watch };
    el.removeAttribute("title");
    watch.observe(el, { attributes: true, attributeFilter: ["title"] });
    el.addEventListener("pointerleave", release);
  };

  doc.addEventListener("pointerdown", onPress, true);
  return () => {
    doc.removeEventListener("pointerdown", onPress, true);
    release();
  };
}
