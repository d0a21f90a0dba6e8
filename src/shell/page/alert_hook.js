// The page's alert() shows the system's message dialog.
(function () {
  var invoke = window.__PELKO_INTERNALS__.invoke;
  window.alert = function (message) {
    invoke("plugin:dialog|message", { message: String(message) }).catch(function () {});
  };
})();
