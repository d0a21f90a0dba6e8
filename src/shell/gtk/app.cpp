// The GTK3 + WebKitGTK application shell: one window per configuration
// entry, the page served from the embedded table under pelko://localhost,
// commands carried by a script message handler and answered, together with
// events, in batches handed to the page's delivery function as data.
//
// Only the top frame of our page may call. The channel that the program's
// commands travel on exists only in a script world of our own, where the
// one script is the page's relay, placed in the top frame alone; the page's
// bridge hands it each message through a DOM event. A frame (an iframe of
// any kind) or a page script that posts on the page world's channel is
// refused there with the grant's text, and nothing runs. Each message on
// the relay's channel is acknowledged at once; the relay sends the next
// piece of a long message only then, so that a short message is never
// queued behind more than one piece.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <libsoup/soup.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/child_environment.h"
#include "shell/app.h"
#include "shell/assets.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/injected_scripts.h"
#include "shell/message_intake.h"
#include "shell/navigation.h"
#include "shell/plugins.h"
#include "shell/process_end.h"
#include "shell/stream_batch.h"
#include "shell/transport.h"
#include "util/encoding.h"
#include "util/utf8.h"

namespace pelko_lib::shell {
namespace {

// Whether the window holds the keyboard focus. While a global key's grab is
// active GTK believes it has lost the focus, so ask the X server, whose
// focus a grab does not move.
bool has_input_focus(GtkWidget* window) {
  GdkWindow* gw = gtk_widget_get_window(window);
  if (gw && GDK_IS_X11_WINDOW(gw)) {
    Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gw));
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    for (::Window w = focus; w;) {
      if (w == GDK_WINDOW_XID(gw)) return true;
      ::Window root = 0, parent = 0, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) break;
      if (children) XFree(children);
      if (parent == root) break;
      w = parent;
    }
    return false;
  }
  return gtk_window_is_active(GTK_WINDOW(window));
}

// Whether the machine has a GPU the webview can draw with (a DRM render node).
bool gpu_render_node() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().starts_with("renderD")) return true;
  return false;
}

// Whether the page's panes may draw with WebGL: only where a GPU draws it,
// unless PELKO_WEBGL_WITHOUT_GPU=1 asks for WebGL on the software GL too.
bool webgl_drawing() {
  const char* forced = std::getenv("PELKO_WEBGL_WITHOUT_GPU");
  return gpu_render_node() || (forced && std::string_view(forced) == "1");
}

// Set by prepare_webview_environment for this process's own start and taken
// back once read, so the user's shells and programs get the environment as
// it came.
bool g_set_gdk_gl = false;
bool g_set_render_device = false;

// Whether the machine has any DRM device node at all.
bool any_drm_node() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/dev/dri", ec);
  return !ec && it != std::filesystem::directory_iterator();
}

constexpr const char* kScheme = "pelko";
constexpr const char* kRelayChannel = "pelkoRelay";  // in the relay's world only
constexpr const char* kBridgeWorld = "pelko-bridge";  // the relay's script world
constexpr const char* kPageChannel = "pelko";  // in the page's world: refused
// A refusal names the command from the message's first characters only.
constexpr std::size_t kRefusalPeekChars = 4096;
// The longest failure text sent to the page: longer ones (a system text
// around a pasted value) keep their start and their end.
constexpr std::size_t kMaxFailureTextBytes = 4096;
constexpr const char* kOrigin = "pelko://localhost";  // see is_own_origin
constexpr int kResizeBorder = 5;
// The web process's own memory budget. Above its first mark it gives back
// what it no longer uses (garbage, caches, freed heap) at every check; that
// is what frees a hidden tab's drawing context, which would otherwise wait
// for a garbage collection that a quiet page may not see for minutes. No
// mark ends the process, and the second one (where it also drops compiled
// code) lies well above what a flood of output needs.
constexpr guint kWebProcessBudgetMB = 1000;
constexpr double kGiveBackFraction = 0.1;  // 100 MB
constexpr double kStrictFraction = 0.5;  // 500 MB
constexpr double kMemoryCheckS = 5.0;
// The web processes' allocator (see prepare_webview_environment): blocks
// from 128 KiB up have their own mappings, returned as they are freed.
constexpr const char* kWebProcessAllocatorTunables = "glibc.malloc.mmap_threshold=131072";
// This long after the window is made, start-up's own allocations (the
// toolkit's, the first page's files, the first reads) have been freed.
constexpr guint kStartSettledS = 5;

// The outbox. A batch leaves this long after its first item, or at once when
// it holds this much, an answer (a call is waiting on it) or an event that
// found the outbox empty. Measured here:
// one delivery per 4 KiB event carries about 15 MB/s, one per batch of a
// megabyte or so ten times that; much larger ones are slower again (the
// argument is converted as a whole), so a delivery carries at most about a
// megabyte and the rest follows at once.
constexpr guint kFlushDelayMs = 3;
constexpr std::size_t kBatchBytes = 256 * 1024;
constexpr std::size_t kDeliveryBytes = 1024 * 1024;
// Deliveries the page has not finished. While the page is busy the next
// batch grows here instead of piling up in the web process; what grows here
// is bounded by the flow control of the streams (the bulk of all events).
constexpr int kMaxDeliveriesInFlight = 8;
constexpr std::size_t kMaxBytesInFlight = 8 * 1024 * 1024;
// An echo of the user's input does not wait for the page to finish bulk
// deliveries: up to this many more may be in flight to carry it.
constexpr int kExpressDeliveries = 2;
// For a while after the user's last input the page gets bulk output in
// small deliveries, few at a time. The web process handles its messages in
// order, each delivery copying its text twice before the page sees it, so a
// key (and the echo's own delivery) waits behind every delivery queued
// ahead of it: with megabyte batches, tens of milliseconds during a flood.
// The page parses far slower than even this window carries, so the flood's
// pace does not change; elsewhere deliveries stay large, which carries bulk
// output fastest.
constexpr auto kTypingWindow = std::chrono::seconds(1);
constexpr std::size_t kTypingDeliveryBytes = 64 * 1024;
constexpr std::size_t kTypingBytesInFlight = 160 * 1024;
constexpr int kTypingDeliveries = 2;
// The main-loop priority of bulk batches. Below the window's painting
// (G_PRIORITY_DEFAULT_IDLE) a key and its frame would no longer wait behind
// a flood's batches, but with it a 12 MB flood did not finish within five
// minutes on a badly loaded machine, which could not be told apart from the
// batches starving; bulk stays at the default. The echo leaves ahead of it
// all the same (the express front).
constexpr gint kBulkPriority = G_PRIORITY_DEFAULT;
// A stream's consecutive outputs join into one element up to this size: the
// page gives each element to its widget as one write, which the widget
// parses whole before it yields to keys and drawing.
constexpr std::size_t kStreamElementBytes = 64 * 1024;
// A run's text output in pieces of at least kPieceMinBytes travels apart
// from the deliveries when the web process has the program's own part
// (src/webext, loaded from kWebExtensionsDir beside the executable): each
// piece is written once into sealed shared memory whose descriptor goes to
// the page in a message, and the delivery names it by a random token; the
// page's string is made straight from it. Inline, the webview copies the
// delivery's text twice before the page parses it as JSON again. Measured
// here, 11 MB of `cat` output as text reached the page in about 120 ms
// against 175 ms inline. Smaller pieces, sessions' output and everything
// else stay inline. A run's consecutive outputs join into pieces of up to
// kPieceBytes: the runs' flow window is 1 MiB, so several stay in flight.
constexpr std::size_t kPieceMinBytes = 64 * 1024;
constexpr std::size_t kPieceBytes = 256 * 1024;
constexpr std::string_view kRunOutputEvent = "exec-output";
constexpr const char* kWebExtensionsDir = "webext";
constexpr const char* kPieceMessage = "pelko-output-piece";
constexpr const char* kPiecesReadyMessage = "pelko-output-ready";
// The page's delivery, called with the batch's JSON text as `batch` (kBatchArgument).
constexpr const char* kDeliverBody =
    "const p = window.__PELKO_INTERNALS__; if (p) p.__deliver(JSON.parse(batch));";

std::string data_home(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v && *v == '/') return v;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "/tmp") + "/" + fallback;
}

std::string js_text(JSCValue* value) {
  char* text = jsc_value_to_string(value);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// The first `chars` characters of a string value, without converting the
// rest of it (a foreign message may be large).
std::string js_text_prefix(JSCValue* value, std::size_t chars) {
  if (!jsc_value_is_string(value)) return "";
  JSCContext* ctx = jsc_value_get_context(value);
  JSCValue* slice = jsc_context_evaluate(ctx, "(function (s, n) { return s.slice(0, n); })", -1);
  JSCValue* limit = jsc_value_new_number(ctx, double(chars));
  JSCValue* args[] = {value, limit};
  JSCValue* start = jsc_value_function_callv(slice, 2, args);
  std::string out = start && jsc_value_is_string(start) ? js_text(start) : "";
  if (start) g_object_unref(start);
  g_object_unref(limit);
  g_object_unref(slice);
  return out;
}

// A failure text as it is sent: within kMaxFailureTextBytes.
std::string bounded_failure(std::string text) {
  if (text.size() <= kMaxFailureTextBytes) return text;
  const std::size_t keep_end = kMaxFailureTextBytes / 4;
  std::string end = text.substr(text.size() - keep_end);
  // Start the kept end at a character boundary.
  std::size_t skip = 0;
  while (skip < end.size() && (static_cast<unsigned char>(end[skip]) & 0xC0) == 0x80) ++skip;
  return echo_prefix(text, kMaxFailureTextBytes - keep_end) + end.substr(skip);
}

}  // namespace

GVariant* owned_variant(const GVariantType* type, std::string data) {
  auto* owned = new std::string(std::move(data));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GVariant* v = g_variant_ref_sink(g_variant_new_from_bytes(type, bytes, TRUE));
  g_bytes_unref(bytes);
  return v;
}

struct Window {
  WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  int width = 0, height = 0;  // last size reported to the page
};

struct BuiltApp : Host, std::enable_shared_from_this<BuiltApp> {
  std::shared_ptr<AppCore> core;
  Context context;
  InvokeHandler invoke;
  SetupHook setup;
  RunEventHandler on_run_event;
  std::string command_key;
  MessageQueueOf queue_of;
  std::shared_ptr<MessageIntake> intake;
  std::vector<std::string> scripts;  // injected into the page, in order
  PluginRegistry plugins;
  PressInfo press;
  std::string csp;  // with the injected scripts' hashes
  bool automation = false;
  std::thread::id main_thread;
  std::atomic<bool> loop_alive{false};
  std::atomic<std::uint64_t> page_generation{0};  // documents of window `main` replaced so far
  std::optional<int> exit_code;
  WebKitWebContext* web_context = nullptr;
  std::map<std::string, Window, std::less<>> windows;  // main thread only
  AssetTable assets{embedded_assets()};

  // Answers and events waiting for the next delivery, in order, each the
  // JSON text of one element of the page's batch array.
  std::mutex outbox_mutex;
  std::deque<OutItem> outbox;
  std::size_t outbox_bytes = 0;
  bool flush_idle_scheduled = false;   // outbox lock
  bool flush_timer_scheduled = false;  // outbox lock
  // The outbox's first this many items leave next, even above the limits
  // in flight: an echo and what must stay before it.
  std::size_t express_front = 0;  // outbox lock
  bool express_scheduled = false;  // outbox lock
  // When the page last sent input (steady clock ticks; 0: never).
  std::atomic<std::int64_t> input_at{0};
  int deliveries_in_flight = 0;        // main thread only
  std::size_t bytes_in_flight = 0;     // main thread only
  unsigned delivery_generation = 0;    // main thread only: a new page forgets deliveries in flight
  // Whether the current page of window `main` takes pieces by reference:
  // set by the web process's message at its start, cleared as a page starts
  // to load (kPiecesReadyMessage).
  std::atomic<bool> pieces_ready{false};

  AppHandle handle() { return AppHandle(core); }

  // Host
  bool run_on_main(std::function<void()> task) override {
    if (on_main_thread()) {
      task();
      return true;
    }
    if (!loop_alive) return false;
    auto* boxed = new std::function<void()>(std::move(task));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    return true;
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread; }

  Result<void> deliver_event(const std::string* label, std::string_view name, std::string payload) override {
    if (label && !windows_has(*label)) return fail("window not found: " + *label);
    if (!loop_alive) return fail("the event loop is not running");
    // Event names need no escaping (is_valid_event_name).
    std::string item;
    item.reserve(name.size() + payload.size() + 7);
    item += "[0,\"";
    item += name;
    item += "\",";
    item += payload;
    item += ']';
    post(OutItem{std::move(item), {}, {}}, false);
    return {};
  }

  Result<void> deliver_stream(std::string_view name, std::string_view members_json,
                              std::string_view bytes, bool urgent, StreamForm form) override {
    if (!loop_alive) return fail("the event loop is not running");
    const bool text = form == StreamForm::Text;
    const std::size_t joined = text && name == kRunOutputEvent && pieces_ready.load(std::memory_order_relaxed)
        ? kPieceBytes : kStreamElementBytes;
    std::lock_guard lock(outbox_mutex);
    if (urgent) {
      expedite_locked(name, members_json);
      OutItem* last = express_front ? &outbox[express_front - 1] : nullptr;
      if (last && last->same_stream(name, members_json, text) &&
          last->bytes.size() + bytes.size() <= joined) {
        last->bytes += bytes;
        outbox_bytes += bytes.size();
      } else {
        OutItem item{std::string(members_json), std::string(name), std::string(bytes), text};
        outbox_bytes += item.size();
        outbox.insert(outbox.begin() + std::ptrdiff_t(express_front), std::move(item));
        ++express_front;
      }
      schedule_express_locked();
      return {};
    }
    if (!outbox.empty() && outbox.size() > express_front) {
      OutItem& last = outbox.back();
      if (last.same_stream(name, members_json, text) && last.bytes.size() + bytes.size() <= joined) {
        last.bytes += bytes;
        outbox_bytes += bytes.size();
        schedule_locked(false);
        return {};
      }
    }
    OutItem item{std::string(members_json), std::string(name), std::string(bytes), text};
    outbox_bytes += item.size();
    outbox.push_back(std::move(item));
    schedule_locked(false);
    return {};
  }

  void note_user_input() override {
    input_at.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }

  void expedite_stream(std::string_view name, std::string_view members_json) override {
    std::lock_guard lock(outbox_mutex);
    if (expedite_locked(name, members_json)) schedule_express_locked();
  }

  // The stream's waiting output to the express front (see
  // expedite_stream_items). True when something waits there.
  bool expedite_locked(std::string_view name, std::string_view members_json) {
    express_front = expedite_stream_items(outbox, express_front, name, members_json);
    return express_front > 0;
  }

  bool windows_has(std::string_view label) const {
    // Labels are fixed by the configuration; only `main` is ever created.
    for (const auto& w : context.windows)
      if (w.label == label) return true;
    return false;
  }

  bool has_window(std::string_view label) const override {
    if (on_main_thread()) return windows.find(label) != windows.end();
    return windows_has(label) && loop_alive;
  }

  bool request_exit(std::optional<int> code) override {
    if (!loop_alive) return false;
    auto self = shared_from_this();
    return run_on_main_queued([self, code] { self->handle_exit_request(code); });
  }

  bool request_close(std::string_view label) override {
    if (!loop_alive) return false;
    auto self = shared_from_this();
    std::string l(label);
    return run_on_main_queued([self, l] {
      auto it = self->windows.find(l);
      if (it != self->windows.end()) gtk_window_close(GTK_WINDOW(it->second.window));
    });
  }

  [[noreturn]] void exit_now(int code) override { end_process(code); }

  bool toggle_window_visible(std::string_view label) override {
    auto it = windows.find(label);
    if (it == windows.end()) return false;
    GtkWidget* w = it->second.window;
    if (gtk_widget_get_visible(w) && has_input_focus(w)) {
      gtk_widget_hide(w);
    } else {
      gtk_widget_show(w);
      gtk_window_deiconify(GTK_WINDOW(w));
      gtk_window_present(GTK_WINDOW(w));
    }
    return true;
  }

  bool run_on_main_queued(std::function<void()> task) {
    auto* boxed = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    return true;
  }

  // Outbox: items go to the page in the order they were posted, many at a
  // time. `urgent`: an answer, which leaves with the next main-loop turn.
  // So does an event that finds nothing waiting (a run's end, say): there
  // is no batch for it to join, and the page would only wait for it. What
  // follows it within the same turn still leaves with it.
  void post(OutItem item, bool urgent) {
    std::lock_guard lock(outbox_mutex);
    const bool alone = outbox.empty();
    outbox_bytes += item.size();
    outbox.push_back(std::move(item));
    schedule_locked(urgent || alone);
  }

  void schedule_locked(bool urgent) {
    if ((urgent || outbox_bytes >= kBatchBytes) && !flush_idle_scheduled) {
      flush_idle_scheduled = true;
      schedule_flush(0, urgent ? G_PRIORITY_DEFAULT : kBulkPriority);
    } else if (!flush_timer_scheduled && !flush_idle_scheduled) {
      flush_timer_scheduled = true;
      schedule_flush(kFlushDelayMs, kBulkPriority);
    }
  }

  // The express front leaves with the next main-loop turn, whatever waits.
  void schedule_express_locked() {
    if (express_scheduled) return;
    express_scheduled = true;
    schedule_flush(0, G_PRIORITY_DEFAULT);
  }

  // Called with the outbox lock held; the flush itself runs on the main thread.
  void schedule_flush(guint delay_ms, gint priority) {
    auto* self = new std::shared_ptr<BuiltApp>(shared_from_this());
    auto run = [](gpointer p) -> gboolean {
      (*static_cast<std::shared_ptr<BuiltApp>*>(p))->flush();
      return G_SOURCE_REMOVE;
    };
    auto drop = [](gpointer p) { delete static_cast<std::shared_ptr<BuiltApp>*>(p); };
    if (delay_ms == 0) g_idle_add_full(priority, run, self, drop);
    else g_timeout_add_full(priority, delay_ms, run, self, drop);
  }

  // Hands the outbox (up to kDeliveryBytes) to the page as one call of its
  // delivery function, the batch passed as an argument (no script text to
  // parse).
  void flush() {
    // A finished delivery flushes again. Above the limits only the express
    // front leaves, in at most kExpressDeliveries more.
    bool limited = deliveries_in_flight >= kMaxDeliveriesInFlight || bytes_in_flight >= kMaxBytesInFlight;
    const bool typing = typed_recently();
    if (typing && (deliveries_in_flight >= kTypingDeliveries || bytes_in_flight >= kTypingBytesInFlight)) limited = true;
    const std::size_t most = typing ? kTypingDeliveryBytes : kDeliveryBytes;
    std::vector<OutItem> items;
    {
      std::lock_guard lock(outbox_mutex);
      express_scheduled = false;
      flush_idle_scheduled = false;
      flush_timer_scheduled = false;
      // A limited flush leaves the rest to `delivered`.
      if (limited && (express_front == 0 || deliveries_in_flight >= kMaxDeliveriesInFlight + kExpressDeliveries)) return;
      if (outbox.empty()) return;
      std::size_t size = 0;
      while (!outbox.empty() && (!limited || express_front > 0) &&
             (items.empty() || size + outbox.front().size() <= most)) {
        size += outbox.front().size();
        outbox_bytes -= outbox.front().size();
        items.push_back(std::move(outbox.front()));
        outbox.pop_front();
        if (express_front) --express_front;
      }
      if (!outbox.empty()) {
        flush_idle_scheduled = true;
        schedule_flush(0, express_front ? G_PRIORITY_DEFAULT : kBulkPriority);
      }
    }
    auto it = windows.find("main");
    if (it == windows.end() || !it->second.view) return;
    // Pieces leave before the delivery that names them, on the same
    // connection to the web process, so they are there when it runs.
    // They count as the delivery's own bytes in flight: the web process
    // holds them until the page has taken them.
    std::vector<std::string> tokens(items.size());
    std::size_t referenced = 0;
    if (pieces_ready.load(std::memory_order_relaxed))
      for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].text && items[i].name == kRunOutputEvent && items[i].bytes.size() >= kPieceMinBytes) {
          tokens[i] = send_piece(it->second.view, items[i].bytes);
          if (!tokens[i].empty()) referenced += items[i].bytes.size();
        }
    // Written here, off the lock: the streams keep posting meanwhile; in
    // one buffer of its final size, which becomes the argument as it is.
    std::size_t text_size = 2;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const OutItem& item = items[i];
      text_size += !tokens[i].empty() ? item.name.size() + item.json.size() + tokens[i].size() + 48
                 : item.name.empty()  ? item.json.size() + 1
                                      : stream_text_size(item);
    }
    std::string batch;
    batch.reserve(text_size + kBatchArgumentsOverhead);
    begin_batch_arguments(batch);
    batch += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      const OutItem& item = items[i];
      if (!tokens[i].empty()) {
        append_stream_reference(batch, item, tokens[i]);
        continue;
      }
      if (!item.name.empty()) {
        append_stream(batch, item);
        continue;
      }
      if (batch.back() != '[') batch += ',';
      batch += item.json;
    }
    batch += ']';
    end_batch_arguments(batch);
    const std::size_t size = batch.size() + referenced;
    GVariant* args = owned_variant(G_VARIANT_TYPE_VARDICT, std::move(batch));
    ++deliveries_in_flight;
    bytes_in_flight += size;
    auto* done = new Delivery{shared_from_this(), delivery_generation, size};
    webkit_web_view_call_async_javascript_function(
        it->second.view, kDeliverBody, -1, args, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer p) {
          std::unique_ptr<Delivery> done(static_cast<Delivery*>(p));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (value) g_object_unref(value);
          if (error) g_error_free(error);
          done->app->delivered(*done);
        },
        done);
    g_variant_unref(args);
  }

  // Sends a run's text output to the page as a piece (see kPieceMinBytes):
  // its text, ill-formed UTF-8 replaced as the inline form replaces it, in
  // sealed shared memory. Its token, or nothing when it could not be made
  // (the output then goes inline).
  static std::string send_piece(WebKitWebView* view, const std::string& bytes) {
    std::string repaired;
    std::string_view text = bytes;
    if (!valid_utf8(text)) text = repaired = utf8_repair(text);
    const int fd = memfd_create("pelko-output", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return {};
    std::size_t at = 0;
    while (at < text.size()) {
      const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += std::size_t(n);
    }
    if (at != text.size() || fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
      close(fd);
      return {};
    }
    std::uint8_t raw[16];
    random_bytes(raw);
    std::string token = hex_encode(raw);
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // owns fd now
    WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
        kPieceMessage, g_variant_new("(st)", token.c_str(), guint64(text.size())), fds);
    g_object_unref(fds);
    webkit_web_view_send_message_to_page(view, message, nullptr, nullptr, nullptr);
    return token;
  }

  // The web process's part says the page that starts takes pieces: only
  // heeded for our own page.
  static gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer) {
    if (std::strcmp(webkit_user_message_get_name(message), kPiecesReadyMessage) != 0) return FALSE;
    const char* uri = webkit_web_view_get_uri(view);
    if (uri && is_own_origin(uri)) instance->pieces_ready.store(true, std::memory_order_relaxed);
    return TRUE;
  }

  bool typed_recently() const {
    const std::int64_t at = input_at.load(std::memory_order_relaxed);
    if (at == 0) return false;
    const auto since = std::chrono::steady_clock::now().time_since_epoch() - std::chrono::steady_clock::duration(at);
    return since < kTypingWindow;
  }

  struct Delivery {
    std::shared_ptr<BuiltApp> app;
    unsigned generation;
    std::size_t bytes;
  };

  void delivered(const Delivery& d) {
    if (d.generation != delivery_generation) return;
    --deliveries_in_flight;
    bytes_in_flight -= d.bytes;
    // The next batch waits its turn (kBulkPriority); an echo leaves now.
    {
      std::lock_guard lock(outbox_mutex);
      if (!express_front) {
        if (!outbox.empty() && !flush_idle_scheduled) {
          flush_idle_scheduled = true;
          schedule_flush(0, kBulkPriority);
        }
        return;
      }
    }
    flush();
  }

  // A page that starts loading will never finish the old page's deliveries.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_STARTED) return;
    instance->pieces_ready.store(false, std::memory_order_relaxed);
    ++instance->delivery_generation;
    instance->deliveries_in_flight = 0;
    instance->bytes_in_flight = 0;
    instance->flush();
  }

  void answer(std::uint64_t id, const Result<Json>& result) {
    std::string item = "[1," + std::to_string(id) + (result ? ",true," : ",false,");
    if (result) append_text(item, *result);
    else append_text(item, Json(bounded_failure(result.error())));
    item += ']';
    post(OutItem{std::move(item), {}, {}}, true);
  }

  // A message read from the page, in its turn. Only our own page's
  // messages with this process's key run anything; every other one with an
  // id is refused, and one without an id cannot be answered.
  void on_read(MessageIntake::Arrival arrival) {
    if (!arrival.message) return;
    PageMessage& msg = *arrival.message;
    auto self = shared_from_this();
    std::uint64_t id = msg.id;
    std::uint64_t generation = page_generation.load();
    Resolver resolve = [self, id, generation](Result<Json> r) {
      if (self->page_generation.load() == generation) self->answer(id, r);
    };
    if (!arrival.own_page) {
      resolve(fail(not_allowed_text(msg.cmd)));
      return;
    }
    if (msg.refusal) {
      resolve(fail(*msg.refusal));
      return;
    }
    if (msg.cmd.starts_with("plugin:")) {
      plugins.invoke(msg.cmd, msg.payload, handle(), resolve);
      return;
    }
    std::string name = msg.cmd;
    if (!invoke || !invoke(name, std::move(msg.payload), handle(), resolve)) {
      resolve(fail("Command " + echo_prefix(name) + " not found"));
    }
  }

  // The relay's channel: a message whole ("..."), a piece of a long one
  // ([n, last, "..."]), or a new page's relay starting ([0]).
  static gboolean on_relay_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer data) {
    auto* w = static_cast<Window*>(data);
    const char* uri = webkit_web_view_get_uri(w->view);
    take_relayed(value, uri && is_own_origin(uri));
    JSCValue* ack = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, ack);
    g_object_unref(ack);
    return TRUE;
  }

  static void take_relayed(JSCValue* value, bool own_page) {
    MessageIntake& intake = *instance->intake;
    if (jsc_value_is_string(value)) {
      intake.whole(js_text(value), own_page);
      return;
    }
    if (!jsc_value_is_array(value)) return;
    JSCValue* n = jsc_value_object_get_property_at_index(value, 0);
    JSCValue* last = jsc_value_object_get_property_at_index(value, 1);
    JSCValue* text = jsc_value_object_get_property_at_index(value, 2);
    if (jsc_value_is_number(n) && jsc_value_to_double(n) == 0) {
      intake.new_page();
    } else if (jsc_value_is_number(n) && jsc_value_is_boolean(last) && jsc_value_is_string(text)) {
      intake.piece(std::uint64_t(jsc_value_to_double(n)), jsc_value_to_boolean(last), js_text(text), own_page);
    }
    g_object_unref(n);
    g_object_unref(last);
    g_object_unref(text);
  }

  // The page world's channel: nothing of ours posts there, so whoever does
  // (a frame, a page script) is refused, with the command it named.
  static gboolean on_foreign_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                     gpointer) {
    auto cmd = peek_command_name(js_text_prefix(value, kRefusalPeekChars));
    webkit_script_message_reply_return_error_message(reply, not_allowed_text(cmd.value_or("")).c_str());
    return TRUE;
  }

  static void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<BuiltApp*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    std::string host = parsed && g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
    std::string path = parsed ? g_uri_get_path(parsed) : "/";
    if (parsed) g_uri_unref(parsed);
    if (host != "localhost") {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    AssetResponse r = self->assets.serve(path, self->csp);
    // The answer reads the table's decoded copy; it holds it until WebKit is done.
    auto* owner = new std::shared_ptr<const std::string>(r.owner);
    GBytes* bytes = g_bytes_new_with_free_func(r.body.data(), r.body.size(), [](gpointer p) {
      delete static_cast<std::shared_ptr<const std::string>*>(p);
    }, owner);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
    webkit_uri_scheme_response_set_status(response, r.status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!r.csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", r.csp.c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", kOrigin);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Undecorated windows get their edges back: a press near an edge starts a
  // resize drag, and the pointer shows which edge it is on.
  static bool edge_at(GtkWidget* widget, double x, double y, GdkWindowEdge* edge) {
    GtkWindow* top = GTK_WINDOW(gtk_widget_get_toplevel(widget));
    if (!gtk_window_get_resizable(top) || gtk_window_is_maximized(top)) return false;
    int w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
    bool l = x < kResizeBorder, r = x >= w - kResizeBorder, t = y < kResizeBorder, b = y >= h - kResizeBorder;
    if (t && l) *edge = GDK_WINDOW_EDGE_NORTH_WEST;
    else if (t && r) *edge = GDK_WINDOW_EDGE_NORTH_EAST;
    else if (b && l) *edge = GDK_WINDOW_EDGE_SOUTH_WEST;
    else if (b && r) *edge = GDK_WINDOW_EDGE_SOUTH_EAST;
    else if (t) *edge = GDK_WINDOW_EDGE_NORTH;
    else if (b) *edge = GDK_WINDOW_EDGE_SOUTH;
    else if (l) *edge = GDK_WINDOW_EDGE_WEST;
    else if (r) *edge = GDK_WINDOW_EDGE_EAST;
    else return false;
    return true;
  }

  static gboolean on_press(GtkWidget* widget, GdkEventButton* ev, gpointer) {
    if (ev->type == GDK_BUTTON_PRESS)
      instance->press = PressInfo{int(ev->button), int(ev->x_root), int(ev->y_root), ev->time};
    GdkWindowEdge edge;
    if (ev->button != 1 || ev->type != GDK_BUTTON_PRESS || !edge_at(widget, ev->x, ev->y, &edge)) return FALSE;
    gtk_window_begin_resize_drag(GTK_WINDOW(gtk_widget_get_toplevel(widget)), edge, ev->button, int(ev->x_root),
                                 int(ev->y_root), ev->time);
    return TRUE;
  }

  static gboolean on_motion(GtkWidget* widget, GdkEventMotion* ev, gpointer) {
    static const char* names[] = {"nw-resize", "n-resize", "ne-resize", "w-resize",
                                  "e-resize",  "sw-resize", "s-resize", "se-resize"};
    GdkWindowEdge edge;
    GdkWindow* gw = gtk_widget_get_window(gtk_widget_get_toplevel(widget));
    if (edge_at(widget, ev->x, ev->y, &edge)) {
      GdkCursor* c = gdk_cursor_new_from_name(gdk_window_get_display(gw), names[edge]);
      gdk_window_set_cursor(gw, c);
      if (c) g_object_unref(c);
    } else {
      gdk_window_set_cursor(gw, nullptr);
    }
    return FALSE;
  }

  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* ev, gpointer data) {
    auto* w = static_cast<Window*>(data);
    int scale = gtk_widget_get_scale_factor(widget);
    if (ev->width != w->width || ev->height != w->height) {
      w->width = ev->width;
      w->height = ev->height;
      (void)instance->handle().emit_to(w->config.label, "pelko://resize",
                                       Json{{"width", ev->width * scale}, {"height", ev->height * scale}});
    }
    return FALSE;
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (ev->changed_mask & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_FULLSCREEN))
      (void)instance->handle().emit_to(w->config.label, "pelko://resize",
                                       Json{{"width", w->width}, {"height", w->height}});
    return FALSE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    (void)instance->handle().emit_to(w->config.label, "pelko://close-requested", Json());
    RunEvent ev{RunEvent::Kind::CloseRequested};
    ev.label = w->config.label;
    instance->on_run_event(instance->handle(), ev);
    return ev.prevented ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    std::string label = w->config.label;
    instance->windows.erase(label);
    // The last window gone: the shell asks to exit, without a code.
    if (instance->windows.empty()) instance->handle_exit_request(std::nullopt);
  }

  // Answers still owed to the old page, and whatever was queued for it,
  // belong to no one in the new one, whose call ids start again at 1; the
  // core ends what the old page owned.
  void page_replaced(const std::string& label) {
    page_generation.fetch_add(1);
    {
      std::lock_guard lock(outbox_mutex);
      outbox.clear();
      express_front = 0;
    }
    RunEvent ev{RunEvent::Kind::PageReplaced};
    ev.label = label;
    on_run_event(handle(), ev);
  }

  void handle_exit_request(std::optional<int> code) {
    RunEvent ev{RunEvent::Kind::ExitRequested};
    ev.code = code;
    on_run_event(handle(), ev);
    if (ev.prevented) return;
    exit_code = code.value_or(0);
    gtk_main_quit();
  }

  WebKitWebView* create_view(bool controlled_by_automation) {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                                       "user-content-manager", manager,
                                                       "is-controlled-by-automation", controlled_by_automation,
                                                       nullptr));
    g_object_unref(manager);
    // First, so that it listens before the bridge can send; like every
    // script of ours, only in documents of our own origin.
    const char* const own_documents[] = {kOwnDocumentsPattern, nullptr};
    WebKitUserScript* relay = webkit_user_script_new_for_world(
        std::string(relay_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, own_documents, nullptr);
    webkit_user_content_manager_add_script(manager, relay);
    webkit_user_script_unref(relay);
    add_page_scripts(manager, scripts);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, automation || std::getenv("PELKO_CONSOLE"));
    webkit_settings_set_enable_developer_extras(settings, std::getenv("PELKO_DEVTOOLS") != nullptr);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    // Without a GPU the page is drawn in software and handed over in shared
    // memory, never composited: measured here, compositing on the software
    // GL put a key's echo on the screen 40% later with the DOM renderer and
    // twice as late with WebGL. The toolkit's GL is off for this process
    // (prepare_webview_environment), which keeps WebKit from compositing
    // already; this holds it so when the user's own GDK_GL turns that on.
    if (!gpu_render_node())
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    return view;
  }

  Result<void> create_window(const WindowConfig& cfg, bool controlled_by_automation) {
    auto [it, inserted] = windows.emplace(cfg.label, Window{cfg});
    if (!inserted) return fail("a window with label `" + cfg.label + "` already exists");
    Window& w = it->second;
    // The view first, and its page asked for at once: the web process starts
    // while the window is made (the toolkit's first window loads its theme).
    w.view = create_view(controlled_by_automation);
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(w.view);
    g_signal_connect(manager, "script-message-with-reply-received::pelkoRelay", G_CALLBACK(on_relay_message), &w);
    g_signal_connect(manager, "script-message-with-reply-received::pelko", G_CALLBACK(on_foreign_message), &w);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, kRelayChannel, kBridgeWorld) ||
        !webkit_user_content_manager_register_script_message_handler_with_reply(manager, kPageChannel, nullptr)) {
      g_object_ref_sink(w.view);
      g_object_unref(w.view);
      windows.erase(it);
      return fail("cannot register the command channel");
    }
    std::string label = cfg.label;
    guard_page(w.view, cfg.drag_drop,
               PageGuardHooks{[this, label](std::string_view name, const Json& payload) {
                                (void)handle().emit_to(label, name, payload);
                              },
                              [this, label] { page_replaced(label); }});
    g_signal_connect(w.view, "close", G_CALLBACK(+[](WebKitWebView* v, gpointer) {
                       gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(v)));
                     }), nullptr);
    g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    if (cfg.label == "main") g_signal_connect(w.view, "user-message-received", G_CALLBACK(on_user_message), nullptr);
    std::string url = std::string(kOrigin) + "/" + cfg.url;
    webkit_web_view_load_uri(w.view, url.c_str());
    // WebKit looked for the device as it started the web process, once.
    if (std::exchange(g_set_render_device, false)) unsetenv("WEBKIT_WEB_RENDER_DEVICE_FILE");

    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gw = GTK_WINDOW(w.window);
    gtk_window_set_title(gw, cfg.title.c_str());
    gtk_window_set_default_size(gw, cfg.width, cfg.height);
    GdkGeometry hints{};
    hints.min_width = cfg.min_width;
    hints.min_height = cfg.min_height;
    gtk_window_set_geometry_hints(gw, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(gw, cfg.resizable);
    gtk_window_set_decorated(gw, cfg.decorations);
    gtk_window_set_role(gw, cfg.label.c_str());
    GBytes* px = g_bytes_new(context.icon_rgba.data(), context.icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(px, GDK_COLORSPACE_RGB, TRUE, 8, context.icon_size, context.icon_size,
                                                context.icon_size * 4);
    gtk_window_set_icon(gw, icon);
    g_object_unref(icon);
    g_bytes_unref(px);
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
    gtk_widget_add_events(GTK_WIDGET(w.view), GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK);
    g_signal_connect(w.view, "button-press-event", G_CALLBACK(on_press), nullptr);
    g_signal_connect(w.view, "motion-notify-event", G_CALLBACK(on_motion), nullptr);
    g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), &w);
    g_signal_connect(w.window, "configure-event", G_CALLBACK(on_configure), &w);
    g_signal_connect(w.window, "window-state-event", G_CALLBACK(on_window_state), &w);
    g_signal_connect(w.window, "destroy", G_CALLBACK(on_destroy), &w);
    if (cfg.visible) gtk_widget_show_all(w.window);
    if (cfg.focus) gtk_window_present(gw);
    return {};
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "pelko");
    webkit_application_info_set_version(info, 0, 43, 16);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer) -> WebKitWebView* {
                       auto it = instance->windows.find("main");
                       if (it == instance->windows.end()) {
                         for (const auto& cfg : instance->context.windows)
                           if (cfg.label == "main") (void)instance->create_window(cfg, true);
                         it = instance->windows.find("main");
                       }
                       return it == instance->windows.end() ? nullptr : it->second.view;
                     }), nullptr);
  }

  static BuiltApp* instance;
};

BuiltApp* BuiltApp::instance = nullptr;

GtkWidget* find_window(std::string_view label) {
  if (!BuiltApp::instance) return nullptr;
  auto it = BuiltApp::instance->windows.find(label);
  return it == BuiltApp::instance->windows.end() ? nullptr : it->second.window;
}

void prepare_webview_environment() {
  // The web and network processes' allocator keeps its first threshold for
  // giving large blocks their own mapping. By default each large block freed
  // raises it, so later large blocks of the start come from the heap and,
  // once freed, leave holes there that are not given back: measured here,
  // about 4 MiB of the web process at start. (WebKit's own objects have an
  // allocator of their own; this is the libraries' heap.) This process keeps
  // the default (it read its own settings as it started). The user's own
  // settings win; the user's programs never see ours.
  if (!std::getenv("GLIBC_TUNABLES") && setenv("GLIBC_TUNABLES", kWebProcessAllocatorTunables, 1) == 0)
    pelko_lib::platform::withhold_from_children("GLIBC_TUNABLES");
  // Without a GPU the buffer renderer runs on a software GL: it costs the
  // web process about 100 MiB and seconds of start-up and draws nothing
  // faster than the shared-memory path. With a GPU, WebKit's own choice
  // stands.
  if (gpu_render_node()) return;
  // WebKit may read it again whenever it starts a web process, so it stays
  // set here; the user's shells and programs never see it.
  if (!std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") && setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1) == 0)
    pelko_lib::platform::withhold_from_children("WEBKIT_DISABLE_DMABUF_RENDERER");
  // This process then draws no GL at all: the page's pictures come from the
  // web process in shared memory and are painted with cairo. Still, the
  // toolkit probes GLX when it opens the display, and WebKit opens an EGL
  // display when it starts the web process, only to look for the GPU's
  // device. Each loads the software GL (Mesa and LLVM, tens of MiB to map
  // and relocate) on the way to the first window and the page. The toolkit
  // is told not to use GL (its visuals stay the display's defaults, which
  // draw the same pixels; the web process, which inherits it, draws through
  // EGL directly and never through the toolkit), and with no DRM device at
  // all WebKit is told the device instead of asking EGL for one: a file that
  // is no DRM device, so it finds none, as EGL would have, and the web
  // process draws as before. The user's own values win.
  if (!std::getenv("GDK_GL")) g_set_gdk_gl = setenv("GDK_GL", "disable", 1) == 0;
  if (!any_drm_node() && !std::getenv("WEBKIT_WEB_RENDER_DEVICE_FILE"))
    g_set_render_device = setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null", 1) == 0;
}

PressInfo last_press() { return BuiltApp::instance ? BuiltApp::instance->press : PressInfo{}; }

App::Builder::Builder() : core_(std::make_shared<AppCore>()) {
  std::uint8_t key[16];
  random_bytes(key);
  command_key_ = z85_encode(key);
}

App::Builder& App::Builder::plugin(std::string key) {
  plugins_.push_back(std::move(key));
  return *this;
}
App::Builder& App::Builder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}
App::Builder& App::Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
App::Builder& App::Builder::message_queues(MessageQueueOf queue_of) {
  queue_of_ = std::move(queue_of);
  return *this;
}
App::Builder& App::Builder::automation(bool allowed) {
  automation_ = allowed;
  return *this;
}

Result<App> App::Builder::build(Context context) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail("cannot open a display (set DISPLAY, or run under xvfb-run)");
  }
  // The toolkit read it as it started.
  if (std::exchange(g_set_gdk_gl, false)) unsetenv("GDK_GL");
  install_hotkey_backend();
  auto impl = std::make_shared<BuiltApp>();
  impl->core = core_;
  impl->invoke = std::move(invoke_);
  impl->setup = std::move(setup_);
  impl->automation = automation_;
  impl->command_key = command_key_;
  // Without a rule every command keeps to one order; the shell's own
  // commands never wait for one.
  impl->queue_of = [queue_of = queue_of_](std::string_view cmd) {
    if (cmd.starts_with("plugin:")) return kNoQueue;
    return queue_of ? queue_of(cmd) : 0;
  };
  std::weak_ptr<BuiltApp> weak = impl;
  auto core = core_;
  impl->intake = std::make_shared<MessageIntake>(MessageIntake::Hooks{
      command_key_,
      [core](std::function<void()> read) { core->blocking.submit(std::move(read)); },
      [weak](std::function<void()> task) {
        if (auto app = weak.lock(); app && app->loop_alive) app->run_on_main_queued(std::move(task));
      },
      [weak](std::string_view cmd) {
        auto app = weak.lock();
        return app ? app->queue_of(cmd) : kNoQueue;
      },
      [weak](MessageIntake::Arrival arrival) {
        if (auto app = weak.lock()) app->on_read(std::move(arrival));
      }});
  impl->scripts = injected_scripts(command_key_, webgl_drawing());
  impl->main_thread = std::this_thread::get_id();
  std::string csp = context.csp;
  std::string hashes;
  for (const auto& h : injected_script_hashes(impl->scripts)) hashes += " " + h;
  if (auto pos = csp.find("script-src 'self'"); pos != std::string::npos)
    csp.insert(pos + std::string_view("script-src 'self'").size(), hashes);
  impl->csp = csp;
  impl->context = std::move(context);
  add_core_plugins(impl->plugins, impl->context.version, impl->context.product_name, impl->context.identifier);
  add_gtk_plugins(impl->plugins);

  std::string data_dir = data_home("XDG_DATA_HOME", ".local/share") + "/" + impl->context.identifier;
  std::string cache_dir = data_home("XDG_CACHE_HOME", ".cache") + "/" + impl->context.identifier;
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitMemoryPressureSettings* budget = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(budget, kWebProcessBudgetMB);
  webkit_memory_pressure_settings_set_conservative_threshold(budget, kGiveBackFraction);
  webkit_memory_pressure_settings_set_strict_threshold(budget, kStrictFraction);
  webkit_memory_pressure_settings_set_poll_interval(budget, kMemoryCheckS);
  impl->web_context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                      "memory-pressure-settings", budget, nullptr));
  webkit_memory_pressure_settings_free(budget);
  g_object_unref(data);
  // One page, served from memory: the smallest cache that still keeps what
  // the page preloads. The one-document viewer's keeps nothing no one holds
  // yet, so every module the page preloaded was fetched a second time.
  webkit_web_context_set_cache_model(impl->web_context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  // The web process's own part of the program, beside the executable; a
  // build without it delivers everything inline.
  std::error_code ec;
  const auto extensions = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / kWebExtensionsDir;
  if (!ec && std::filesystem::is_directory(extensions, ec)) {
    webkit_web_context_set_web_extensions_directory(impl->web_context, extensions.c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(
        impl->web_context, g_variant_new_string((std::string(kOrigin) + "/").c_str()));
  }
  webkit_web_context_register_uri_scheme(impl->web_context, kScheme, BuiltApp::serve_scheme, impl.get(), nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(impl->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);
  if (automation_) {
    webkit_web_context_set_automation_allowed(impl->web_context, TRUE);
    g_signal_connect(impl->web_context, "automation-started", G_CALLBACK(BuiltApp::on_automation_started), nullptr);
  }
  core_->host = impl;
  BuiltApp::instance = impl.get();
  App app;
  app.impl_ = impl;
  return app;
}

AppHandle App::handle() const { return impl_->handle(); }

void App::run(RunEventHandler on_run_event) {
  BuiltApp& a = *impl_;
  a.on_run_event = std::move(on_run_event);
  a.loop_alive = true;
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer) -> gboolean {
        BuiltApp& a = *BuiltApp::instance;
        // In automation mode the driver asks for the window itself.
        if (!a.automation) {
          for (const auto& cfg : a.context.windows) {
            if (!cfg.create) continue;
            if (auto r = a.create_window(cfg, false); !r) {
              std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
              end_process(101);
            }
          }
        }
        if (a.setup) {
          if (auto r = a.setup(a.handle()); !r) {
            std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
            end_process(101);
          }
        }
        RunEvent ready{RunEvent::Kind::Ready};
        a.on_run_event(a.handle(), ready);
        // What start-up freed stays in the allocator's heaps, held by this
        // process, until it is handed back; that walks every heap, so it
        // runs on a worker thread, not in the toolkit's turns.
        g_timeout_add_seconds(
            kStartSettledS,
            [](gpointer) -> gboolean {
              if (BuiltApp::instance) BuiltApp::instance->core->blocking.submit([] { malloc_trim(0); });
              return G_SOURCE_REMOVE;
            },
            nullptr);
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
  gtk_main();
  a.loop_alive = false;
  RunEvent final_exit{RunEvent::Kind::Exit};
  a.on_run_event(a.handle(), final_exit);
  int code = a.exit_code.value_or(0);
  std::fflush(nullptr);
  if (code == kRestartExitCode) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
      exe[n] = 0;
      std::string args = a.automation ? "--automation" : "";
      char* argv[] = {exe, a.automation ? args.data() : nullptr, nullptr};
      execv(exe, argv);
    }
    end_process(0);
  }
  end_process(code);
}

}  // namespace pelko_lib::shell
