#include "shell/injected_scripts.h"

#include "shell/app.h"

namespace pelko_lib::shell {
namespace {

// Presses on an element marked data-pelko-drag-region (the element itself,
// not its children): a single press moves the window, a double press
// toggles maximise.
constexpr const char* kDragRegion = R"JS((function () {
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
)JS";

// Links that would open a new browsing context go to the system's browser.
constexpr const char* kLinkHook = R"JS((function () {
  var invoke = window.__PELKO_INTERNALS__.invoke;
  document.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var a = e.target && e.target.closest ? e.target.closest("a") : null;
    if (!a || !a.href) return;
    if (!(a.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(a.href, location.href); } catch (err) { return; }
    if (["http:", "https:", "mailto:", "tel:"].indexOf(url.protocol) < 0) return;
    e.preventDefault();
    invoke("plugin:opener|open_url", { url: url.href }).catch(function () {});
  });
})();
)JS";

// The page's alert() shows the system's message dialog.
constexpr const char* kAlertHook = R"JS((function () {
  var invoke = window.__PELKO_INTERNALS__.invoke;
  window.alert = function (message) {
    invoke("plugin:dialog|message", { message: String(message) }).catch(function () {});
  };
})();
)JS";

// The page's Notification object shows desktop notifications.
constexpr const char* kNotification = R"JS((function () {
  var invoke = window.__PELKO_INTERNALS__.invoke;
  function PelkoNotification(title, options) {
    options = options || {};
    var body = options.body === undefined ? undefined : String(options.body);
    invoke("plugin:notification|notify", { options: { title: String(title), body: body } }).catch(function () {});
  }
  PelkoNotification.permission = "granted";
  PelkoNotification.requestPermission = function () {
    return invoke("plugin:notification|request_permission", {}).then(function (answer) {
      if (answer !== "prompt" && answer !== "prompt-with-rationale") PelkoNotification.permission = answer;
      return PelkoNotification.permission;
    });
  };
  Object.defineProperty(window, "Notification", { value: PelkoNotification, writable: true, configurable: true });
})();
)JS";

}  // namespace

std::vector<std::string> injected_scripts(const std::string& command_key) {
  return {bridge_script(command_key), kDragRegion, kLinkHook, kAlertHook, kNotification};
}

}  // namespace pelko_lib::shell
