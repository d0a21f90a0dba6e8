// The page's Notification object shows desktop notifications.
(function () {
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
