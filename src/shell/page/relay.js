// The one sender on the command channel. It runs in a script world of its
// own in the top frame alone, so no frame and no page script can post on
// that channel; the bridge hands it each message as the text of a
// cancelable "pelko:message" event on the document, which it cancels to say
// it has taken the message. A short message goes whole, at once. A long one
// goes in pieces, the next one only once the core has acknowledged the
// last: at most one long piece is ever waiting there, and short messages
// sent meanwhile overtake the long one between its pieces (the core keeps
// the order where commands need it). Each round trip costs two wake-ups of
// two processes, which on a busy machine dwarfs copying the text, so the
// pieces are large (a 2 MiB file saved goes in three) while the core still
// spends only about a millisecond on one. The first piece goes at once, so
// the core knows each message's place; while another message is being sent
// that first piece is a short one. Pieces: [n, last, text]; [0] tells the
// core a new page has started.
(function () {
  var channel = window.webkit.messageHandlers.pelkoRelay;
  var SHORT = 65536;    // UTF-16 units: whole messages, and a first piece that only takes a place
  var PIECE = 1048576;  // UTF-16 units
  var next = 1;
  var queue = [];      // [n, text, sent so far]
  var sending = false;

  // Never between the two halves of a surrogate pair.
  function end(text, from, size) {
    var at = from + size;
    if (at >= text.length) return text.length;
    var c = text.charCodeAt(at - 1);
    return c >= 0xd800 && c <= 0xdbff ? at - 1 : at;
  }
  function send() {
    var job = queue[0];
    var to = end(job[1], job[2], PIECE);
    var last = to === job[1].length;
    var acked = channel.postMessage([job[0], last, job[1].slice(job[2], to)]);
    job[2] = to;
    if (last) queue.shift();
    acked.then(after, after);
  }
  function after() {
    if (queue.length) send(); else sending = false;
  }

  channel.postMessage([0]);
  document.addEventListener("pelko:message", function (e) {
    e.preventDefault();
    var text = String(e.detail);
    if (text.length <= SHORT) {
      channel.postMessage(text);
      return;
    }
    var job = [next++, text, 0];
    if (sending) {
      // Its first piece still goes now, to take its place in the order.
      var to = end(text, 0, SHORT);
      channel.postMessage([job[0], false, text.slice(0, to)]);
      job[2] = to;
      queue.push(job);
      return;
    }
    queue.push(job);
    sending = true;
    send();
  });
})();
