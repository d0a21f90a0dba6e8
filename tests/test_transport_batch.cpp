// A stream's output in a delivery to the page: one Base64 or text element
// beside the batch's other elements, every byte exactly once, in order; and
// the delivery's argument dictionary written around the batch.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "shell/stream_batch.h"
#include "util/encoding.h"
#include "util/json.h"
#include "util/utf8.h"

using namespace pelko_lib;
using pelko_lib::shell::append_stream;
using pelko_lib::shell::begin_batch_arguments;
using pelko_lib::shell::end_batch_arguments;
using pelko_lib::shell::kBatchArgument;
using pelko_lib::shell::kBatchArgumentsOverhead;
using pelko_lib::shell::OutItem;

TEST(TransportBatch, StreamOutputTravelsWholeInBase64) {
  const std::vector<std::string> cases = {
      "plain text\r\n",
      "\x1b[1;31mred\x1b[0m €",
      "cut at the end \xE2\x82",
      "\x82\xAC\xE2",
      "bytes \xFF\xFE that are not UTF-8",
      std::string("a NUL \0 inside", 14),
      "",
  };
  for (const auto& bytes : cases) {
    std::string batch = "[[1,3,true,null]";  // an answer before it
    OutItem item{"\"id\":7", "session-output", bytes};
    const std::size_t before = batch.size();
    append_stream(batch, item);
    EXPECT_EQ(batch.size() - before, shell::stream_text_size(item)) << bytes;
    batch += ']';
    Json elements = Json::parse(batch);
    ASSERT_EQ(elements.size(), 2u) << bytes;
    const Json& e = elements[1];
    EXPECT_EQ(e[0], 0);
    EXPECT_EQ(e[1], "session-output");
    EXPECT_EQ(e[2]["id"], 7);
    auto decoded = base64_decode(e[2]["data"].get<std::string>());
    ASSERT_TRUE(decoded.has_value()) << bytes;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), bytes);
  }
}

// Output sent as text reads back, through a JSON reader, as the bytes' UTF-8
// text with each ill-formed sequence replaced (what the page's decoder would
// make of them), beside their count; the batch stays well-formed UTF-8
// without a NUL byte, as the delivery's string argument must be.
TEST(TransportBatch, StreamOutputAsTextReadsBackAsItsRepairedText) {
  struct Case {
    std::string bytes, text;
  };
  const std::vector<Case> cases = {
      {"plain text", "plain text"},
      {"quote \" backslash \\ tab \t line\r\n", "quote \" backslash \\ tab \t line\r\n"},
      {std::string("a NUL \0 and \x01\x1f\x7f", 15), std::string("a NUL \0 and \x01\x1f\x7f", 15)},
      {"\x1b[1;31mred\x1b[0m \xE2\x82\xAC \xF0\x9F\x98\x80", "\x1b[1;31mred\x1b[0m \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"bytes \xFF\xFE that are not UTF-8", "bytes \xEF\xBF\xBD\xEF\xBF\xBD that are not UTF-8"},
      {"\xC0\xAF overlong, \xED\xA0\x80 surrogate, \xE0\x80 short", "\xEF\xBF\xBD\xEF\xBF\xBD overlong, \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD surrogate, \xEF\xBF\xBD\xEF\xBF\xBD short"},
      {"cut at the end \xE2\x82", "cut at the end \xEF\xBF\xBD"},
      {"\xEF\xBB\xBFmark", "\xEF\xBB\xBFmark"},
      {"", ""},
      // Seldom beyond ASCII: a query's NULL marker on each line, a character
      // above the first plane, and bytes that are not UTF-8.
      {"1,\xE2\x90\x80N\xE2\x90\x80,,3.25,\"a,b \"\"q\"\" 1\",xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx,-1\n",
       "1,\xE2\x90\x80N\xE2\x90\x80,,3.25,\"a,b \"\"q\"\" 1\",xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx,-1\n"},
      {"an emoji \xF0\x9F\x98\x80 in a longer line of plain text", "an emoji \xF0\x9F\x98\x80 in a longer line of plain text"},
      {"cut \xE2\x82 and \xFF in a longer line of plain text", "cut \xEF\xBF\xBD and \xEF\xBF\xBD in a longer line of plain text"},
      // Mostly beyond it.
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xD1\x80\xD1\x83\xD1\x81", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xD1\x80\xD1\x83\xD1\x81"},
  };
  auto check = [](const std::string& bytes, const std::string& text) {
    std::string batch = "[[1,3,true,null]";
    OutItem item{"\"execId\":\"r\",\"stream\":\"stdout\"", "exec-output", bytes, true};
    const std::size_t before = batch.size();
    append_stream(batch, item);
    const std::size_t added = batch.size() - before;
    EXPECT_LE(shell::stream_text_size(item), added);
    batch += ']';
    EXPECT_EQ(batch.find('\0'), std::string::npos);
    EXPECT_TRUE(valid_utf8(batch));
    // Text seldom beyond ASCII travels as ASCII alone, its other characters
    // (and each replacement) as JSON escapes; text mostly beyond it as UTF-8.
    const bool ascii = std::all_of(batch.begin(), batch.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (shell::escapes_beyond_ascii(bytes)) EXPECT_TRUE(ascii) << bytes;
    else EXPECT_FALSE(ascii) << bytes;
    Json elements = Json::parse(batch);
    ASSERT_EQ(elements.size(), 2u);
    const Json& e = elements[1];
    EXPECT_EQ(e[1], "exec-output");
    EXPECT_EQ(e[2]["execId"], "r");
    EXPECT_EQ(e[2]["stream"], "stdout");
    EXPECT_EQ(e[2]["bytes"], bytes.size());
    EXPECT_EQ(e[2]["text"].get<std::string>(), text);
    EXPECT_FALSE(e[2].contains("data"));
  };
  for (const auto& c : cases) check(c.bytes, c.text);
  // Plain text is sized exactly, so its batch is written in one buffer.
  OutItem plain{"\"id\":1", "exec-output", std::string(70000, 'x'), true};
  std::string batch;
  append_stream(batch, plain);
  EXPECT_EQ(batch.size(), shell::stream_text_size(plain) - 1);
  // Every byte value in every position, against the core's own repair.
  std::uint32_t seed = 7;
  for (int round = 0; round < 2000; ++round) {
    std::string bytes;
    const std::size_t n = round % 24;
    for (std::size_t i = 0; i < n; ++i) {
      seed = seed * 1103515245 + 12345;
      const unsigned v = seed >> 16;
      // Mostly bytes that make or break sequences.
      bytes += static_cast<char>(v % 3 == 0 ? v & 0xff : 0x80 | (v & 0x7f));
    }
    check(bytes, utf8_repair(std::string_view(bytes)));
  }
}

// The delivery's argument written in place is the very value GLib's own
// dictionary serializes to, at every width of GVariant's framing.
// The encoder takes six bytes a step and the rest one group at a time:
// every length around those steps, every byte value, against the
// standard's own examples and a letter-by-letter reference.
TEST(TransportBatch, Base64OfEveryLengthAndByte) {
  const std::vector<std::pair<std::string, std::string>> rfc = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : rfc)
    EXPECT_EQ(base64_encode({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()}), encoded);
  const char* letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto reference = [&](const std::vector<std::uint8_t>& in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
      std::uint32_t v = in[i] << 16 | (i + 1 < in.size() ? in[i + 1] << 8 : 0) | (i + 2 < in.size() ? in[i + 2] : 0);
      const std::size_t have = std::min<std::size_t>(3, in.size() - i);
      for (std::size_t k = 0; k < 4; ++k) out += k <= have ? letters[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
  };
  for (std::size_t n = 0; n <= 300; ++n) {
    std::vector<std::uint8_t> in(n);
    for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<std::uint8_t>(i * 167 + n);
    std::string prefix = "kept";
    base64_append(prefix, in);
    EXPECT_EQ(prefix, "kept" + reference(in)) << n;
  }
}

TEST(TransportBatch, ArgumentsInPlaceAreGLibsDictionary) {
  for (std::size_t size : {0u, 1u, 200u, 240u, 250u, 300u, 65000u, 65530u, 70000u, 1u << 20}) {
    std::string text(size, 'x');
    if (size >= 2) text.replace(size / 2, 2, "\xc3\xa9");  // UTF-8 passes as it is
    std::string data;
    begin_batch_arguments(data);
    data += text;
    end_batch_arguments(data);
    EXPECT_LE(data.size(), text.size() + kBatchArgumentsOverhead);

    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert_value(&dict, kBatchArgument, g_variant_new_string(text.c_str()));
    GVariant* expected = g_variant_ref_sink(g_variant_dict_end(&dict));
    GBytes* bytes = g_bytes_new(data.data(), data.size());
    GVariant* ours = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE_VARDICT, bytes, FALSE));
    EXPECT_TRUE(g_variant_is_normal_form(ours)) << size;
    ASSERT_EQ(g_variant_get_size(ours), g_variant_get_size(expected)) << size;
    EXPECT_EQ(std::memcmp(g_variant_get_data(ours), g_variant_get_data(expected), data.size()), 0) << size;
    const char* got = nullptr;
    ASSERT_TRUE(g_variant_lookup(ours, kBatchArgument, "&s", &got)) << size;
    EXPECT_EQ(std::string(got), text);
    g_variant_unref(ours);
    g_variant_unref(expected);
    g_bytes_unref(bytes);
  }
}

// An echo's stream moves ahead of other streams' output, in its own order,
// and never ahead of an answer or event posted before it.
TEST(TransportBatch, AnEchoOvertakesOnlyOtherStreams) {
  using pelko_lib::shell::expedite_stream_items;
  auto out = [](std::string id, std::string bytes) { return OutItem{"\"id\":" + id, "session-output", bytes}; };
  auto event = [](std::string json) { return OutItem{json, "", ""}; };
  auto order = [](const std::deque<OutItem>& q) {
    std::string s;
    for (const auto& i : q) s += (i.name.empty() ? i.json : i.json.substr(5) + ":" + i.bytes) + " ";
    return s;
  };
  struct Case {
    std::deque<OutItem> outbox;
    std::size_t front;
    std::string want;
    std::size_t want_front;
  };
  std::vector<Case> cases = {
      {{out("1", "a"), out("2", "x"), out("1", "b"), out("2", "y")}, 0, "2:x 2:y 1:a 1:b ", 2},
      {{out("1", "a"), event("E"), out("2", "x"), out("1", "b")}, 0, "1:a E 2:x 1:b ", 3},
      {{out("2", "x"), event("E"), out("1", "a")}, 0, "2:x E 1:a ", 1},
      {{out("3", "z"), out("1", "a"), out("2", "x")}, 1, "3:z 2:x 1:a ", 2},
      {{out("1", "a")}, 0, "1:a ", 0},
      {{}, 0, "", 0},
  };
  for (auto& c : cases) {
    std::size_t front = expedite_stream_items(c.outbox, c.front, "session-output", "\"id\":2");
    EXPECT_EQ(order(c.outbox), c.want);
    EXPECT_EQ(front, c.want_front) << c.want;
  }
}

// Text that travels apart from the batch is named in it by its token beside
// its count of bytes; the piece's own text (repaired as utf8_repair does) is
// the text the inline form would have carried.
TEST(TransportBatch, TextSentApartIsNamedAndMatchesTheInlineText) {
  const std::vector<std::string> cases = {
      "plain, text\n",
      "\xEF\xBB\xBF" "bom and \xE2\x82\xAC",
      "bytes \xFF\xFE that are not UTF-8 \xE2\x82",
      "\xF0\x9F\x98\x80 \xED\xA0\x80 surrogate, \xC0\xAF overlong",
      std::string("a NUL \0 inside", 14),
  };
  for (const auto& bytes : cases) {
    OutItem item{"\"execId\":\"r1\",\"stream\":\"stdout\"", "exec-output", bytes, true};
    std::string inline_batch = "[", apart = "[[1,3,true,null]";
    append_stream(inline_batch, item);
    shell::append_stream_reference(apart, item, "00ff");
    Json named = Json::parse(apart + "]");
    ASSERT_EQ(named.size(), 2u) << bytes;
    EXPECT_EQ(named[1][1], "exec-output");
    EXPECT_EQ(named[1][2], Json::parse(R"({"bulk":"00ff","bytes":)" + std::to_string(bytes.size()) +
                                       R"(,"execId":"r1","stream":"stdout"})"));
    EXPECT_EQ(Json::parse(inline_batch + "]")[0][2]["text"].get<std::string>(), utf8_repair(bytes)) << bytes;
  }
}
