#pragma once
// A delivery to the page: a stream's output (a session's or a run's) in
// Base64, or as text, inside the batch's JSON, and the batch's JSON as the
// delivery's argument dictionary in GVariant's serialized form. Pure
// functions.
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace pelko_lib::shell {

// One element of the page's batch: its JSON text, or a stream's output still
// as the bytes read (`name` set, `json` its payload's members without
// braces), written when its delivery leaves: in Base64, or as its text
// (`text`, see append_stream_payload).
struct OutItem {
  std::string json;
  std::string name;
  std::string bytes;
  bool text = false;
  std::size_t size() const { return json.size() + bytes.size() + 1; }
  // Whether `bytes` of stream `name`/`members` in `form` may join this item.
  bool same_stream(std::string_view other_name, std::string_view members, bool as_text) const {
    return name == other_name && json == members && text == as_text;
  }
};

// Appends `bytes` to `out` as the inside of a JSON string (no quotes): the
// UTF-8 text they hold, each maximal ill-formed subsequence replaced by one
// U+FFFD (as the page's own UTF-8 decoder replaces it, so that the page sees
// the same text it would decode itself), and written so that any JSON reader
// takes it back: quote, backslash and control characters (NUL too) escaped.
// What is appended is well-formed UTF-8 and holds no NUL byte. With `ascii`
// every character beyond ASCII is written as its \u escape too, so that
// what is appended is ASCII alone.
void append_json_text(std::string& out, std::string_view bytes, bool ascii = false);

// The webview turns a delivery's argument into the page's string several
// times faster when it is ASCII alone than when it holds other characters
// (measured: 11 MB of query output with two non-ASCII characters a line
// arrived in about half the time with those characters escaped). Each
// escape costs six characters, so text mostly beyond ASCII is sent as its
// UTF-8 (escaped, it arrived about a quarter slower). A stream's text is
// escaped when at most one byte in this many is beyond ASCII.
inline constexpr std::size_t kAsciiEscapeShare = 8;
bool escapes_beyond_ascii(std::string_view bytes);

// The members a stream's output adds to its payload object, without the
// braces: {"data": Base64, members}, or as text {"text": …, "bytes": the
// count of bytes it was made of, members}.
void append_stream_payload(std::string& out, std::string_view members, std::string_view bytes, bool text);

// Moves a stream's waiting items (`name` and `members`) in an outbox to
// just behind its first `express_front` items, in their own order and never
// ahead of an answer or event (an item without `name`) posted before them:
// only other streams' output is overtaken. Returns the new express front,
// which ends behind the stream's last waiting item (and so covers whatever
// had to stay ahead of it).
std::size_t expedite_stream_items(std::deque<OutItem>& outbox, std::size_t express_front, std::string_view name,
                                  std::string_view members);

// Appends a stream's output to a delivery's `batch` (a JSON array being
// written: "[" and the elements so far) as [0, name, {payload}].
void append_stream(std::string& batch, const OutItem& item);

// Appends a stream's text output that travels apart from the batch, as a
// piece named by `token` (see kPieceMinBytes in the GTK shell), to `batch` as
// [0, name, {"bulk": token, "bytes": the count of bytes it was made of,
// members}].
void append_stream_reference(std::string& batch, const OutItem& item, std::string_view token);

// The characters append_stream adds for `item`: exact for Base64; for text,
// exact where the bytes are printable ASCII without quote or backslash, and
// otherwise fewer (escapes and replacements are longer).
std::size_t stream_text_size(const OutItem& item);

// The name of the delivery's one argument, the batch's JSON text.
inline constexpr const char* kBatchArgument = "batch";

// The delivery's arguments {kBatchArgument: text} as a serialized GVariant
// of type a{sv} (little-endian framing), written around the text in place:
// begin_batch_arguments on an empty string, then the text (UTF-8, no NUL),
// then end_batch_arguments. The webview reads such a value where it lies; a
// dictionary built with GLib's builders is first copied whole into this form.
void begin_batch_arguments(std::string& out);
void end_batch_arguments(std::string& out);
// What begin and end add around the text (an upper bound for end's part).
inline constexpr std::size_t kBatchArgumentsOverhead = 8 + 3 + 8 + 8;

}  // namespace pelko_lib::shell
