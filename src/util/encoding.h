#pragma once
// Byte-to-text encodings used across the core.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelko_lib {

// Standard Base64 with padding. The decoder takes the canonical form only:
// a multiple of four characters, "=" only as needed at the end, no other
// character outside the alphabet, and zero bits left over by the padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}
// The same text appended to `out` (no string of its own on the way).
void base64_append(std::string& out, std::span<const std::uint8_t> bytes);
inline void base64_append(std::string& out, std::string_view bytes) {
  base64_append(out, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
// The same decoder for text the page sends, failing with the text that
// names the fault: "Invalid symbol {byte}, offset {offset}.", "Invalid input
// length: {n}", "Invalid last symbol {byte}, offset {offset}." or "Invalid
// padding" (bytes as decimal numbers, offsets from 0).
std::expected<std::vector<std::uint8_t>, std::string> base64_decode_checked(std::string_view text);

// ZeroMQ Z85 (RFC 32); the input length must be a multiple of 4.
std::string z85_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> z85_decode(std::string_view text);

std::string hex_encode(std::span<const std::uint8_t> bytes);

// Bytes from the operating system's random source.
void random_bytes(std::span<std::uint8_t> out);
// A random unsigned 64-bit number from the same source (temporary names).
std::uint64_t random_u64();

// Random version-4 UUID, lower-case hyphenated.
std::string uuid_v4();

}  // namespace pelko_lib
