/*
 * Decodes, checks, repairs and writes UTF-8. decode_utf8_at holds the rules for what is
 * well-formed, and the loops over whole texts advance by the length it reports, which is at least
 * 1 even for bad bytes, so they always end. It reads its first byte unchecked, hence callers test
 * the index first.
 */
#include "util/utf8.h"

#include <cstdint>
#include <cstring>

namespace pelko_lib {

DecodedChar decode_utf8_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t lead = b(i);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t need;
  char32_t value;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3, value = lead & 0x0F;
    // A lower second byte would be overlong: E0 9F BF would give U+07FF, which fits in two bytes.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4, value = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    // F4 90 80 80 would be U+110000, one past the last code point.
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {U'\uFFFD', 1, false};
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) return {U'\uFFFD', k, false};
    const std::uint8_t c = b(i + k);
    const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    // The length excludes the offending byte, so decoding resumes on it: for E2 41 the length is 1
    // and 41 is then read as "A".
    if (!ok) return {U'\uFFFD', k, false};
    value = (value << 6) | (c & 0x3F);
  }
  return {value, need, true};
}

bool valid_utf8(std::string_view bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n;) {
    // Runs of ASCII (most output), eight bytes at a time.
    std::uint64_t word;
    while (i + 8 <= n && (std::memcpy(&word, bytes.data() + i, 8), (word & 0x8080808080808080ull) == 0)) i += 8;
    while (i < n && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
    // Must come before the decode, which needs a byte at i.
    if (i == n) break;
    DecodedChar d = decode_utf8_at(bytes, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at) {
  DecodedChar d = decode_utf8_at(bytes, at);
  return d.valid ? d.length : 0;
}

std::string utf8_repair(std::string&& bytes) {
  if (valid_utf8(bytes)) return std::move(bytes);
  // The explicit view selects the copying overload; passing the string as an rvalue would call
  // this function again.
  return utf8_repair(std::string_view(bytes));
}

std::string utf8_repair(std::string_view bytes) {
  if (valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  for (std::size_t i = 0; i < bytes.size();) {
    DecodedChar d = decode_utf8_at(bytes, i);
    if (d.valid)
      out.append(bytes.substr(i, d.length));
    else
      out.append("\xEF\xBF\xBD");
    i += d.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC is split into 4, 6 and 6 bits: 0x2, 0x02, 0x2C, giving E2 82 AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_start_white_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    DecodedChar d = decode_utf8_at(text, i);
    // Ill-formed bytes end the trimming and stay in the text.
    if (!d.valid || !is_white_space(d.value)) break;
    i += d.length;
  }
  return text.substr(i);
}

std::optional<std::string> utf8_error(std::string_view bytes, std::size_t index_base) {
  for (std::size_t i = 0; i < bytes.size();) {
    DecodedChar d = decode_utf8_at(bytes, i);
    if (d.valid) {
      i += d.length;
      continue;
    }
    // A sequence cut short by the end of the bytes is incomplete; one broken
    // by a wrong byte is invalid, and its length is the prefix that was read.
    if (i + d.length == bytes.size() && static_cast<std::uint8_t>(bytes[i]) >= 0xC2 &&
        static_cast<std::uint8_t>(bytes[i]) <= 0xF4)
      return "incomplete utf-8 byte sequence from index " + std::to_string(index_base + i);
    // Bytes that can't start a sequence, such as a lone 80, land here even at the very end.
    return "invalid utf-8 sequence of " + std::to_string(d.length) + " bytes from index " + std::to_string(index_base + i);
  }
  return std::nullopt;
}

std::string echo_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // text[cut] is the first byte dropped. With a limit of 2, the bytes 61 C3 A9 have A9 there, so
  // cut falls to 1 and only "a" is kept. The ellipsis comes on top of the limit.
  std::size_t cut = max_bytes;
  // Back up over continuation bytes to the start of the cut character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}

}  // namespace pelko_lib
