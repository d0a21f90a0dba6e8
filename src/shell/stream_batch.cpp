#include "shell/stream_batch.h"

#include "util/encoding.h"
#include "util/utf8.h"

namespace pelko_lib::shell {
namespace {

constexpr bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Bytes of the UTF-8 sequence a leading byte starts (1 for anything else).
constexpr std::size_t sequence_bytes(unsigned char c) { return c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1; }

void append_base64_element(std::string& batch, const OutItem& item, std::string_view bytes) {
  if (batch.size() > 1) batch += ',';
  batch += "[0,\"";
  batch += item.name;
  batch += "\",{\"data\":\"";
  batch += base64_encode(bytes);
  batch += "\",";
  batch += item.json;
  batch += "}]";
}

}  // namespace

void append_stream_as_text(std::string& batch, std::string& text, const OutItem& item) {
  std::string_view bytes = item.bytes;
  std::size_t lead = 0;
  while (lead < bytes.size() && lead < 3 && is_continuation(bytes[lead])) ++lead;
  std::size_t tail = 0;
  for (std::size_t back = 1; back <= 3 && back <= bytes.size() - lead; ++back) {
    unsigned char c = bytes[bytes.size() - back];
    if (is_continuation(c)) continue;
    if (sequence_bytes(c) > back) tail = back;
    break;
  }
  std::string_view middle = bytes.substr(lead, bytes.size() - lead - tail);
  if (middle.empty() || middle.find('\0') != std::string_view::npos || !valid_utf8(middle)) {
    append_base64_element(batch, item, bytes);
    return;
  }
  if (lead) append_base64_element(batch, item, bytes.substr(0, lead));
  std::size_t units = 0;
  for (unsigned char c : middle) units += is_continuation(c) ? 0 : c >= 0xF0 ? 2 : 1;
  if (batch.size() > 1) batch += ',';
  batch += "[2,\"";
  batch += item.name;
  batch += "\",{";
  batch += item.json;
  batch += "},";
  batch += std::to_string(units);
  batch += ',';
  batch += std::to_string(middle.size());
  batch += ']';
  text += middle;
  if (tail) append_base64_element(batch, item, bytes.substr(bytes.size() - tail));
}

void append_stream(std::string& batch, std::string& text, const OutItem& item) {
  if (!kStreamTextEnabled) {
    append_base64_element(batch, item, item.bytes);
    return;
  }
  append_stream_as_text(batch, text, item);
}

}  // namespace pelko_lib::shell
