// The strict JSON reader's messages and positions, its number rules, and the
// stored form of documents.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/json_text.h"

using namespace pelko_lib;

namespace {

// Feeds JSON texts to the strict reader and JSON values to the writers, and compares the results
// with exact strings, so a changed word, column or byte fails a test. A parameterised table holds
// the refusals, one text per fault; the plain tests after it check number types, the sorted and
// indented stored form, the nesting limit and the compact form. Reader and writer are tied
// together: stored text is parsed again and compared with the value it came from, and both are
// held to one depth limit. The tests share no state, so they can run in any order.
struct Case {
  std::string text;
  std::string error;
};

class ReaderFaults : public ::testing::TestWithParam<Case> {};

TEST_P(ReaderFaults, NamesTheFaultAndWhereTheReaderStopped) {
  auto r = parse_json_text(GetParam().text);
  // The dump is evaluated only when the assertion fails, and then `r` holds a value, so the
  // message shows what was wrongly accepted.
  ASSERT_FALSE(r) << r->dump();
  EXPECT_EQ(r.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    JsonText, ReaderFaults,
    ::testing::Values(
        Case{"", "EOF while parsing a value at line 1 column 0"},
        Case{"  \n ", "EOF while parsing a value at line 2 column 1"},
        Case{"[", "EOF while parsing a list at line 1 column 1"},
        Case{"[1", "EOF while parsing a list at line 1 column 2"},
        Case{"[1,", "EOF while parsing a value at line 1 column 3"},
        Case{"{", "EOF while parsing an object at line 1 column 1"},
        Case{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        Case{"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        Case{"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        Case{"\"abc", "EOF while parsing a string at line 1 column 4"},
        Case{"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        Case{"nul", "EOF while parsing a value at line 1 column 3"},
        Case{"-", "EOF while parsing a value at line 1 column 1"},
        Case{"1.", "EOF while parsing a value at line 1 column 2"},
        Case{"1e", "EOF while parsing a value at line 1 column 2"},
        Case{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        Case{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        Case{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        Case{"nulx", "expected ident at line 1 column 4"},
        Case{"True", "expected value at line 1 column 1"},
        Case{"[,1]", "expected value at line 1 column 2"},
        Case{"\"\\x\"", "invalid escape at line 1 column 3"},
        Case{"\"\\u12g4\"", "invalid escape at line 1 column 7"},
        Case{"01", "invalid number at line 1 column 2"},
        Case{"-a", "invalid number at line 1 column 2"},
        Case{"1.x", "invalid number at line 1 column 3"},
        Case{"1e+x", "invalid number at line 1 column 4"},
        Case{"1e999", "number out of range at line 1 column 5"},
        Case{"-1.5e400", "number out of range at line 1 column 8"},
        Case{"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        Case{"[\"ok\", \"\xc3\x28\"]", "invalid unicode code point at line 1 column 11"},
        Case{"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        Case{"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        Case{"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
        Case{"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        Case{"{1:2}", "key must be a string at line 1 column 2"},
        Case{"{,}", "key must be a string at line 1 column 2"},
        Case{"[1,]", "trailing comma at line 1 column 4"},
        Case{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        Case{"1 2", "trailing characters at line 1 column 3"},
        Case{"[1]\n\n  x", "trailing characters at line 3 column 3"},
        Case{"\xef\xbb\xbf[]", "expected value at line 1 column 1"},
        Case{std::string(128, '['), "recursion limit exceeded at line 1 column 128"}));

TEST(JsonText, KeepsIntegersAsIntegersAndTheLastDuplicate) {
  struct NumberCase {
    const char* text;
    const char* dumped;
    bool is_float;
  };
  // 18446744073709551615 is 2^64-1 and -9223372036854775808 is -2^63, the ends of the 64-bit
  // integer types; one step beyond either becomes a double. "-0" is a double too, since an integer
  // would lose the sign. A zero mantissa stays 0.0 however large its exponent, where 1e999 is
  // refused.
  for (const NumberCase& c : {NumberCase{"0", "0", false}, NumberCase{"18446744073709551615", "18446744073709551615", false},
                              NumberCase{"-9223372036854775808", "-9223372036854775808", false},
                              NumberCase{"18446744073709551616", "1.8446744073709552e+19", true},
                              NumberCase{"-9223372036854775809", "-9.223372036854776e+18", true},
                              NumberCase{"-0", "-0.0", true}, NumberCase{"1.0", "1.0", true},
                              NumberCase{"25e-1", "2.5", true}, NumberCase{"1E2", "100.0", true},
                              NumberCase{"0e99999999999", "0.0", true}}) {
    auto v = parse_json_text(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(v->dump(), c.dumped) << c.text;
    EXPECT_EQ(v->is_number_float(), c.is_float) << c.text;
  }
  auto v = parse_json_text(" {\"b\": [true, false, null], \"a\": 1, \"a\": \"\\ud83d\\ude00\\/\\n\"}\r\n");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->dump(), "{\"a\":\"\xf0\x9f\x98\x80/\\n\",\"b\":[true,false,null]}");
  std::string deep = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_json_text(deep)) << "127 levels are allowed";
}

TEST(JsonText, StoredFormIsSortedPrettyUtf8WithoutFinalNewline) {
  Json value = Json::parse(R"({"b": 1, "a": [], "c": {}, "d": ["é\u0001\n\"\\"], "e": {"z": 1.5, "y": null}})");
  EXPECT_EQ(stored_json_text(value).value(),
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": 1,\n"
            "  \"c\": {},\n"
            "  \"d\": [\n"
            "    \"\xc3\xa9\\u0001\\n\\\"\\\\\"\n"
            "  ],\n"
            "  \"e\": {\n"
            "    \"y\": null,\n"
            "    \"z\": 1.5\n"
            "  }\n"
            "}");
  EXPECT_EQ(stored_json_text(Json()).value(), "null");
  // Whatever is stored reads back to the same value.
  for (double d : {0.1, 1e300, -2.5e-308, 123456789.123456789}) {
    auto back = parse_json_text(stored_json_text(Json(d)).value());
    ASSERT_TRUE(back);
    // The comparison is exact, so the writer must print enough digits to restore the same double.
    EXPECT_EQ(back->get<double>(), d);
  }
}

// Arrays nested `depth` deep, built without recursion.
Json nested(std::size_t depth) {
  Json value = Json::array();
  // The first array is level 1 and the loop adds depth - 1 around it. Moving the inner value
  // avoids copying the whole nest on each round.
  for (std::size_t i = 1; i < depth; ++i) value = Json::array({std::move(value)});
  return value;
}

TEST(JsonText, OneDepthLimitForReadingAndWriting) {
  // Far past the limit the reader stops at the first refused level.
  std::string hostile = std::string(100'000, '[') + std::string(100'000, ']');
  EXPECT_EQ(parse_json_text(hostile).error(), "recursion limit exceeded at line 1 column 128");
  EXPECT_TRUE(deeper_than(nested(100'000), kMaxJsonDepth));

  // Exactly what the reader accepts is written, and reads back the same.
  for (Json value : {nested(127), Json{{"a", nested(126)}}}) {
    EXPECT_FALSE(deeper_than(value, kMaxJsonDepth));
    auto text = stored_json_text(value);
    ASSERT_TRUE(text) << text.error();
    auto back = parse_json_text(*text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, value);
  }
  // The last value is an array around an object around 127 arrays, 129 levels, so the depth has to
  // be found past a shallow first element.
  for (Json value : {nested(128), nested(129), Json{{"a", nested(127)}}, Json::array({1, Json{{"b", nested(127)}}})}) {
    EXPECT_TRUE(deeper_than(value, kMaxJsonDepth));
    EXPECT_EQ(stored_json_text(value).error(), kTooDeepToStoreText);
  }
  // A wrapper may allow its own levels on top of its contents'.
  EXPECT_TRUE(read_json_text(std::string(129, '[') + std::string(129, ']'), kMaxJsonDepth + 2));
  EXPECT_FALSE(read_json_text(std::string(130, '[') + std::string(130, ']'), kMaxJsonDepth + 2));
}

}  // namespace

// The page's text of a value is the library's compact dump, byte for byte,
// whatever the strings hold; only the way it is written differs.
TEST(JsonText, CompactTextIsTheLibrarysDump) {
  std::string controls;
  // The loop starts at 0, so the string begins with a NUL, which a plain literal could not carry
  // past its end.
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  const std::vector<Json> cases = {
      Json(),
      Json(true),
      Json(-17),
      Json(18446744073709551615ull),
      Json(0.1),
      Json(1e300),
      Json(""),
      Json("plain"),
      Json(controls + "\"quoted\" back\\slash \x7f end"),
      Json("€ ✓ 𝄞 and a NUL " + std::string(1, '\0') + " inside"),
      Json("not UTF-8 \xff\xfe, cut \xe2\x82"),
      Json::array(),
      Json::object(),
      Json{{"b", 1}, {"a", {1, "x\n", nullptr, {{"\xff key", false}}}}, {"contents", std::string(100000, 'a') + "\t"}},
  };
  for (const auto& value : cases) {
    // The replace handler matters for the cases with invalid UTF-8: the library's default handler
    // throws on them. The message dumps with ASCII escapes, so a failure prints legibly, cut to 80
    // characters.
    EXPECT_EQ(to_text(value), value.dump(-1, ' ', false, Json::error_handler_t::replace))
        << value.dump(-1, ' ', true, Json::error_handler_t::replace).substr(0, 80);
    // The text already in `answer` must survive: values are appended to a partly built array.
    std::string answer = "[1,7,true,";
    append_text(answer, value);
    EXPECT_EQ(answer, "[1,7,true," + to_text(value));
  }
}
