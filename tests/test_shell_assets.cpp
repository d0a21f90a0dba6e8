// The embedded page table and the page's messages: look-up, fallbacks,
// content types, the policy header, and the command key check.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "shell/assets.h"
#include "shell/transport.h"

using namespace pelko_lib;
using namespace pelko_lib::shell;
namespace fs = std::filesystem;

namespace {

// A small table built the way the build tool builds the real one.
struct Fixture {
  // The table entries hold raw pointers into these compressed buffers, so the Fixture has to
  // outlive every AssetTable made from it.
  std::vector<std::pair<std::string, std::vector<unsigned char>>> files;
  std::vector<AssetEntry> entries;

  void add(std::string path, const std::string& body) {
    // For brotli, `n` goes in as the room available and comes back as the bytes written, which is
    // why the buffer starts at the worst-case size and is cut to `n` afterwards.
    std::vector<unsigned char> packed(BrotliEncoderMaxCompressedSize(body.size()) + 64);
    std::size_t n = packed.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
                          reinterpret_cast<const uint8_t*>(body.data()), &n, packed.data());
    packed.resize(n);
    files.emplace_back(std::move(path), std::move(packed));
  }
  AssetTable table() {
    // Rebuilding from `files` each time keeps a second call from listing the same paths twice.
    entries.clear();
    for (auto& [p, d] : files) entries.push_back({p, d.data(), d.size()});
    return AssetTable(entries);
  }
};

const std::string kPage = "<!doctype html><div id=\"root\"></div>";
const std::string kPolicy = "default-src 'self'";

TEST(Assets, LookUpNormalisesAndFallsBackToThePage) {
  Fixture f;
  f.add("/index.html", kPage);
  f.add("/assets/index-abc.js", "export {}");
  f.add("/assets/style.css", "body{}");
  f.add("/docs.html", "<p>docs</p>");
  f.add("/guide/index.html", "<p>guide</p>");
  f.add("/logo.svg", "<svg/>");
  // The explicit length of 6 keeps the zero byte and the \1 after it; built from the bare literal,
  // the string would stop after "wOF2".
  f.add("/assets/font.woff2", std::string("wOF2\0\1", 6));
  AssetTable t = f.table();

  struct Case {
    const char* path;
    const char* body;
    const char* type;
  } cases[] = {
      {"/", kPage.c_str(), "text/html"},
      {"", kPage.c_str(), "text/html"},
      {"/assets/index-abc.js", "export {}", "text/javascript"},
      {"assets/index-abc.js", "export {}", "text/javascript"},
      {"\\assets\\index-abc.js", "export {}", "text/javascript"},
      {"/assets/style.css", "body{}", "text/css"},
      {"/docs", "<p>docs</p>", "text/html"},
      {"/guide", "<p>guide</p>", "text/html"},
      {"/logo.svg", "<svg/>", "image/svg+xml"},
      {"/ASSETS/index-abc.js", kPage.c_str(), "text/html"},  // exact, case-sensitive
      {"/../index.html", kPage.c_str(), "text/html"},
      {"/assets/../../etc/passwd", kPage.c_str(), "text/html"},
      {"/no/such/file.js", kPage.c_str(), "text/html"},
  };
  // A path that matches nothing is still a 200 with the page as its body, so "/no/such/file.js" is
  // expected to be text/html despite its extension.
  for (auto& c : cases) {
    auto r = t.serve(c.path, kPolicy);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
    // The policy goes out with HTML answers only: "/docs" carries kPolicy, while "/logo.svg" must
    // have an empty csp.
    EXPECT_EQ(r.csp, r.content_type == "text/html" ? kPolicy : "") << c.path;
  }
  // The font is checked apart from the cases because their bodies are C strings, which would end
  // at its zero byte.
  EXPECT_EQ(t.serve("/assets/font.woff2", kPolicy).content_type, "font/woff2");
  // Decoded once while held: every answer for a file reads the same bytes.
  auto first = t.serve("/assets/index-abc.js", kPolicy), again = t.serve("/assets/index-abc.js", kPolicy);
  // EXPECT_EQ on two char pointers compares addresses, not text, so this fails if the second
  // answer was decoded into its own buffer.
  EXPECT_EQ(first.body.data(), again.body.data());
  EXPECT_EQ(t.serve("/", kPolicy).body.data(), t.serve("/no/such/file.js", kPolicy).body.data());
  // Once no answer holds it, the table keeps no copy; the next answer is decoded anew, the same.
  std::weak_ptr<const std::string> copy = first.owner;
  // Both answers share ownership of the decoded string, so both must be dropped before the weak
  // pointer can expire.
  first = {};
  again = {};
  EXPECT_TRUE(copy.expired());
  auto later = t.serve("/assets/index-abc.js", kPolicy);
  EXPECT_EQ(later.status, 200);
  EXPECT_EQ(later.body, *t.get("/assets/index-abc.js"));
}

TEST(Assets, WithoutThePageTheAnswerIsA500) {
  Fixture f;
  f.add("/app.js", "1");
  AssetTable t = f.table();
  // Neither "/missing" nor the page it would fall back to is in this table, and the error body
  // names index.html rather than the path asked for.
  auto r = t.serve("/missing", kPolicy);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.content_type, "text/plain");
  EXPECT_EQ(r.body, "asset not found: index.html");
}

// The table compiled into the program decodes to the built page's files,
// checked against the brotli tool itself.
TEST(Assets, TheEmbeddedTableMatchesTheBuiltPage) {
  auto entries = embedded_assets();
  if (entries.empty()) GTEST_SKIP() << "the page was not built";
  const char* source = std::getenv("PELKO_SOURCE_DIR");
  if (!source) GTEST_SKIP() << "PELKO_SOURCE_DIR not set";
  AssetTable t(entries);
  for (const auto& e : entries) {
    // substr(1) drops the leading slash, since joining an absolute path would replace the source
    // directory: "/index.html" becomes ui/dist/index.html below it.
    fs::path file = fs::path(source) / "ui/dist" / std::string(e.path).substr(1);
    std::ifstream in(file, std::ios::binary);
    std::string expected((std::istreambuf_iterator<char>(in)), {});
    // The marker turns a failed decode into an ordinary mismatch that names the path, where
    // value() would throw and end the loop.
    EXPECT_EQ(t.get(e.path).value_or("<undecodable>"), expected) << e.path;
  }
  // The shell finds brotli only if it is on the PATH; without it this cross-check is passed over
  // and the page checks below still run.
  if (std::system("command -v brotli > /dev/null") == 0) {
    fs::path packed = fs::temp_directory_path() / "pelko-index.br";
    const AssetEntry* index = t.find("/index.html");
    ASSERT_NE(index, nullptr);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // brotli opens the file.
    std::ofstream(packed, std::ios::binary).write(reinterpret_cast<const char*>(index->data), index->size);
    std::string cmd = "brotli -d -c " + packed.string();
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // pclose waits for the command and returns its exit status, so a stream that brotli rejects
    // fails here as well as in the comparison below.
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(out, t.get("/index.html").value());
    fs::remove(packed);
  }
  // The page itself has no inline script and one root element.
  std::string page = t.get("/index.html").value();
  EXPECT_NE(page.find("<div id=\"root\"></div>"), std::string::npos);
  // This matches only a script tag without attributes, so a tag that loads a file through src
  // passes; "<style" is left open to match with or without attributes.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("<style"), std::string::npos);
}

// A message with a usable id gets an answer even when it is refused, while one with no id, a
// negative id or no JSON object yields nothing, even if its key is right.
TEST(Transport, OnlyMessagesWithTheKeyRunAnything) {
  // The accepted cases spell this key out in their JSON, so changing it here means changing it
  // there too.
  const std::string key = "0123456789abcdefghij";
  struct Case {
    std::string text;
    bool answerable;
    // An empty string here means no refusal is set, matching the value_or("") in the loop.
    std::string refusal;
  } cases[] = {
      {R"({"cmd":"load_settings","id":7,"key":"0123456789abcdefghij","payload":{"a":1}})", true, ""},
      {R"({"cmd":"load_settings","id":7,"key":"0123456789abcdefghiX","payload":{}})", true,
       "the command key is missing or wrong"},
      {R"({"cmd":"load_settings","id":7,"key":"0123","payload":{}})", true, "the command key is missing or wrong"},
      {R"({"cmd":"load_settings","id":7,"payload":{}})", true, "the command key is missing or wrong"},
      {R"({"cmd":"load_settings","id":7,"key":5})", true, "the command key is missing or wrong"},
      {R"({"id":7,"key":"0123456789abcdefghij"})", true, "the command name is missing"},
      {R"({"cmd":"x","key":"0123456789abcdefghij"})", false, ""},
      {R"({"cmd":"x","id":-1,"key":"0123456789abcdefghij"})", false, ""},
      {"not json", false, ""},
      {"[1,2]", false, ""},
  };
  for (auto& c : cases) {
    auto m = parse_page_message(c.text, key);
    // A mismatch ends the test here, so past the next line `m` is known to hold a message.
    ASSERT_EQ(m.has_value(), c.answerable) << c.text;
    if (!m) continue;
    EXPECT_EQ(m->id, 7u);
    EXPECT_EQ(m->refusal.value_or(""), c.refusal) << c.text;
  }
  auto ok = parse_page_message(cases[0].text, key);
  EXPECT_EQ(ok->cmd, "load_settings");
  EXPECT_EQ(ok->payload, Json({{"a", 1}}));
  EXPECT_TRUE(is_own_origin("pelko://localhost/index.html"));
  for (const char* other : {"pelko://localhost", "pelko://evil/index.html", "http://localhost/", "about:blank",
                            "pelko://localhost.evil/"})
    EXPECT_FALSE(is_own_origin(other)) << other;
}

}  // namespace
