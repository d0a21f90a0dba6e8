/*
 * Converts bytes to Base64, Z85 and hex text, decodes the first two again, and draws random bytes,
 * numbers and UUIDs through libsodium. Base64 is encoded in one place, which appends to a caller's
 * string. The decoder that explains its failures checks the text itself and then hands it to the
 * plain decoder, so the two must accept the same texts. A UUID is sixteen random bytes with a few
 * bits fixed, written through the hex encoder.
 */
#include "util/encoding.h"

#include <sodium.h>

#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace pelko_lib {
namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kZ85[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

// The index of a character in kB64, or -1 for any other. "=" gives -1 too, so the decoders test
// for padding first wherever it is allowed.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64_encode(std::span<const std::uint8_t> in) {
  std::string out;
  base64_append(out, in);
  return out;
}

void base64_append(std::string& out, std::span<const std::uint8_t> in) {
  // Every 12 bits as their two letters at once: a run's whole output passes
  // through here, so it has to keep up with a pipe.
  static const auto pairs = [] {
    std::array<std::array<char, 2>, 4096> t{};
    for (std::size_t v = 0; v < t.size(); ++v) t[v] = {kB64[v >> 6], kB64[v & 63]};
    return t;
  }();
  // `in` must not view the bytes of `out`, since the resize may move them. The size rounds up to
  // whole groups of three: 4 bytes add (4 + 2) / 3 * 4 = 8 characters.
  const std::size_t at = out.size();
  out.resize(at + (in.size() + 2) / 3 * 4);
  char* o = out.data() + at;
  const std::uint8_t* p = in.data();
  std::size_t i = 0;
  auto put = [&](std::uint64_t v, int shift) {
    std::memcpy(o, pairs[(v >> shift) & 0xfff].data(), 2);
    o += 2;
  };
  // Six bytes a step, read as one 64-bit word (two bytes more, unused).
  for (; i + 8 <= in.size(); i += 6) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    // The swap puts the first byte at the top of the word, so the shifts 52, 40, 28 and 16 take
    // the upper 48 bits in input order and the low 16 bits go unused.
    if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
    put(w, 52);
    put(w, 40);
    put(w, 28);
    put(w, 16);
  }
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    put(v, 12);
    put(v, 0);
  }
  // One byte left over gives two letters and "==", two give three letters and "=": a lone 4D
  // becomes "TQ==".
  if (std::size_t rest = in.size() - i) {
    std::uint32_t v = p[i] << 16;
    if (rest == 2) v |= p[i + 1] << 8;
    *o++ = kB64[v >> 18];
    *o++ = kB64[(v >> 12) & 63];
    *o++ = rest == 2 ? kB64[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only in the last two places of the last quad; a symbol after it, as in
      // "QQ=A", is refused below.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else {
        if (pad) return std::nullopt;
        v[k] = b64_value(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    // Canonical form only: the bits that padding leaves over must be zero,
    // so that one byte string has exactly one text.
    if ((pad == 2 && (v[1] & 0x0F)) || (pad == 1 && (v[2] & 0x03))) return std::nullopt;
    // "QQ==" is 16, 16, 0, 0 and makes 0x410000; with two pads only the top byte, 41, is kept.
    std::uint32_t w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(w >> 16);
    if (pad < 2) out.push_back((w >> 8) & 0xff);
    if (pad < 1) out.push_back(w & 0xff);
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode_checked(std::string_view text) {
  auto invalid_symbol = [](std::size_t offset, char c) {
    return std::unexpected("Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
                           std::to_string(offset) + ".");
  };
  const std::size_t n = text.size();
  const std::size_t rem = n % 4;
  // A lone trailing byte that is no symbol (a line feed) is named first.
  if (rem == 1 && text[n - 1] != '=' && b64_value(text[n - 1]) < 0) return invalid_symbol(n - 1, text[n - 1]);
  // Every quad but the last holds symbols only; the last may hold padding.
  std::size_t body = n - rem;
  // With whole quads the last one is held back for the loop that knows padding; otherwise the
  // incomplete rest is that tail.
  if (rem == 0) body = body >= 4 ? body - 4 : 0;
  for (std::size_t i = 0; i < body; ++i)
    if (b64_value(text[i]) < 0) return invalid_symbol(i, text[i]);
  int morsels[4] = {0, 0, 0, 0};
  std::size_t symbols = 0, padding = 0, first_padding = 0;
  char last_symbol = 0;
  for (std::size_t i = body; i < n; ++i) {
    const char c = text[i];
    if (c == '=') {
      if (i - body < 2) return invalid_symbol(i, c);
      if (padding++ == 0) first_padding = i;
      continue;
    }
    if (padding) return invalid_symbol(first_padding, '=');
    const int v = b64_value(c);
    if (v < 0) return invalid_symbol(i, c);
    last_symbol = c;
    morsels[symbols++] = v;
  }
  if (n > 0 && symbols < 2) return std::unexpected("Invalid input length: " + std::to_string(body + symbols));
  if ((padding + symbols) % 4 != 0) return std::unexpected(std::string("Invalid padding"));
  // The tail is packed from the top of the word, so all bits below its whole bytes must be zero.
  // "QR==" gives 0x41100000 with one whole byte; the 0x100000 left over reports symbol 82 at
  // offset 1.
  const std::uint32_t w = (std::uint32_t(morsels[0]) << 26) | (std::uint32_t(morsels[1]) << 20) |
                          (std::uint32_t(morsels[2]) << 14) | (std::uint32_t(morsels[3]) << 8);
  const std::size_t tail_bytes = symbols * 6 / 8;
  if (n > 0 && (w & (~std::uint32_t(0) >> (tail_bytes * 8))) != 0)
    return std::unexpected("Invalid last symbol " + std::to_string(static_cast<unsigned char>(last_symbol)) +
                           ", offset " + std::to_string(body + symbols - 1) + ".");
  // The text is now known to be canonical: the plain decoder takes it.
  auto out = base64_decode(text);
  if (!out) return std::unexpected(std::string("Invalid padding"));
  return std::move(*out);
}

std::string z85_encode(std::span<const std::uint8_t> in) {
  if (in.size() % 4) throw std::invalid_argument("z85: length not a multiple of 4");
  std::string out;
  out.reserve(in.size() / 4 * 5);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    std::uint32_t v = (std::uint32_t(in[i]) << 24) | (in[i + 1] << 16) | (in[i + 2] << 8) | in[i + 3];
    char block[5];
    // Digits come out lowest first, so the block fills from its end: 86 is 1 * 85 + 1 and gives
    // "00011".
    for (int k = 4; k >= 0; --k) {
      block[k] = kZ85[v % 85];
      v /= 85;
    }
    out.append(block, 5);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> z85_decode(std::string_view text) {
  if (text.size() % 5) return std::nullopt;
  std::array<int, 256> table;
  table.fill(-1);
  for (int k = 0; k < 85; ++k) table[static_cast<unsigned char>(kZ85[k])] = k;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 5) {
    std::uint64_t v = 0;
    for (int k = 0; k < 5; ++k) {
      int d = table[static_cast<unsigned char>(text[i + k])];
      if (d < 0) return std::nullopt;
      v = v * 85 + d;
    }
    // Five digits reach 85^5 - 1 = 4437053124, more than 32 bits hold, hence the 64-bit sum and
    // the refusal of a text such as "#####".
    if (v > 0xffffffffu) return std::nullopt;
    for (int s = 24; s >= 0; s -= 8) out.push_back((v >> s) & 0xff);
  }
  return out;
}

std::string hex_encode(std::span<const std::uint8_t> in) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(in.size() * 2);
  for (auto b : in) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

void random_bytes(std::span<std::uint8_t> out) {
  // libsodium reads getrandom(2); sodium_init is idempotent and thread-safe.
  if (sodium_init() < 0) throw std::runtime_error("random source unavailable");
  randombytes_buf(out.data(), out.size());
}

std::uint64_t random_u64() {
  std::uint64_t value = 0;
  random_bytes({reinterpret_cast<std::uint8_t*>(&value), sizeof value});
  return value;
}

std::string uuid_v4() {
  std::array<std::uint8_t, 16> b;
  random_bytes(b);
  // Byte 6 gets version 4 in its upper half and byte 8 the top bits 10, so the third group starts
  // with 4 and the fourth with 8, 9, a or b; 122 bits stay random.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string h = hex_encode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

}  // namespace pelko_lib
