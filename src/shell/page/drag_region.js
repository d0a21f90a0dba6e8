// Presses on an element marked data-pelko-drag-region (the element itself,
// not its children): a single press moves the window, a double press
// toggles maximise.
(function () {
  var invoke = window.__PELKO_INTERNALS__.invoke;
  var interactive = /^(A|BUTTON|INPUT|SELECT|TEXTAREA|LABEL|OPTION)$/;
  document.addEventListener("mousedown", function (e) {
    if (e.button !== 0) return;
    var t = e.target;
    if (!t || !t.hasAttribute || !t.hasAttribute("data-pelko-drag-region")) return;
    if (t.getAttribute("data-pelko-drag-region") === "false" || interactive.test(t.tagName) || t.isContentEditable) return;
    e.preventDefault();
    if (e.detail === 1) invoke("plugin:window|start_dragging", {}).catch(function () {});
    else if (e.detail === 2) invoke("plugin:window|internal_toggle_maximize", {}).catch(function () {});
  }, true);
})();
