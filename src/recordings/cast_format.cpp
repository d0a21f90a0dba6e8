/*
 * Reads a recording from JSON text and refuses it at the first stage that fails. The text's size
 * is checked first, then a strict parse builds a tree, and the tree is copied into typed records
 * whose shape must match exactly. Only then are the ranges of the metadata checked, followed by
 * each frame's size, time and base64 data. The order decides which failure the caller sees: a cols
 * of 70000 does not fit 16 bits and is a format failure, while 1001 fits and is a metadata
 * failure.
 */
#include "recordings/cast_format.h"

#include <algorithm>
#include <limits>

#include "util/encoding.h"
#include "util/json.h"

namespace pelko_lib::recordings {
namespace {

// Builds the document's tree like nlohmann's own reader, but refuses a key
// given twice (nlohmann would keep the last) and nesting deeper than any
// recording has. Returning false stops the parse.
class StrictBuilder {
 public:
  explicit StrictBuilder(Json& root) : root_(root) {}

  bool null() { return put(Json()); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(std::string& k) {
    // Relies on the parser calling this only inside an object, so the stack is not empty and its
    // top is that object.
    if (stack_.back()->contains(k)) return false;
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  static constexpr std::size_t kMaxDepth = 4;  // document, frames, frame, value

  // Puts a value at the root, at the end of the open array or under the last key, and returns its
  // final address so that open can push it.
  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    return &(parent[key_] = std::move(v));
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json v) {
    // The document opens at size 0, frames at 1, a frame at 2 and a container used as a frame's
    // value at 3; anything deeper stops the parse.
    if (stack_.size() >= kMaxDepth) return false;
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  // The open containers, outermost first. The pointers stay valid because only the innermost
  // container grows, and none of its elements is on the stack at that moment.
  std::vector<Json*> stack_;
  // One key is enough: its value is placed before the parser can report another key.
  std::string key_;
};

// Step 2: the shape. Every refusal here is a format failure.
struct Shape {
  // Once false it stays false. The readers still return a placeholder after a refusal, so results
  // count only if this is true at the end.
  bool ok = true;

  template <class T>
  T unsigned_int(const Json& v) {
    std::uint64_t n = 0;
    // The reader gives a signed number only for a literal with a minus
    // sign, and every such one is refused, -0 included.
    if (v.is_number_unsigned()) {
      n = v.get<std::uint64_t>();
    } else {
      ok = false;
      return 0;
    }
    // For an 8-bit field 300 clears ok and the cast below yields 44, a value that must not be
    // used.
    if (n > std::numeric_limits<T>::max()) ok = false;
    return static_cast<T>(n);
  }
  std::string text(const Json& v) {
    if (!v.is_string()) return ok = false, std::string();
    return v.get<std::string>();
  }
  bool flag(const Json& v) {
    if (!v.is_boolean()) return ok = false;
    return v.get<bool>();
  }
  template <class T>
  std::optional<T> optional_uint(const Json* v) {
    if (!v || v->is_null()) return std::nullopt;
    return unsigned_int<T>(*v);
  }
  std::optional<std::string> optional_text(const Json* v) {
    if (!v || v->is_null()) return std::nullopt;
    return text(*v);
  }

  // The fields of a record, from an object with exactly these keys (the
  // optional ones may be missing) or an array of exactly this many values.
  std::vector<const Json*> fields(const Json& v, std::initializer_list<std::string_view> keys,
                                  std::initializer_list<std::string_view> optional) {
    // Pointers into v in the order of keys, whatever order an object uses; a missing optional
    // field stays null. The tree must outlive them.
    std::vector<const Json*> out(keys.size(), nullptr);
    if (v.is_array()) {
      // An array cannot leave out an optional value and writes null instead: [5,"aGk=",null,null]
      // is a frame without a size.
      if (v.size() != keys.size()) return ok = false, out;
      for (std::size_t i = 0; i < keys.size(); ++i) out[i] = &v[i];
      return out;
    }
    if (!v.is_object()) return ok = false, out;
    for (auto& [k, value] : v.items()) {
      auto it = std::find(keys.begin(), keys.end(), k);
      if (it == keys.end()) return ok = false, out;
      out[static_cast<std::size_t>(it - keys.begin())] = &value;
    }
    std::size_t i = 0;
    for (auto key : keys) {
      if (!out[i] && std::find(optional.begin(), optional.end(), key) == optional.end()) ok = false;
      ++i;
    }
    return out;
  }

  Frame frame(const Json& v) {
    Frame f;
    auto x = fields(v, {"tOffsetMs", "bytes", "cols", "rows"}, {"cols", "rows"});
    // After a refusal a required entry may be null, so nothing may be dereferenced.
    if (!ok) return f;
    f.t_offset_ms = unsigned_int<std::uint64_t>(*x[0]);
    f.bytes = text(*x[1]);
    f.cols = optional_uint<std::uint16_t>(x[2]);
    f.rows = optional_uint<std::uint16_t>(x[3]);
    return f;
  }

  Cast cast(const Json& v) {
    Cast c;
    auto x = fields(v,
                    {"version", "id", "source", "host", "startedAt", "cols", "rows", "durationMs", "truncated",
                     "frames"},
                    {"host"});
    if (!ok) return c;
    c.version = unsigned_int<std::uint8_t>(*x[0]);
    c.id = text(*x[1]);
    c.source = text(*x[2]);
    c.host = optional_text(x[3]);
    c.started_at = unsigned_int<std::uint64_t>(*x[4]);
    c.cols = unsigned_int<std::uint16_t>(*x[5]);
    c.rows = unsigned_int<std::uint16_t>(*x[6]);
    c.duration_ms = unsigned_int<std::uint64_t>(*x[7]);
    c.truncated = flag(*x[8]);
    if (!x[9]->is_array()) return ok = false, c;
    c.frames.reserve(x[9]->size());
    for (const Json& f : *x[9]) {
      c.frames.push_back(frame(f));
      // This also stops at the first frame when an earlier field of the recording was refused.
      if (!ok) return c;
    }
    return c;
  }
};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9 and counts as
// one.
std::size_t code_points(std::string_view utf8) {
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }));
}

bool valid_size(std::uint16_t cols, std::uint16_t rows) { return cols >= 2 && cols <= 1000 && rows >= 1 && rows <= 1000; }

}  // namespace

bool valid_recording_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxRecordingIdChars) return false;
  return std::all_of(id.begin(), id.end(), [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
  });
}

Result<Cast> parse_cast_recording(std::string_view text) {
  if (text.size() > kMaxRecordingTextBytes) return fail(std::string(kTooLarge));

  // A byte-order mark is no white space (nlohmann would skip one).
  if (text.starts_with("\xEF\xBB\xBF")) return fail(std::string(kInvalidFormat));
  Json tree;
  StrictBuilder builder(tree);
  // The last argument makes anything but white space after the document a failure.
  if (!Json::sax_parse(text, &builder, Json::input_format_t::json, true)) return fail(std::string(kInvalidFormat));
  Shape shape;
  Cast cast = shape.cast(tree);
  if (!shape.ok) return fail(std::string(kInvalidFormat));
  // The records hold their own copies of the texts, so the tree is freed before the frames are
  // decoded.
  tree = Json();

  if (cast.version != 1 || !valid_recording_id(cast.id) || (cast.source != "local" && cast.source != "host") ||
      (cast.host && code_points(*cast.host) > kMaxRecordingHostChars) || cast.started_at > kMaxStartedAtMs ||
      !valid_size(cast.cols, cast.rows) || cast.duration_ms > kMaxDurationMs ||
      cast.frames.size() > kMaxRecordingFrames)
    return fail(std::string(kInvalidMetadata));

  std::uint64_t previous = 0;
  std::size_t total = 0;
  for (const Frame& f : cast.frames) {
    // A size needs both cols and rows or neither. Offsets may repeat but not go back: with a
    // duration of 100, the offsets 0, 40, 40, 100 pass and 0, 40, 30 fails at the third.
    if (f.cols.has_value() != f.rows.has_value() || (f.cols && !valid_size(*f.cols, *f.rows)) ||
        f.t_offset_ms < previous || f.t_offset_ms > cast.duration_ms)
      return fail(std::string(kInvalidFrame));
    auto decoded = base64_decode(f.bytes);  // a scratch buffer, released at once
    if (!decoded) return fail(std::string(kInvalidBytes));
    total += decoded->size();
    // Limits the decoded bytes of all frames together, checked after each frame so that decoding
    // stops early. The returned frames keep their base64 text.
    if (total > kMaxRecordingFrameBytes) return fail(std::string(kTooLarge));
    previous = f.t_offset_ms;
  }
  return cast;
}

}  // namespace pelko_lib::recordings
