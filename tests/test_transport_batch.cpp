// A stream's output in a delivery to the page: text where it is UTF-8, the
// rest in Base64 beside it, and every byte exactly once, in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/stream_batch.h"
#include "util/encoding.h"
#include "util/json.h"

using namespace pelko_lib;
using pelko_lib::shell::append_stream;
using pelko_lib::shell::append_stream_as_text;
using pelko_lib::shell::kStreamTextEnabled;
using pelko_lib::shell::OutItem;

namespace {

// What the page makes of one delivery: the stream's bytes in order, and
// the kinds of element it came in ('t' text, 'b' Base64).
struct Read {
  std::string bytes;
  std::string kinds;
};

// Units the page's string has: UTF-16 code units of the UTF-8 text.
std::size_t utf16_units(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) == 0x80 ? 0 : c >= 0xF0 ? 2 : 1;
  return n;
}

Read deliver(const std::string& bytes, bool as_text) {
  std::string batch = "[", text;
  OutItem item{"\"id\":7", "session-output", bytes};
  if (as_text) append_stream_as_text(batch, text, item);
  else append_stream(batch, text, item);
  batch += ']';
  Json elements = Json::parse(batch);
  Read out;
  std::size_t at = 0;  // in bytes of `text`, advanced by the byte count
  for (const Json& e : elements) {
    EXPECT_EQ(e[1], "session-output");
    EXPECT_EQ(e[2]["id"], 7);
    if (e[0] == 2) {
      std::string piece = text.substr(at, e[4].get<std::size_t>());
      EXPECT_EQ(utf16_units(piece), e[3].get<std::size_t>());
      out.bytes += piece;
      at += piece.size();
      out.kinds += 't';
    } else {
      auto decoded = base64_decode(e[2]["data"].get<std::string>());
      EXPECT_TRUE(decoded.has_value());
      out.bytes.append(decoded->begin(), decoded->end());
      out.kinds += 'b';
    }
  }
  EXPECT_EQ(at, text.size());
  return out;
}

}  // namespace

TEST(TransportBatch, StreamOutputTravelsAsTextWhereItIsUtf8) {
  struct Case {
    std::string bytes;
    std::string kinds;
  };
  const std::vector<Case> cases = {
      {"plain text\r\n", "t"},
      {"\x1b[1;31mred\x1b[0m €", "t"},
      {"astral \xF0\x9F\x98\x80 two units", "t"},
      {"cut at the end \xE2\x82", "tb"},            // the first two bytes of "€"
      {"\xAC then text", "bt"},                     // the rest of it, in the next read
      {"\x82\xAC\xE2", "b"},                         // only pieces of sequences
      {"\xF0\x9F\x98", "b"},                         // one cut sequence and nothing else
      {"bytes \xFF\xFE that are not UTF-8", "b"},
      {std::string("a NUL \0 inside", 14), "b"},
      {"\xED\xA0\x80 a surrogate", "b"},
      {"", "b"},
  };
  for (const auto& c : cases) {
    Read r = deliver(c.bytes, true);
    EXPECT_EQ(r.bytes, c.bytes) << c.bytes;
    EXPECT_EQ(r.kinds, c.kinds) << c.bytes;
    Read sent = deliver(c.bytes, false);
    EXPECT_EQ(sent.bytes, c.bytes) << c.bytes;
    EXPECT_EQ(sent.kinds, kStreamTextEnabled ? c.kinds : "b") << c.bytes;
  }
}
