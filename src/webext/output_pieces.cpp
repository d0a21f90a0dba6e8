// The program's own part of the web process: large pieces of a run's text
// output arrive here as sealed shared memory, named by a token, and our page
// takes each one as a string by its token. The text then reaches the page
// by one read and the string's own conversion, where the page's delivery
// argument is copied twice by the webview before the page parses it once
// more as JSON. A string, not an array buffer over the memory for the page
// to decode: the engine's hardened heap ends the process when an array
// buffer is made over memory it did not allocate, and one copied into its
// heap and decoded in the page saved little over the inline form.
//
// The core sends a piece (a message to the page with its memory's file
// descriptor) just before the delivery that names it, over the same
// connection, so a piece is here by the time its delivery runs. A token
// that is not here (never sent, taken already, dropped when the page
// changed or when too much was held) gets an error, never a wait.
//
// Only the main frame of our own page, in its main world, gets the function
// that takes pieces; the origin comes from the core, which also learns from
// a message at each such page start that pieces may be sent by reference.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>

namespace {

constexpr const char* kPieceMessage = "pelko-output-piece";
constexpr const char* kReadyMessage = "pelko-output-ready";
constexpr const char* kGlobal = "__PELKO_OUTPUT__";
constexpr int kRequiredSeals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW;
// Pieces are bounded by the runs' flow control, which the page drives; this
// only keeps a page that takes nothing from filling the process.
constexpr std::size_t kMaxHeldBytes = 64 * 1024 * 1024;
constexpr std::size_t kMaxHeldPieces = 512;  // each holds a descriptor
constexpr std::size_t kMaxPieceBytes = 16 * 1024 * 1024;

// A piece's memory is read into one buffer that serves every piece, not
// mapped: mapping it faulted its pages in one by one, and unmapping it
// stopped the process's other threads to flush their view of it.
struct Piece {
  int fd = -1;
  std::size_t size = 0;
};

struct Held {
  std::string origin;  // our page's origin with its slash, from the core
  std::unordered_map<std::string, Piece> pieces;
  std::deque<std::string> order;  // tokens as they came (some taken since)
  std::size_t bytes = 0;
  std::string buffer;
};

Held* held = nullptr;

void release(Piece p) {
  if (p.fd >= 0) close(p.fd);
}

void forget(const std::string& token) {
  auto it = held->pieces.find(token);
  if (it == held->pieces.end()) return;
  held->bytes -= it->second.size;
  release(it->second);
  held->pieces.erase(it);
}

void forget_all() {
  for (auto& [token, piece] : held->pieces) release(piece);
  held->pieces.clear();
  held->order.clear();
  held->bytes = 0;
}

// Takes a piece's memory only as the core makes it: sealed against any
// change, of the size the message names.
bool acceptable(int fd, std::size_t size) {
  if (size == 0 || size > kMaxPieceBytes) return false;
  const int seals = fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & kRequiredSeals) != kRequiredSeals) return false;
  struct stat st{};
  return fstat(fd, &st) == 0 && std::size_t(st.st_size) == size;
}

// The piece's bytes into the shared buffer.
bool read_piece(const Piece& piece, std::string& into) {
  into.resize(piece.size);
  std::size_t at = 0;
  while (at < piece.size) {
    const ssize_t n = pread(piece.fd, into.data() + at, piece.size - at, off_t(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += std::size_t(n);
  }
  return true;
}

gboolean on_message(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), kPieceMessage) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(st)")) || !fds ||
      g_unix_fd_list_get_length(fds) != 1)
    return TRUE;
  const char* token = nullptr;
  guint64 size = 0;
  g_variant_get(params, "(&st)", &token, &size);
  const int fd = g_unix_fd_list_get(fds, 0, nullptr);
  if (fd < 0) return TRUE;
  if (!acceptable(fd, std::size_t(size)) || held->pieces.count(token)) {
    close(fd);
    return TRUE;
  }
  const Piece piece{fd, std::size_t(size)};
  held->pieces.emplace(token, piece);
  held->order.emplace_back(token);
  held->bytes += piece.size;
  while ((held->bytes > kMaxHeldBytes || held->pieces.size() > kMaxHeldPieces) && !held->order.empty()) {
    forget(held->order.front());
    held->order.pop_front();
  }
  // Tokens taken since leave the queue: from its front as it is walked,
  // and all at once when they outnumber the pieces still held.
  while (!held->order.empty() && !held->pieces.count(held->order.front())) held->order.pop_front();
  if (held->order.size() > 2 * held->pieces.size() + 64)
    std::erase_if(held->order, [](const std::string& t) { return !held->pieces.count(t); });
  return TRUE;
}

// The page's `take(token)`: the piece's text as a string, once.
JSCValue* take(const char* token, gpointer) {
  JSCContext* ctx = jsc_context_get_current();
  auto it = token ? held->pieces.find(token) : held->pieces.end();
  if (it == held->pieces.end()) {
    jsc_context_throw(ctx, "Unknown output piece.");
    return jsc_value_new_undefined(ctx);
  }
  const Piece piece = it->second;
  held->bytes -= piece.size;
  held->pieces.erase(it);
  const bool read = read_piece(piece, held->buffer);
  release(piece);
  if (!read) {
    jsc_context_throw(ctx, "Output piece unreadable.");
    return jsc_value_new_undefined(ctx);
  }
  // The core sends well-formed UTF-8 alone (ill-formed input replaced);
  // the string is made of the bytes at once, so the buffer serves again.
  GBytes* bytes = g_bytes_new_static(held->buffer.data(), piece.size);
  JSCValue* text = jsc_value_new_string_from_bytes(ctx, bytes);
  g_bytes_unref(bytes);
  return text;
}

bool own_page(WebKitFrame* frame) {
  const char* uri = webkit_frame_get_uri(frame);
  return webkit_frame_is_main_frame(frame) && uri && !held->origin.empty() &&
         std::strncmp(uri, held->origin.c_str(), held->origin.size()) == 0;
}

// A new document in a frame: pieces sent for the one before are never
// taken. Our page's main world gets `take`, and the core learns that it can
// send pieces by reference.
void on_window_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  forget_all();
  if (world != webkit_script_world_get_default() || !own_page(frame)) return;
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* fn = jsc_value_new_function(ctx, "take", G_CALLBACK(take), nullptr, nullptr, JSC_TYPE_VALUE, 1,
                                        G_TYPE_STRING);
  const std::string script = std::string("(function (take) { Object.defineProperty(window, '") + kGlobal +
                             "', { value: Object.freeze({ take: take }), writable: false, configurable: false,"
                             " enumerable: false }); })";
  JSCValue* install = jsc_context_evaluate(ctx, script.c_str(), -1);
  JSCValue* done = install ? jsc_value_function_call(install, JSC_TYPE_VALUE, fn, G_TYPE_NONE) : nullptr;
  const bool installed = done && !jsc_context_get_exception(ctx);
  jsc_context_clear_exception(ctx);
  if (done) g_object_unref(done);
  if (install) g_object_unref(install);
  g_object_unref(fn);
  g_object_unref(ctx);
  if (installed) webkit_web_page_send_message_to_view(page, webkit_user_message_new(kReadyMessage, nullptr), nullptr,
                                                       nullptr, nullptr);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                                 GVariant* data) {
  held = new Held;
  if (data && g_variant_is_of_type(data, G_VARIANT_TYPE_STRING)) held->origin = g_variant_get_string(data, nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_cleared),
                   nullptr);
}
