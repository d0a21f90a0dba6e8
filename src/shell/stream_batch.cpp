#include "shell/stream_batch.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "util/encoding.h"
#include "util/utf8.h"

namespace pelko_lib::shell {

std::size_t expedite_stream_items(std::deque<OutItem>& outbox, std::size_t express_front, std::string_view name,
                                  std::string_view members) {
  std::size_t barrier = express_front;
  for (std::size_t i = outbox.size(); i > express_front; --i)
    if (outbox[i - 1].name.empty()) {
      barrier = i;
      break;
    }
  // Either form: a stream's items all have one.
  auto is_this = [&](const OutItem& item) { return item.name == name && item.json == members; };
  auto first = std::stable_partition(outbox.begin() + std::ptrdiff_t(barrier), outbox.end(), is_this);
  std::size_t moved = std::size_t(first - outbox.begin()) - barrier;
  if (moved > 0) return barrier + moved;
  // Nothing behind the last event: the stream's last item before it is
  // the end of what leaves first.
  for (std::size_t i = barrier; i > express_front; --i)
    if (is_this(outbox[i - 1])) return i;
  return express_front;
}

namespace {
constexpr std::string_view kStreamHead = "[0,\"";
constexpr std::string_view kStreamOpen = "\",{";
constexpr std::string_view kStreamTail = "}]";
constexpr std::string_view kDataHead = "\"data\":\"";
constexpr std::string_view kTextHead = "\"text\":\"";
constexpr std::string_view kBytesHead = "\",\"bytes\":";

std::size_t decimal_digits(std::size_t n) {
  std::size_t d = 1;
  while (n >= 10) n /= 10, ++d;
  return d;
}

// Bytes that append_json_text copies as they are: printable ASCII other
// than quote and backslash.
constexpr bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// The key and its NUL, padded to the variant value's alignment of 8.
constexpr std::size_t kValueOffset = 8;

// GVariant frames a container of `body` bytes and `offsets` framing
// offsets with the smallest offset width that can address the whole.
std::size_t offset_width(std::size_t body, std::size_t offsets) {
  for (std::size_t w : {1u, 2u, 4u})
    if (body + w * offsets <= (std::uint64_t{1} << (8 * w)) - 1) return w;
  return 8;
}

void append_le(std::string& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}
}  // namespace

std::size_t stream_text_size(const OutItem& item) {
  const std::size_t payload = item.text
      ? kTextHead.size() + item.bytes.size() + kBytesHead.size() + decimal_digits(item.bytes.size()) + 1
      : kDataHead.size() + (item.bytes.size() + 2) / 3 * 4 + 2;
  return 1 + kStreamHead.size() + item.name.size() + kStreamOpen.size() + payload + item.json.size() +
         kStreamTail.size();
}

namespace {
void append_unicode_escape(std::string& out, char32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  out += kHex[(unit >> 12) & 15];
  out += kHex[(unit >> 8) & 15];
  out += kHex[(unit >> 4) & 15];
  out += kHex[unit & 15];
}

// A character beyond ASCII as JSON's escape: one code unit, or a surrogate
// pair above the first plane.
void append_escaped_char(std::string& out, char32_t c) {
  if (c < 0x10000) {
    append_unicode_escape(out, c);
    return;
  }
  c -= 0x10000;
  append_unicode_escape(out, 0xD800 + (c >> 10));
  append_unicode_escape(out, 0xDC00 + (c & 0x3FF));
}
}  // namespace

bool escapes_beyond_ascii(std::string_view bytes) {
  std::size_t high = 0;
  for (const char c : bytes) high += static_cast<unsigned char>(c) >> 7;
  return high * kAsciiEscapeShare <= bytes.size();
}

void append_json_text(std::string& out, std::string_view bytes, bool ascii) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // The common case, a run of plain characters, is copied in one step.
    std::size_t run = i;
    while (run < n && plain(b[run])) ++run;
    if (run > i) {
      out.append(bytes.data() + i, run - i);
      i = run;
      if (i == n) break;
    }
    const unsigned char c = b[i];
    if (c >= 0x80) {
      DecodedChar d = decode_utf8_at(bytes, i);
      if (ascii) append_escaped_char(out, d.value);
      else if (d.valid) out.append(bytes.data() + i, d.length);
      else out.append("\xEF\xBF\xBD");
      i += d.length;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: append_unicode_escape(out, c);
    }
    ++i;
  }
}

void append_stream_payload(std::string& out, std::string_view members, std::string_view bytes, bool text) {
  if (text) {
    out += kTextHead;
    append_json_text(out, bytes, escapes_beyond_ascii(bytes));
    out += kBytesHead;
    out += std::to_string(bytes.size());
  } else {
    out += kDataHead;
    base64_append(out, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    out += '"';
  }
  out += ',';
  out += members;
}

void append_stream_reference(std::string& batch, const OutItem& item, std::string_view token) {
  if (!batch.empty() && batch.back() != '[') batch += ',';
  batch += kStreamHead;
  batch += item.name;
  batch += kStreamOpen;
  batch += "\"bulk\":\"";
  batch += token;
  batch += kBytesHead;
  batch += std::to_string(item.bytes.size());
  batch += ',';
  batch += item.json;
  batch += kStreamTail;
}

void begin_batch_arguments(std::string& out) {
  out.assign(kBatchArgument);
  out.resize(kValueOffset, '\0');
}

void end_batch_arguments(std::string& out) {
  // The value: the string with its NUL, a NUL, the type "s". The entry
  // {sv} ends with the key's end; the array with its one entry's end.
  out.push_back('\0');
  out.push_back('\0');
  out.push_back('s');
  append_le(out, std::strlen(kBatchArgument) + 1, offset_width(out.size(), 1));
  append_le(out, out.size(), offset_width(out.size(), 1));
}

void append_stream(std::string& batch, const OutItem& item) {
  if (!batch.empty() && batch.back() != '[') batch += ',';
  batch += kStreamHead;
  batch += item.name;
  batch += kStreamOpen;
  append_stream_payload(batch, item.json, item.bytes, item.text);
  batch += kStreamTail;
}

}  // namespace pelko_lib::shell
