// Webhook capture and replay: the request reader, the store and the replay
// rules as pure functions, Node's URL parser as the oracle for replay
// targets, then the capture port through the bridge with curl and raw
// sockets as senders, and a python endpoint that records what a replay sent.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "support/loopback.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "util/encoding.h"
#include "webhook/capture_store.h"
#include "webhook_http/capture_request.h"
#include "webhook_http/replay_request.h"

using namespace pelko_lib;
using namespace pelko_test;
using namespace std::chrono_literals;
using webhook_http::CapturedRequest;
using Clock = std::chrono::steady_clock;

namespace {

namespace fs = std::filesystem;

// Compared as the whole answer, not a prefix, so a header added to the listener's reply, or one
// moved, fails each test that expects this text.
const std::string kNoContent = "HTTP/1.1 204 No Content\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
const std::string kBadRequest = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// ---- the request reader ----

enum class Outcome { Incomplete, Refused, Complete };

// The last two members default to an empty body and zero fields. They are compared when both the
// expected and the actual outcome are Complete, so an Incomplete or Refused row leaves them out.
struct ParseCase {
  const char* name;
  std::string bytes;
  Outcome outcome;
  std::string body = {};
  // Trailer fields count too: the chunked row with a trailer expects 2, Transfer-Encoding plus
  // X-Sum.
  std::size_t fields = 0;
};

// The fixed part is 19 bytes, so head_of(32764) adds 32,745 letters, and with the closing four
// bytes the request is exactly 32,768 bytes, the largest head the table accepts. head_bytes must
// be at least 19, because the subtraction below is unsigned and would wrap.
std::string head_of(std::size_t head_bytes) {
  // "GET / HTTP/1.1\r\nX: aaa…": exactly head_bytes before the blank line.
  std::string head = "GET / HTTP/1.1\r\nX: ";
  head += std::string(head_bytes - head.size(), 'a');
  return head + "\r\n\r\n";
}

// The names F0, F1 and so on are all different, so the field count is the one thing that can get
// such a request refused.
std::string many_fields(int n) {
  std::string r = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < n; ++i) r += "F" + std::to_string(i) + ": v\r\n";
  return r + "\r\n";
}

// Rows near a limit come in pairs, one on each side of it. Oversized bodies are refused from their
// declared length, before the body arrives: 1048577 in decimal, or 100001 as a hexadecimal chunk
// size, which is also 1,048,577. Lines ended by a bare LF never form the end of a head, so such a
// request stays Incomplete until it outgrows 32 KiB and is then Refused.
std::vector<ParseCase> parse_cases() {
  // Exactly 1 MiB, the largest body that is accepted.
  const std::string mib(1048576, 'b');
  return {
      {"request line only", "GET /hook HTTP/1.1\r\n\r\n", Outcome::Complete, "", 0},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", Outcome::Complete},
      {"fewer than four bytes", "GET", Outcome::Incomplete},
      {"head not ended", "POST / HTTP/1.1\r\nHost: h\r\n", Outcome::Incomplete},
      {"content-length stores only its bytes", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloEXTRA",
       Outcome::Complete, "hello", 1},
      {"content-length body still arriving", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel", Outcome::Incomplete},
      {"content-length 1 MiB", "POST / HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + mib, Outcome::Complete, mib, 1},
      {"content-length 1 MiB + 1", "POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", Outcome::Refused},
      {"content-length with a sign", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello", Outcome::Refused},
      {"content-length with a space inside", "POST / HTTP/1.1\r\nContent-Length: 1 0\r\n\r\n", Outcome::Refused},
      {"content-length without digits", "POST / HTTP/1.1\r\nContent-Length: \r\n\r\n", Outcome::Refused},
      {"content-length beyond 64 bits", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       Outcome::Refused},
      {"CL and TE", "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       Outcome::Refused},
      {"two equal CLs", "POST / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 1\r\n\r\nx", Outcome::Refused},
      {"two TEs", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       Outcome::Refused},
      {"TE list", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", Outcome::Refused},
      {"expect", "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nx", Outcome::Refused},
      {"chunked with an extension and a trailer",
       "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n5;name=v\r\nhello\r\n3\r\nabc\r\n0\r\nX-Sum: 9\r\n\r\n",
       Outcome::Complete, "helloabc", 2},
      {"chunked waiting for its trailer end", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n",
       Outcome::Incomplete},
      {"chunk size with a trailing space", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5 \r\nhello\r\n0\r\n\r\n",
       Outcome::Refused},
      {"chunk without its CR LF", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXY0\r\n\r\n",
       Outcome::Refused},
      {"chunk beyond 1 MiB", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n", Outcome::Refused},
      {"chunk size beyond 64 bits", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
       Outcome::Refused},
      {"chunk size line too long",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;" + std::string(1023, 'e') + "\r\nhello\r\n0\r\n\r\n",
       Outcome::Refused},
      {"trailer named Host", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nHost: h\r\n\r\n",
       Outcome::Refused},
      {"folded header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", Outcome::Refused},
      {"space before the colon", "GET / HTTP/1.1\r\nA : b\r\n\r\n", Outcome::Refused},
      {"control byte in a value", "GET / HTTP/1.1\r\nA: b\x01\r\n\r\n", Outcome::Refused},
      {"two spaces in the request line", "GET  / HTTP/1.1\r\n\r\n", Outcome::Refused},
      {"absolute URL target", "GET http://h/ HTTP/1.1\r\n\r\n", Outcome::Refused},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\n\r\n", Outcome::Refused},
      {"fragment in the target", "GET /a#b HTTP/1.1\r\n\r\n", Outcome::Refused},
      {"byte above 0x7E in the target", "GET /\xc3\xa9 HTTP/1.1\r\n\r\n", Outcome::Refused},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", Outcome::Refused},
      {"lower-case version", "GET / http/1.1\r\n\r\n", Outcome::Refused},
      {"method not a token", "G(T / HTTP/1.1\r\n\r\n", Outcome::Refused},
      {"bare LF lines", "GET / HTTP/1.1\nHost: h\n\n", Outcome::Incomplete},
      {"bare LF lines past 32 KiB", "GET / HTTP/1.1\n" + std::string(32768, 'a'), Outcome::Refused},
      {"head of 32,764 bytes", head_of(32764), Outcome::Complete, "", 1},
      {"head of 32,765 bytes", head_of(32765), Outcome::Refused},
      {"100 fields", many_fields(100), Outcome::Complete, "", 100},
      {"101 fields", many_fields(101), Outcome::Refused},
  };
}

TEST(CaptureReader, TableOfRequests) {
  for (const auto& c : parse_cases()) {
    auto parsed = webhook_http::parse_capture(c.bytes);
    // The parser returns a variant; whatever is neither Incomplete nor Refused is taken to be a
    // finished request.
    const Outcome got = std::holds_alternative<webhook_http::Incomplete>(parsed) ? Outcome::Incomplete
                        : std::holds_alternative<webhook_http::Refused>(parsed) ? Outcome::Refused
                                                                                  : Outcome::Complete;
    EXPECT_EQ(int(got), int(c.outcome)) << c.name;
    // A wrong outcome was reported just above. Going on without a parsed request would make
    // std::get throw and lose the remaining rows.
    if (got != Outcome::Complete || c.outcome != Outcome::Complete) continue;
    const auto& r = std::get<CapturedRequest>(parsed);
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.headers.size(), c.fields) << c.name;
  }
}

// The method's odd case must survive, blanks and tabs around a value are trimmed, a missing space
// after the colon is fine, and the trailer is appended after the ordinary fields.
TEST(CaptureReader, KeepsNamesAndOrderAndReadsBytesAsLatin1) {
  auto parsed = webhook_http::parse_capture(
      "PoSt /a?x=1 HTTP/1.1\r\nX-Name: \t caf\xc3\xa9 \t\r\nx-other:v\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2\r\nhi\r\n0\r\nX-Sum: 1\r\n\r\n");
  ASSERT_TRUE(std::holds_alternative<CapturedRequest>(parsed));
  const auto& r = std::get<CapturedRequest>(parsed);
  EXPECT_EQ(r.method, "PoSt");
  EXPECT_EQ(r.path, "/a?x=1");
  // Each received byte becomes the code point of the same number: the bytes C3 A9 turn into U+00C3
  // and U+00A9, which take four bytes in the UTF-8 string stored. This mapping can be undone, so a
  // replay can send the original bytes again.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"X-Name", "caf\u00c3\u00a9"}, {"x-other", "v"}, {"Transfer-Encoding", "chunked"}, {"X-Sum", "1"}};
  EXPECT_EQ(r.headers, want);
}

// ---- the store ----

CapturedRequest request(std::string method, std::string path, std::string body = {},
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
  // The struct takes its headers before its body, the reverse of this helper's parameters, which
  // put the body first because more callers need it.
  return CapturedRequest{std::move(method), std::move(path), std::move(headers), std::move(body)};
}

TEST(CaptureStore, AccountsEvictsAndNeverReusesIds) {
  // The accounted size is more than the text: method, path, header name and value are 3 + 6 + 4 +
  // 1 = 14 bytes here, and 23 are expected. A bare GET of / has 4 bytes of text and counts as 8,
  // the figure used for stored_bytes below.
  EXPECT_EQ(webhook::accounted_size(request("GET", "/a?x=1", "", {{"Host", "h"}})), 23u);
  webhook::CaptureStore store;
  // Ids run from 1 to 101 and the store keeps at most 100 records, so the last call drops id 1 and
  // leaves id 2 at the front.
  for (int i = 0; i < 101; ++i) store.store_capture(request("GET", "/"), 0, 0);
  EXPECT_EQ(store.records.size(), 100u);
  EXPECT_EQ(store.evicted, 1u);
  EXPECT_EQ(store.records.front().id, 2u);
  EXPECT_EQ(store.stored_bytes, 100u * 8);

  // Three bodies of 3 MiB: the third evicts from the front until it fits.
  store.clear();
  // Two of these fit under kMaxStoredBytes and three do not. They get the ids 102, 103 and 104,
  // since clear() empties the store without restarting the numbering. The eviction count is 1
  // again because clear() set it back to zero.
  const std::string three_mib(3 << 20, 'x');
  for (int i = 0; i < 3; ++i) store.store_capture(request("POST", "/", three_mib), 0, 0);
  EXPECT_EQ(store.records.size(), 2u);
  EXPECT_EQ(store.evicted, 1u);
  EXPECT_LE(store.stored_bytes, webhook::kMaxStoredBytes);
  EXPECT_EQ(store.records.back().id, 104u);

  // An unknown id is ignored. Erasing 103, the older of the two left, must also give back its
  // accounted size, which the comparison with a single request's size checks.
  store.erase(999);
  EXPECT_EQ(store.records.size(), 2u);
  store.erase(103);
  EXPECT_EQ(store.records.size(), 1u);
  EXPECT_EQ(store.stored_bytes, webhook::accounted_size(request("POST", "/", three_mib)));
  // The epoch moves on with each clear, even when the store is already empty, so the second call
  // counts as well.
  const auto epoch = store.epoch;
  store.clear();
  store.clear();
  EXPECT_EQ(store.epoch, epoch + 2);
  // All three values are unsigned, so a sum of zero shows in one check that each of them was
  // reset.
  EXPECT_EQ(store.stored_bytes + store.evicted + store.records.size(), 0u);
  store.store_capture(request("GET", "/"), 0, 0);
  // One more than 104: neither erasing nor clearing hands an id out again, so an old id cannot
  // come to mean a newer capture.
  EXPECT_EQ(store.records.back().id, 105u);
}

// ---- replay targets and the rebuilt request ----

// Targets the rules refuse before any parse, or by what the parse reports.
struct TargetCase {
  std::string target;
  std::string failure;  // empty: accepted
};

const std::string kInvalid = "Invalid local URL";
const std::string kPlain = "Use an HTTP loopback URL without credentials or a fragment";
const std::string kLoopback = "Only loopback destinations are allowed";

std::vector<TargetCase> target_cases() {
  return {
      {"http://localhost:3000/hook?x=1", ""},
      {"http://localhost/hook", ""},
      {"http://localhost:80/", ""},
      {"HTTP://LOCALHOST:8080/A", ""},
      {"http://127.0.0.1:9/", ""},
      {"http://127.1:9/", ""},
      {"http://127.255.255.254/", ""},
      {"http://0x7f.1/", ""},
      {"http://0177.0.0.1/", ""},
      {"http://2130706433/", ""},
      {"http://[::1]:8080/x", ""},
      {"http://[0:0:0:0:0:0:0:1]/", ""},
      {"http://localhost/?", ""},
      {"http://localhost?x=1", ""},
      {"http://localhost", ""},
      {"http://localhost:/", ""},
      {"http:localhost/a", ""},
      {"http:/localhost/a", ""},
      {"http:///localhost/a", ""},
      {"http://localhost/a/../b/./c", ""},
      {"http://localhost/a/%2e%2E/b", ""},
      {"http://localhost/%7Euser/{x}", ""},
      {"http://localhost/a?b=\"c\"&d='e'", ""},
      {"http://localhost/\xc3\xa9?\xc3\xa9", ""},
      {"http://localhost:65535/", ""},
      {"http://LocalHost./", kLoopback},
      {"http://localhost:0/", "Invalid port"},
      {"http://127.0.0.1:0/", "Invalid port"},
      {"http://localhost:65536/", kInvalid},
      {"http://localhost:99999999999/", kInvalid},
      {"http://localhost:8x/", kInvalid},
      {"http://local host/", kInvalid},
      {"http://localhost/a b", kInvalid},
      {"http://localhost/a?b c", kInvalid},
      {"http://localhost/\ta", kInvalid},
      {"http://localhost\\a", kInvalid},
      {"http://localhost/\x7f", kInvalid},
      {"localhost:3000/hook", kPlain},
      {"/hook", kInvalid},
      {"", kInvalid},
      {"http://[::1/", kInvalid},
      {"http://[1::2::3]/", kInvalid},
      {"http://1.2.3.256/", kInvalid},
      {"https://localhost/", kPlain},
      {"ftp://localhost/", kPlain},
      {"http://user@localhost/", kPlain},
      {"http://:pw@localhost/", kPlain},
      {"http://user:pw@localhost/", kPlain},
      {"http://localhost/#", kPlain},
      {"http://localhost/#frag", kPlain},
      {"http://0.0.0.0/", kLoopback},
      {"http://[::]/", kLoopback},
      {"http://[::ffff:127.0.0.1]/", kLoopback},
      {"http://128.0.0.1/", kLoopback},
      {"http://10.0.0.1/", kLoopback},
      {"http://example.com/", kLoopback},
      {"http://localhost.example/", kLoopback},
      {"http://127.0.0.1.nip.io/", kLoopback},
      {"http://" + std::string(8170, 'a') + ".localhost/", kLoopback},
      {"http://localhost/" + std::string(8192 - 17, 'a'), ""},
      {"http://localhost/" + std::string(8192 - 16, 'a'), kInvalid},
  };
}

// What Node's URL parser says of each text: null when it refuses it, else
// the parts the replay uses.
Json node_parts(const std::vector<TargetCase>& cases) {
  // The targets are written into the script as a JSON array, which is also a valid JavaScript
  // literal, so quotes and control characters need no further escaping.
  Json list = Json::array();
  for (const auto& c : cases) list.push_back(c.target);
  // The process id in the name keeps test processes that run at the same time from overwriting
  // each other's script.
  const fs::path js = fs::temp_directory_path() / ("pelko-replay-url-" + std::to_string(getpid()) + ".cjs");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before node reads it. URL.search is empty both for a missing query and for a bare "?", so the
  // script looks for the "?" in href, after cutting off the fragment, which may contain one of its
  // own.
  std::ofstream(js) << "const inputs = " << to_text(list) << ";\n"
                    << "console.log(JSON.stringify(inputs.map(t => { try { const u = new URL(t);"
                       " const noHash = u.href.split('#')[0];"
                       " return { protocol: u.protocol, hostname: u.hostname, port: u.port, pathname: u.pathname,"
                       " query: noHash.includes('?') ? u.search.slice(1) : null, username: u.username,"
                       " password: u.password, hash: u.href.includes('#') }; } catch { return null } })))";
  auto [out, status] = run_shell("node " + js.string());
  fs::remove(js);
  EXPECT_EQ(status, 0) << out;
  return Json::parse(out);
}

// The comparison runs one way. What Node refuses must be refused here, and what is accepted here
// must split into the same parts as in Node. The rules may be stricter: Node encodes a space in a
// path, while these rules refuse it.
TEST(ReplayTarget, RulesAgreeWithNodesUrlParser) {
  const auto cases = target_cases();
  const Json node = node_parts(cases);
  // The results are matched to the cases by index, so a different length would make the loop below
  // compare the wrong pairs.
  ASSERT_EQ(node.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Some targets are over 8,000 bytes long; a failure message shows the first 60.
    const std::string shown = c.target.substr(0, 60);
    auto ours = webhook_http::parse_replay_target(c.target);
    // An accepted target is turned into an empty string, which is how the table marks acceptance,
    // so one comparison covers both results.
    EXPECT_EQ(ours ? std::string() : ours.error(), c.failure) << shown;
    const Json& n = node[i];
    // Every text Node refuses is refused as an invalid URL (or sooner).
    if (n.is_null()) {
      EXPECT_TRUE(c.failure == kInvalid) << shown;
      continue;
    }
    // Node accepts this text but the replay rules do not, so there are no parts to compare.
    if (!ours) continue;
    const std::string host = n["hostname"].get<std::string>();
    EXPECT_EQ(ours->host, host) << shown;
    const std::string port = n["port"].get<std::string>();
    EXPECT_EQ(ours->port, port.empty() ? 80 : std::stoi(port)) << shown;
    std::string want = n["pathname"].get<std::string>();
    if (!n["query"].is_null()) want += "?" + n["query"].get<std::string>();
    EXPECT_EQ(ours->request_target, want) << shown;
  }
}

// For texts the rules accept; a test that expects a refusal calls parse_replay_target itself.
webhook_http::ReplayTarget target(const std::string& text) {
  auto t = webhook_http::parse_replay_target(text);
  EXPECT_TRUE(t.has_value()) << text;
  return *t;
}

TEST(ReplayRequest, FramingLinesFirstAndHopByHopHeadersLeftOut) {
  // The captured framing must not reach the new request, whose length and connection handling are
  // its own. The Connection value also names X-Trace and close, so the fields x-trace and Close go
  // too, whatever their case. Repeated fields such as X-Kept stay, in order.
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", "h"},          {"Content-Length", "9"},       {"transfer-encoding", "chunked"},
      {"Connection", "X-Trace, close"}, {"KEEP-ALIVE", "1"},  {"TE", "x"},
      {"Trailer", "x"},       {"Upgrade", "x"},              {"Expect", "x"},
      {"Proxy-Connection", "x"}, {"Proxy-Authenticate", "x"}, {"Proxy-Authorization", "x"},
      {"x-trace", "1"},       {"X-Kept", "caf\u00c3\u00a9"}, {"X-Kept", "twice"},
      {"Close", "gone too"},
  };
  // Content-Length is 4, taken from the body given here and not from the captured 9. The value of
  // X-Kept goes back from code points to single bytes, C3 A9.
  auto built = webhook_http::build_replay_request(target("http://localhost:3000/hook?x=1"), "POST", headers, "body");
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(*built,
            "POST /hook?x=1 HTTP/1.1\r\nHost: localhost:3000\r\nConnection: close\r\nContent-Length: 4\r\n"
            "X-Kept: caf\xc3\xa9\r\nX-Kept: twice\r\n\r\nbody");
  // Host carries the parsed address, not the text typed, and the port is written even when it is
  // 80.
  auto plain = webhook_http::build_replay_request(target("http://127.1/"), "PATCH", {}, "");
  EXPECT_EQ(*plain, "PATCH / HTTP/1.1\r\nHost: 127.0.0.1:80\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  // An IPv6 host keeps its brackets in the Host line, where they separate the address from the
  // port.
  auto v6 = webhook_http::build_replay_request(target("http://[::1]:81/?"), "GET", {}, "");
  EXPECT_TRUE(v6->starts_with("GET /? HTTP/1.1\r\nHost: [::1]:81\r\n")) << *v6;
}

TEST(ReplayRequest, MethodBodyHeaderAndHeadLimits) {
  // TRACE and CONNECT are refused in any mix of cases, while the empty text and "G T" fail because
  // they are not tokens. An unusual or lower-case method such as "get" is let through unchanged.
  for (const char* m : {"TRACE", "trace", "Trace", "CONNECT", "connect", "", "G T"})
    EXPECT_EQ(webhook_http::check_replay_method_and_body(m, "").error(), "Unsupported replay method") << m;
  for (const char* m : {"PATCH", "PURGE", "get"}) EXPECT_TRUE(webhook_http::check_replay_method_and_body(m, ""));
  // The same limit as on capture, so the largest body that can be captured can also be replayed.
  EXPECT_TRUE(webhook_http::check_replay_method_and_body("POST", std::string(1048576, 'b')));
  EXPECT_EQ(webhook_http::check_replay_method_and_body("POST", std::string(1048577, 'b')).error(), "Body too large");

  const auto t = target("http://localhost:1/");
  // The fixed lines of this target take 60 bytes; one header fills the rest.
  const std::string fixed = "GET / HTTP/1.1\r\nHost: localhost:1\r\nConnection: close\r\nContent-Length: 0\r\n";
  // Pads one header so that the lines through its CR LF take exactly `head` bytes; the 5 are "X: "
  // and the CR LF. The blank line is not counted against the limit, which is why a head of 32,768
  // gives a request of 32,770 bytes.
  const auto filler = [&](std::size_t head) {
    return std::vector<std::pair<std::string, std::string>>{{"X", std::string(head - fixed.size() - 5, 'v')}};
  };
  EXPECT_EQ(webhook_http::build_replay_request(t, "GET", filler(32768), "")->size(), 32768u + 2);
  EXPECT_EQ(webhook_http::build_replay_request(t, "GET", filler(32769), "").error(), "Replay headers too large");
  EXPECT_EQ(webhook_http::build_replay_request(t, "GET", {{"Bad Name", "v"}}, "").error(), "Invalid header");
  EXPECT_EQ(webhook_http::build_replay_request(t, "GET", {{"X", "a\x01"}}, "").error(), "Invalid header");
  // U+0100 is the first code point that does not fit in one byte, so there is no byte to send for
  // it.
  EXPECT_EQ(webhook_http::build_replay_request(t, "GET", {{"X", "\u0100"}}, "").error(), "Invalid header byte");
  // Header by header: the earlier header's fault is the one reported.
  EXPECT_EQ(webhook_http::build_replay_request(t, "GET", {{"X", "\u0100"}, {"Y", "\x01"}}, "").error(),
            "Invalid header byte");
}

// ---- the capture port, through the bridge ----

// Sends the bytes on a fresh connection and returns everything answered;
// `then_end` ends the sending side after them.
std::string send_request(std::uint16_t port, std::string_view bytes, bool then_end = false) {
  const int fd = connect_loopback(port);
  send_all(fd, bytes);
  // Closes one direction, so an answer could still be read; the tests that use it expect none.
  if (then_end) ::shutdown(fd, SHUT_WR);
  std::string answer = read_to_end(fd);
  ::close(fd);
  return answer;
}

// Runs the whole app with a capture listener of its own. Port 0 lets the system choose a free
// port, so tests do not compete for a fixed one, and the number chosen is the result of
// webhook_start.
struct Capture {
  TestApp app;
  std::uint16_t port = 0;
  Capture() {
    auto p = app.call("webhook_start", Json{{"port", 0}});
    EXPECT_TRUE(p.has_value()) << p.error();
    port = p->get<std::uint16_t>();
  }
  // Asks the bridge afresh each time, so the helpers below see the store as it is at that moment.
  Json status() { return *app.call("webhook_status"); }
  std::uint64_t stored_bytes() { return status()["storedBytes"].get<std::uint64_t>(); }
  std::size_t count() { return status()["requests"].size(); }
};

TEST(CapturePort, CurlPostIsStoredAndReported) {
  Capture cap;
  EXPECT_NE(cap.port, 0);
  const auto url = "http://127.0.0.1:" + std::to_string(cap.port);
  // od prints CR and LF as visible escapes and tr removes the padding, which also takes out the
  // spaces of the reply. That is why the expected text reads 1.1204NoContent.
  auto [out, rc] = run_shell("curl -s -i -X POST --data-binary 'hello' -H 'X-Name: caf\xc3\xa9' '" + url +
                             "/hook?x=1' | od -An -c | tr -d ' \\n'");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "HTTP/1.1204NoContent\\r\\nConnection:close\\r\\nContent-Length:0\\r\\n\\r\\n");
  EXPECT_EQ(send_request(cap.port, "GET /hook HTTP/1.1\r\n\r\n"), kNoContent);

  Json st = cap.status();
  EXPECT_EQ(st["port"], cap.port);
  ASSERT_EQ(st["requests"].size(), 2u);
  EXPECT_EQ(st["requests"][0]["id"], 2);  // newest first
  const Json& first = st["requests"][1];
  EXPECT_EQ(first["id"], 1);
  EXPECT_EQ(first["method"], "POST");
  EXPECT_EQ(first["path"], "/hook?x=1");
  EXPECT_EQ(first["bodyBytes"], 5);
  // Timestamps are milliseconds since the Unix epoch; a minute either way leaves room for a slow
  // machine and still catches a value in seconds.
  EXPECT_NEAR(double(first["timestamp"].get<std::uint64_t>()),
              double(std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count()),
              60000.0);

  auto got = cap.app.call("webhook_get", Json{{"id", 1}});
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ((*got)["bodyBase64"], base64_encode(std::string_view("hello")));
  // curl adds headers of its own, so the field is looked up by name and not by position.
  bool saw_name = false;
  for (const auto& h : (*got)["headers"])
    if (h["name"] == "X-Name") saw_name = h["value"] == "caf\u00c3\u00a9";
  EXPECT_TRUE(saw_name) << got->dump();
  // An id that was never given out gets the same message as one that was deleted or evicted.
  EXPECT_EQ(cap.app.call("webhook_get", Json{{"id", 9}}).error(), "Capture was deleted or evicted");

  // Start and stop: a second start fails and leaves the first serving; a
  // stopped listener keeps the captures and frees its port.
  EXPECT_EQ(cap.app.call("webhook_start", Json{{"port", 0}}).error(), "Capture is already running");
  EXPECT_EQ(send_request(cap.port, "GET / HTTP/1.1\r\n\r\n"), kNoContent);
  // Stopping twice is allowed: the second call finds nothing running and also returns null.
  EXPECT_TRUE(cap.app.call("webhook_stop")->is_null());
  EXPECT_TRUE(cap.app.call("webhook_stop")->is_null());
  st = cap.status();
  EXPECT_TRUE(st["port"].is_null());
  EXPECT_EQ(st["requests"].size(), 3u);
  // connect_loopback returns a negative value when nothing accepts the connection, which shows
  // that the port was really released.
  EXPECT_LT(connect_loopback(cap.port), 0);
  auto again = cap.app.call("webhook_start", Json{{"port", cap.port}});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, cap.port);
  EXPECT_EQ(send_request(cap.port, "GET / HTTP/1.1\r\n\r\n"), kNoContent);
  // Three requests came before the stop, so this one is number 4: a restart neither clears the
  // store nor restarts the ids.
  EXPECT_EQ(cap.status()["requests"][0]["id"], 4);

  // A second listener holds a port chosen by the system; getsockname is needed to learn which one.
  const int held = listen_loopback(0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
  // Without this stop, the start below would fail with "Capture is already running" and never try
  // to bind.
  cap.app.call("webhook_stop");
  EXPECT_EQ(cap.app.call("webhook_start", Json{{"port", ntohs(a.sin_port)}}).error(),
            "Cannot bind capture port on 127.0.0.1");
  // A failed start must leave the capture stopped, with no port reported.
  EXPECT_TRUE(cap.status()["port"].is_null());
  ::close(held);
}

// Small chunks with long extensions, never ended: still incomplete when
// the bytes received pass their limit.
std::string received_past_limit() {
  // Each chunk takes 1,007 bytes on the wire for a single body byte. The loop ends after 1,115
  // chunks, over 1.1 million bytes received for a body of 1,115, so the body limit is far away and
  // the limit on received bytes, 1,048,576 + 65,536 = 1,114,112, is the one that refuses. The
  // extra 8,192 bytes make sure it is passed.
  std::string r = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk = "1;" + std::string(1000, 'e') + "\r\nx\r\n";
  while (r.size() <= 1114112 + 8192) r += chunk;
  return r;
}

TEST(CapturePort, BadInputIsRefusedAndChangesNothing) {
  Capture cap;
  const std::string mib(1048576, 'b');
  // In the row "chunked over 1 MiB" the first chunk, hexadecimal 100000, fills the body to exactly
  // 1 MiB, and the size line of the next one, a single byte, is what takes it over.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"malformed request line", "GET /a b HTTP/1.1\r\n\r\n"},
      {"CL and TE", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"two CLs", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc"},
      {"oversized head", "GET / HTTP/1.1\r\nX: " + std::string(40000, 'a') + "\r\n\r\n"},
      {"1 MiB + 1 body", "POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n"},
      {"chunked over 1 MiB", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + mib + "\r\n1\r\n"},
      {"bare LF head past 32 KiB", "GET / HTTP/1.1\n" + std::string(40000, 'a')},
      {"received bytes past the limit", received_past_limit()},
  };
  for (const auto& [name, bytes] : refused) {
    EXPECT_EQ(send_request(cap.port, bytes), kBadRequest) << name;
    // Checked after each row, so that a failure names the input that left something in the store.
    EXPECT_EQ(cap.stored_bytes(), 0u) << name;
  }
  // A client that ends its side before the request is complete gets no answer.
  EXPECT_EQ(send_request(cap.port, "", true), "");
  // Ending the sending side turns an incomplete request into an abandoned one: here there is no
  // 400, just a closed connection, whether the head or the body was cut short.
  EXPECT_EQ(send_request(cap.port, "GET / HT", true), "");
  EXPECT_EQ(send_request(cap.port, "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nab", true), "");
  EXPECT_EQ(cap.count(), 0u);

  // The listener still serves: a 1 MiB body by curl, a chunked one with a trailer.
  TempDir dir;
  write_bytes(dir / "body", mib);
  // curl may add Expect: 100-continue to a large upload by itself, and the listener refuses that
  // field. The empty 'Expect:' makes curl leave it out, so the size of the body decides the
  // answer.
  auto [code, rc] = run_shell("curl -s -o /dev/null -w '%{http_code}' -H 'Expect:' --data-binary @" + (dir / "body").string() +
                              " http://127.0.0.1:" + std::to_string(cap.port) + "/big");
  EXPECT_EQ(code, "204");
  write_bytes(dir / "over", mib + "x");
  auto [over, over_rc] = run_shell("curl -s -o /dev/null -w '%{http_code}' -H 'Expect:' --data-binary @" +
                                   (dir / "over").string() + " http://127.0.0.1:" + std::to_string(cap.port) + "/big");
  EXPECT_EQ(over, "400") << over_rc;
  // curl's own Expect: 100-continue is refused like any Expect field.
  auto [expect, expect_rc] = run_shell("curl -s -o /dev/null -w '%{http_code}' -H 'Expect: 100-continue' -d x "
                                       "http://127.0.0.1:" + std::to_string(cap.port) + "/e");
  EXPECT_EQ(expect, "400") << expect_rc;
  EXPECT_EQ(send_request(cap.port, "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;x\r\nhello\r\n0\r\n"
                               "X-Sum: 5\r\n\r\n"),
            kNoContent);
  const Json st = cap.status();
  // The two kept are /big and /c; the oversized upload and the one with Expect left nothing
  // behind. The list is newest first, so index 1 is /big.
  ASSERT_EQ(st["requests"].size(), 2u);
  EXPECT_EQ(st["requests"][1]["bodyBytes"], 1048576);
  auto chunked = cap.app.call("webhook_get", Json{{"id", st["requests"][0]["id"]}});
  EXPECT_EQ((*chunked)["bodyBase64"], base64_encode(std::string_view("hello")));
  // The trailer arrives after the body and is stored as the last header.
  EXPECT_EQ((*chunked)["headers"].back(), (Json{{"name", "X-Sum"}, {"value", "5"}}));
}

// Opens a connection and sends the first part of a request.
int open_partial(std::uint16_t port, std::string_view part) {
  // The caller owns the returned descriptor and has to close it.
  const int fd = connect_loopback(port);
  send_all(fd, part);
  return fd;
}

// poll wakes both for data and for the end of the stream, so reading to the end tells them apart:
// nothing read means the listener closed without a word. A connection that is still quiet when the
// time is up gives false.
bool closed_without_answer(int fd, std::chrono::milliseconds within) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, int(within.count())) != 1) return false;
  return read_to_end(fd).empty();
}

TEST(CapturePort, SixteenConnectionsSlowSendersAndTheTimeLimit) {
  Capture cap;
  // Taken before the first connection is opened, so the time measured at the end covers the whole
  // life of the last one.
  const auto accepted = Clock::now();
  std::vector<int> open;
  // The blank line that ends the head is still missing, so none of these requests can complete
  // until "\r\nbody" is sent further down.
  for (int i = 0; i < 16; ++i) open.push_back(open_partial(cap.port, "POST /slow HTTP/1.1\r\nContent-Length: 4\r\n"));
  // Wait until all sixteen are held by the listener before the 17th.
  std::this_thread::sleep_for(200ms);
  // The 17th takes the place of the slowest: the first, which has sent no
  // more than the others in the longest time.
  open.push_back(open_partial(cap.port, "POST /slow HTTP/1.1\r\nContent-Length: 4\r\n"));
  EXPECT_TRUE(closed_without_answer(open[0], 5s)) << "the slowest makes room";
  ::close(open[0]);
  // Sixteen remain, and the one opened as the 17th is now at index 15, the one left partial.
  open.erase(open.begin());

  // Fifteen finish slowly, a byte at a time; the sixteenth stays partial.
  for (int i = 0; i < 15; ++i) {
    for (char c : std::string("\r\nbody")) {
      // Sending single bytes makes the listener find the end of the head and of the body across
      // many small reads.
      send_all(open[i], std::string_view(&c, 1));
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(read_to_end(open[i]), kNoContent) << i;
    ::close(open[i]);
  }
  EXPECT_EQ(cap.count(), 15u);
  // A request still open after 10 s is closed without an answer, not stored.
  const int last = open[15];
  // Waits up to 12 s for a limit of 10 s. The check on `waited` guards the other side, a
  // connection closed too early.
  EXPECT_TRUE(closed_without_answer(last, 12s));
  const auto waited = Clock::now() - accepted;
  EXPECT_GE(waited, 10s);
  ::close(last);
  EXPECT_EQ(cap.count(), 15u);
  EXPECT_EQ(send_request(cap.port, "GET / HTTP/1.1\r\n\r\n"), kNoContent);
}

TEST(CapturePort, StalledSendersNeverKeepOutRealOnes) {
  Capture cap;
  TempDir dir;
  // 32 senders that send a request line and stall, each sending again at
  // once when it is closed.
  BackgroundProcess stalled({"python3", std::string(std::getenv("PELKO_SOURCE_DIR")) + "/tests/support/stalled_clients.py",
                             std::to_string(cap.port), "32", "504f5354202f20485454502f312e310d0a", "58", "8",
                             (dir / "status").string(), "reconnect"});
  // Reads the status file afresh each time. A file that is missing or not fully written yet gives
  // 0, so the wait loop simply tries again.
  auto opened = [&] {
    std::ifstream in(dir / "status");
    std::string word;
    int n = 0;
    in >> word >> n;
    return n;
  };
  const auto deadline = Clock::now() + 60s;
  while (opened() < 32 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // Stops the test here if the stalled senders are not in place, since the checks below would then
  // pass without any load.
  ASSERT_GE(opened(), 32);
  for (int i = 0; i < 20; ++i) {
    const std::string path = "/real-" + std::to_string(i);
    EXPECT_EQ(send_request(cap.port, "POST " + path + " HTTP/1.1\r\nContent-Length: 2\r\n\r\nok"), kNoContent) << i;
  }
  // A real sender that connects and only speaks a moment later, as on a
  // loaded machine, is not closed to make room for the stalled ones that
  // keep reconnecting meanwhile.
  {
    const int late = connect_loopback(cap.port);
    std::this_thread::sleep_for(300ms);
    send_all(late, "POST /real-late HTTP/1.1\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(read_to_end(late), kNoContent);
    ::close(late);
  }
  const Json st = cap.status();
  // Twenty from the loop plus the late one. The stalled senders are still connected but have
  // completed nothing, so none of them shows up in the list.
  ASSERT_EQ(st["requests"].size(), 21u);
  for (const auto& r : st["requests"]) EXPECT_TRUE(r["path"].get<std::string>().starts_with("/real-")) << r;
  // A malformed sender that never closes holds up no one: each is answered
  // and the next sender is served.
  std::vector<int> malformed;
  // These sockets stay open until after the last request, so the listener has to cope with clients
  // that have their answer but do not hang up.
  for (int i = 0; i < 20; ++i) {
    malformed.push_back(open_partial(cap.port, "GET /a b HTTP/1.1\r\n\r\n"));
    pollfd p{malformed.back(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 20000), 1) << i;
    // The literal's size includes its terminator: 13 bytes, of which 12 are filled by recv. The
    // last stays zero and ends the string for the comparison.
    char got[sizeof "HTTP/1.1 400"] = {};
    EXPECT_EQ(::recv(malformed.back(), got, sizeof got - 1, 0), ssize_t(sizeof got - 1));
    EXPECT_STREQ(got, "HTTP/1.1 400");
  }
  EXPECT_EQ(send_request(cap.port, "GET /after HTTP/1.1\r\n\r\n"), kNoContent);
  for (int fd : malformed) ::close(fd);
}

TEST(CapturePort, DeleteAllDropsRequestsAcceptedBeforeIt) {
  Capture cap;
  EXPECT_EQ(send_request(cap.port, "GET /1 HTTP/1.1\r\n\r\n"), kNoContent);
  // The head is complete and two body bytes are owed, so this request is in progress when
  // everything is deleted. The pause gives the listener time to accept it first.
  const int before = open_partial(cap.port, "POST /before HTTP/1.1\r\nContent-Length: 2\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(cap.app.call("webhook_delete", Json{{"id", 77}})->is_null());
  EXPECT_EQ(cap.count(), 1u);
  // A null id, or no id at all as further down, deletes every capture; an unknown number deletes
  // nothing.
  EXPECT_TRUE(cap.app.call("webhook_delete", Json{{"id", nullptr}})->is_null());
  send_all(before, "ok");
  // The sender still gets its 204, although the request is not kept: it was accepted before the
  // deletion, and storing it would bring back a capture the user had just cleared.
  EXPECT_EQ(read_to_end(before), kNoContent);
  ::close(before);
  Json st = cap.status();
  EXPECT_EQ(st["requests"].size(), 0u);
  EXPECT_EQ(st["storedBytes"], 0);
  EXPECT_EQ(send_request(cap.port, "GET /after HTTP/1.1\r\n\r\n"), kNoContent);
  st = cap.status();
  ASSERT_EQ(st["requests"].size(), 1u);
  // Id 1 was deleted, and the dropped request never used up a number, so the next one stored is 2.
  EXPECT_EQ(st["requests"][0]["id"], 2);
  EXPECT_TRUE(cap.app.call("webhook_delete")->is_null());
  EXPECT_EQ(cap.count(), 0u);

  // A stop closes what is still being received, without an answer.
  const int pending = open_partial(cap.port, "POST /late HTTP/1.1\r\n");
  std::this_thread::sleep_for(100ms);
  const auto stopping = Clock::now();
  EXPECT_TRUE(cap.app.call("webhook_stop")->is_null());
  // Far below the 10 s a slow sender is given, so the stop cannot have waited for the unfinished
  // request to time out.
  EXPECT_LT(Clock::now() - stopping, 2s);
  EXPECT_TRUE(closed_without_answer(pending, 2s));
  ::close(pending);
  EXPECT_EQ(cap.count(), 0u);
}

// ---- replay ----

// The python endpoint, recording each request it reads as <n>.raw.
class Recorder {
 public:
  // The script reports its port by creating a file in the temporary directory. The loop waits for
  // that file at most 400 times 25 ms, which is 10 s, before reading the number.
  explicit Recorder(const std::string& mode)
      : process_({"python3", script().string(), (dir_ / "port").string(), dir_.path().string(), mode}) {
    for (int i = 0; i < 400 && !fs::exists(dir_ / "port"); ++i) std::this_thread::sleep_for(25ms);
    port_ = std::uint16_t(std::stoi(read_bytes(dir_ / "port")));
  }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& rest = "/hook?x=1") const {
    return "http://localhost:" + std::to_string(port_) + rest;
  }
  // Without PELKO_SOURCE_DIR the path is worked out from this source file, which helps when the
  // test is started by hand.
  static fs::path script() {
    const char* source = std::getenv("PELKO_SOURCE_DIR");
    const fs::path tests = source ? fs::path(source) / "tests" : fs::absolute(__FILE__).parent_path();
    return tests / "support" / "http_recorder.py";
  }
  // Numbering starts at 1, so recorded(1) is the first request the endpoint read.
  std::string recorded(int n) const { return read_bytes(dir_ / (std::to_string(n) + ".raw")); }

 private:
  // Must stay declared before process_: the directory has to exist when the command line is built,
  // and because members are destroyed in reverse, the process goes before its files do.
  TempDir dir_;
  BackgroundProcess process_;
  std::uint16_t port_ = 0;
};

// A response that is not valid base64 becomes a text that no expected response equals, so the
// comparison fails and shows why.
std::string decoded(const Json& result) {
  auto bytes = base64_decode(result["responseBase64"].get<std::string>());
  return bytes ? std::string(bytes->begin(), bytes->end()) : "(not base64)";
}

TEST(Replay, SendsTheCaptureRebuiltAndReturnsTheRawResponse) {
  Capture cap;
  EXPECT_EQ(send_request(cap.port, "PATCH /orig HTTP/1.1\r\nHost: cap\r\nX-Sig: a\xe9\r\nConnection: X-Trace\r\n"
                               "x-trace: 1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
            kNoContent);
  Recorder ok("ok");
  auto result = cap.app.call("webhook_replay", Json{{"id", 1}, {"target", ok.url()}});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(decoded(*result), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  // The size covers the whole raw response: 17 bytes of status line, 19 of Content-Length, 2 for
  // the blank line and 2 of body make 40.
  EXPECT_EQ((*result)["sizeBytes"], 40);
  EXPECT_LT((*result)["durationMs"].get<std::uint64_t>(), 10000u);
  // The path comes from the target and not from /orig. The chunked body goes out with a
  // Content-Length, X-Trace is dropped because Connection named it, and the byte E9 has survived
  // capture, storage and replay.
  EXPECT_EQ(ok.recorded(1), "PATCH /hook?x=1 HTTP/1.1\r\nHost: localhost:" + std::to_string(ok.port()) +
                                "\r\nConnection: close\r\nContent-Length: 3\r\nX-Sig: a\xe9\r\n\r\nabc");

  Recorder error("500");
  result = cap.app.call("webhook_replay", Json{{"id", 1}, {"target", error.url("/")}});
  // An error status from the endpoint is still a successful replay; the user gets to see the
  // response as it came.
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(decoded(*result), "HTTP/1.0 500 Internal Server Error\r\n\r\nboom");

  Recorder silent("silent");
  EXPECT_EQ(cap.app.call("webhook_replay", Json{{"id", 1}, {"target", silent.url()}}).error(),
            "Local endpoint returned an invalid HTTP/1 response");

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"http://10.0.0.1/", kLoopback},
      {"http://user:pw@localhost/", kPlain},
      {"http://localhost/#f", kPlain},
      {"http://localhost:0/", "Invalid port"},
      {"http://local host/", kInvalid},
  };
  // The capture exists in each of these calls, so the target alone decides the message.
  for (const auto& [t, text] : refused)
    EXPECT_EQ(cap.app.call("webhook_replay", Json{{"id", 1}, {"target", t}}).error(), text) << t;
  EXPECT_EQ(cap.app.call("webhook_replay", Json{{"id", 2}, {"target", ok.url()}}).error(),
            "Capture was deleted or evicted");
  // Nothing listens on a port just freed.
  const int probe = listen_loopback(0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(probe);
  EXPECT_EQ(cap.app.call("webhook_replay", Json{{"id", 1}, {"target", "http://127.0.0.1:" +
                                                                           std::to_string(ntohs(a.sin_port)) + "/"}})
                .error(),
            "Cannot connect to local endpoint");
  // Neither successful nor failed replays add captures or remove the one they used.
  EXPECT_EQ(cap.count(), 1u);
}

TEST(Replay, OneAtATimeAndTheTenSecondDeadline) {
  Capture cap;
  EXPECT_EQ(send_request(cap.port, "POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\nx"), kNoContent);
  Recorder hang("hang");
  std::promise<Result<Json>> first;
  const auto started = Clock::now();
  // Runs in the background so that a second replay can be tried meanwhile. The callback refers to
  // the local promise, which is still alive because the test waits on its future before it ends.
  cap.app.dispatch("webhook_replay", Json{{"id", 1}, {"target", hang.url()}},
                   [&](Result<Json> r) { first.set_value(std::move(r)); });
  std::this_thread::sleep_for(300ms);
  // Refused before its own (missing) capture or bad target is looked at.
  EXPECT_EQ(cap.app.call("webhook_replay", Json{{"id", 42}, {"target", "x"}}).error(),
            "A webhook replay is already running");
  auto r = first.get_future().get();
  // The limit is 10 s; the lower bound of 9 s leaves room for timer differences and still shows
  // that the replay did not give up early.
  EXPECT_GE(Clock::now() - started, 9s);
  // The deadline can be noticed by the read or by the replay as a whole, and which comes first is
  // a matter of timing, so both texts are accepted.
  EXPECT_TRUE(r.error() == "Local replay read failed or timed out" || r.error() == "Local replay timed out")
      << r.error();
  // The same call as before now gets past the check for a running replay, which shows that the
  // timed-out one released its place. The missing capture is reported before the bad target is.
  EXPECT_EQ(cap.app.call("webhook_replay", Json{{"id", 42}, {"target", "x"}}).error(),
            "Capture was deleted or evicted");
}

// An endpoint in this process that answers every connection with `size`
// bytes beginning "HTTP/1.1 200", then closes.
class SizedEndpoint {
 public:
  explicit SizedEndpoint(std::size_t size) : fd_(listen_loopback(0)), size_(size) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, once the port is known. The thread accepts one connection, answers it and
    // ends, so one object serves one replay.
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;  // read first: closing on unread bytes would reset
      while (request.find("\r\n\r\n") == std::string::npos) {
        char buf[4096];
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, std::size_t(n));
      }
      std::string reply = "HTTP/1.1 200 OK\r\n\r\n";
      // `size_` is the length of the whole response: the 19 bytes of head are kept and the rest is
      // filled up, so it must not be less than 19.
      reply.resize(size_, 'r');
      send_all(c, reply);
      ::close(c);
    });
  }
  ~SizedEndpoint() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown before this wakes a thread still blocked in accept, which then returns a
    // negative value and ends; otherwise the join could wait forever. The socket is closed after
    // the join, so the thread never uses a closed descriptor.
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_;
  std::size_t size_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(Replay, ResponseLimit) {
  Capture cap;
  EXPECT_EQ(send_request(cap.port, "GET / HTTP/1.1\r\n\r\n"), kNoContent);
  {
    // 1,048,576 + 65,536 bytes, counted over head and body together: a response of exactly this
    // size passes, and one byte more is refused.
    SizedEndpoint exact(1114112);
    auto r = cap.app.call("webhook_replay", Json{{"id", 1}, {"target", exact.url()}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ((*r)["sizeBytes"], 1114112);
  }
  SizedEndpoint over(1114113);
  EXPECT_EQ(cap.app.call("webhook_replay", Json{{"id", 1}, {"target", over.url()}}).error(),
            "Replay response exceeds 1 MiB + 64 KiB limit");
}

}  // namespace
