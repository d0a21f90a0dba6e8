// A stream's output in a delivery to the page: one Base64 element beside the
// batch's other elements, every byte exactly once, in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/stream_batch.h"
#include "util/encoding.h"
#include "util/json.h"

using namespace pelko_lib;
using pelko_lib::shell::append_stream;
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
    append_stream(batch, OutItem{"\"id\":7", "session-output", bytes});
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
