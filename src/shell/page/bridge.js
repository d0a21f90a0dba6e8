// The page's one door to the core: invoke and listen. The command key lives
// only in this closure. Each message goes to the relay (relay.js, in a
// script world of its own) as the text of a "pelko:message" event, id
// first; answers and events arrive in batches through __deliver:
// [1, id, ok, value] or [0, name, payload].
(function () {
  if (window.__PELKO_INTERNALS__) return;
  var key = "@KEY@";
  // False when no GPU draws the page: WebGL would run on a software GL.
  var gpu = "@GPU@" === "true";
  // True when the relay took the text (it cancels the event).
  function post(text) {
    return !document.dispatchEvent(new CustomEvent("pelko:message", { detail: text, cancelable: true }));
  }
  var pending = new Map();
  var nextCall = 1;
  var listeners = new Map();
  var nextListener = 1;
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      pending.set(id, [resolve, reject]);
      try {
        var text = JSON.stringify({ id: id, key: key, cmd: String(cmd), payload: args === undefined ? {} : args });
        if (!post(text)) throw new Error("the command channel is not available");
      } catch (e) {
        pending.delete(id);
        reject(String(e && e.message || e));
      }
    });
  }
  function listen(event, handler) {
    var set = listeners.get(event);
    if (!set) { set = new Map(); listeners.set(event, set); }
    var id = nextListener++;
    set.set(id, handler);
    return function () { set.delete(id); if (set.size === 0 && listeners.get(event) === set) listeners.delete(event); };
  }
  function deliver(batch) {
    for (var i = 0; i < batch.length; i++) {
      var m = batch[i];
      if (m[0] === 1) {
        var p = pending.get(m[1]);
        if (p) { pending.delete(m[1]); (m[2] ? p[0] : p[1])(m[3]); }
      } else {
        var set = listeners.get(m[1]);
        if (!set) continue;
        set.forEach(function (handler, id) {
          try { handler({ event: m[1], id: id, payload: m[2] }); } catch (e) { console.error(e); }
        });
      }
    }
  }
  Object.defineProperty(window, "__PELKO_INTERNALS__", {
    value: Object.freeze({ invoke: invoke, listen: listen, __deliver: deliver, gpu: gpu }),
    writable: false, configurable: false, enumerable: false
  });
})();
