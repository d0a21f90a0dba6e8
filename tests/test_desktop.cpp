// Desktop commands: web links and the support mail (through a recording
// stand-in for xdg-open), the latency probe, and the hot key's parser.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/hotkey.h"
#include "shortcuts/accelerator.h"
#include "support/test_app.h"
#include "util/web_url.h"

using namespace pelko_lib;
using pelko_test::TestApp;
namespace fs = std::filesystem;

namespace {

// Puts a stand-in xdg-open first on PATH; it appends each address it is
// given to a file.
class RecordingOpener {
 public:
  // The directory name carries the process id, so test processes running side by side keep
  // separate logs. Within one process every instance gets the same path and also changes PATH, so
  // only one may live at a time.
  RecordingOpener() {
    dir_ = fs::temp_directory_path() / ("pelko-opener-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    log_ = dir_ / "opened.txt";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before anything can run it. The script appends with >>, so several opens add lines instead
    // of replacing each other.
    std::ofstream(dir_ / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log_.string() << "'\n";
    // Without the execute bit the search through PATH would pass over this file and could reach a
    // real xdg-open.
    fs::permissions(dir_ / "xdg-open", fs::perms::owner_all);
    // getenv returns null for an unset variable, and a std::string must not be built from null, so
    // an empty string takes its place.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The old entries stay behind the new one because the script and the code under test may still
    // need ordinary programs.
    setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  ~RecordingOpener() {
    // PATH goes back first, so it never names a directory that has just been removed.
    setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // Waits for `n` lines (the stand-in runs asynchronously).
  std::vector<std::string> opened(std::size_t n) {
    std::vector<std::string> lines;
    // Polls up to 500 times with 10 ms between tries, about five seconds. On timeout it returns
    // the lines found so far, so callers must check the count themselves.
    for (int i = 0; i < 500; ++i) {
      // Each try reads the log from its start, so lines kept from the previous try would be
      // counted twice. A log that does not exist yet simply yields no lines.
      lines.clear();
      std::ifstream in(log_);
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      if (lines.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines;
  }

 private:
  fs::path dir_, log_;
  std::string old_path_;
};

TEST(OpenExternal, RefusesBeforeOpeningAnything) {
  RecordingOpener opener;
  TestApp app;
  struct Case {
    const char* url;
    const char* error;
  } cases[] = {
      {"https://example.com/a\tb", "invalid web url"},
      {"https://example.com/\n", "invalid web url"},
      {"https://example.com/\u0085", "invalid web url"},
      {"https://exa\x7fmple.com/", "invalid web url"},
      {"example.com", "invalid web url"},
      {"", "invalid web url"},
      {"https://", "invalid web url"},
      {"http://exa mple.com/", "invalid web url"},
      {"https://[::1/", "invalid web url"},
      {"http://example.com:99999/", "invalid web url"},
      {"file:///etc/passwd", "only http(s) urls allowed"},
      {"mailto:someone@example.com", "only http(s) urls allowed"},
      {"javascript:alert(1)", "only http(s) urls allowed"},
      {"ftp://example.com/", "only http(s) urls allowed"},
      {"ws://example.com/", "only http(s) urls allowed"},
  };
  for (auto& c : cases) {
    auto r = app.call("open_external", Json{{"url", c.url}});
    // Must stop the test here on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error(), c.error) << c.url;
  }
  // Nothing reached the opener: the next open is the first line it sees.
  ASSERT_TRUE(app.call("open_external", Json{{"url", "https://example.com/"}}).has_value());
  EXPECT_EQ(opener.opened(1), std::vector<std::string>{"https://example.com/"});
}

TEST(OpenExternal, OpensWhatTheBrowserWouldAndTheSupportMail) {
  RecordingOpener opener;
  TestApp app;
  // Between them these cover trimming of outer spaces, lower-casing of scheme and host, the added
  // root slash, escaping of inner spaces, and credentials being kept.
  for (const char* url : {"  HTTPS://EXAMPLE.COM  ", "https://example.com/a b?q=1 2#f g", "http://user:pw@example.com"})
    ASSERT_TRUE(app.call("open_external", Json{{"url", url}}).has_value()) << url;
  ASSERT_TRUE(app.call("open_support_email").has_value());
  // The stand-ins run concurrently, so their lines may come in any order.
  auto lines = opener.opened(4);
  // Byte order fixes the positions below: "http:" sorts before "https" because ':' is less than
  // 's', a shorter address sorts before one it begins, and "mailto" follows every "h".
  std::sort(lines.begin(), lines.end());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "http://user:pw@example.com/");
  EXPECT_EQ(lines[1], "https://example.com/");
  EXPECT_EQ(lines[2], "https://example.com/a%20b?q=1%202#f%20g");
  EXPECT_EQ(lines[3], "mailto:" "support@pelko.app");
}

// Our reading of web addresses against Node's URL parser, the browsers' rules.
TEST(WebUrl, MatchesNodesUrlParser) {
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  std::vector<std::string> inputs = {
      "https://example.com",          "HTTP://Example.COM:80/a/./b/../c",
      "https://example.com:443/",      "https://example.com:8443/x",
      "http://example.com/%7Efoo",     "https://example.com/a%2e%2E/b",
      "https://example.com/ä?ö#ü",     "https://bücher.example/",
      "http://0x7f.1/",                "http://127.0.0.1/",
      "http://2130706433/",            "http://[::1]:8080/",
      "http://[2001:db8:0:0:1:0:0:1]/", "http://[::ffff:192.168.1.1]/",
      "https://example.com\\a\\b",     "https:example.com/path",
      "https:///example.com/",         "https://u@example.com/",
      "https://user:p@ss@example.com/", "https://example.com/?a='b'&c=\"d\"",
      "https://example.com/a{b}|c^d`e", "https://EXAMPLE.com./",
      "https://example.com/..",        "https://example.com/a/..",
      "http://example.com:0/",         "https://0/",
      "http://1.2.3.256/",             "http://[1::2::3]/",
      "http://[::1:2:3:4:5:6:7:8]/",   "https://exa%41mple.com/",
  };
  Json list = inputs;
  // A dumped JSON array is also a valid JavaScript literal, so no further quoting is needed. An
  // address that URL rejects becomes null, which keeps the results in step with the inputs by
  // index.
  std::string script =
      "const inputs = " + list.dump() +
      "; console.log(JSON.stringify(inputs.map(u => { try { return new URL(u).href } catch { return null } })))";
  fs::path js = fs::temp_directory_path() / ("pelko-url-" + std::to_string(getpid()) + ".cjs");
  std::ofstream(js) << script;
  std::string cmd = "node " + js.string();
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // Waits for node to exit, so the script is removed only once nothing needs it.
  pclose(p);
  fs::remove(js);
  Json expected = Json::parse(out);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto ours = parse_web_url(inputs[i]);
    if (expected[i].is_null()) {
      EXPECT_FALSE(ours.has_value()) << inputs[i] << " -> " << (ours ? ours->href : "");
    } else {
      ASSERT_TRUE(ours.has_value()) << inputs[i];
      EXPECT_EQ(ours->href, expected[i].get<std::string>()) << inputs[i];
    }
  }
}

TEST(TcpLatency, MeasuresALoopbackListenerAndReportsFailures) {
  TestApp app;
  int srv = socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so the port is 0 and bind lets the kernel choose a free one.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes handshakes for queued connections, so the probe can connect although
  // accept is never called.
  ASSERT_EQ(listen(srv, 4), 0);
  socklen_t len = sizeof a;
  // Overwrites the address with the one really bound, which is the only way to learn the chosen
  // port.
  getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);

  auto ms = app.call("tcp_latency", Json{{"host", "127.0.0.1"}, {"port", port}});
  ASSERT_TRUE(ms.has_value()) << ms.error();
  // Only the type is checked, as the time itself varies from run to run.
  EXPECT_TRUE(ms->is_number_unsigned()) << ms->dump() << " " << ms->type_name();
  close(srv);

  // The port is free now: refused at once, with the system's own text.
  auto refused = app.call("tcp_latency", Json{{"host", "127.0.0.1"}, {"port", port}});
  // 111 is Linux's number for ECONNREFUSED, so this expectation is tied to that platform.
  EXPECT_EQ(refused.error(), "Connection refused (os error 111)");
  auto zero = app.call("tcp_latency", Json{{"host", "127.0.0.1"}, {"port", 0}});
  EXPECT_EQ(zero.error(), "Connection refused (os error 111)");
  // The .invalid domain is reserved and never resolves. Only the prefix is compared, because the
  // resolver's own wording differs between systems.
  auto bad = app.call("tcp_latency", Json{{"host", "no-such-host.invalid"}, {"port", 22}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("resolve no-such-host.invalid: ")) << bad.error();
}

TEST(SetBlur, IsAcceptedWithoutEffect) {
  TestApp app;
  // Success carries a JSON null, which is what a default Json is.
  EXPECT_EQ(app.call("set_blur", Json{{"enabled", true}}).value(), Json());
  EXPECT_EQ(app.call("set_blur", Json{{"enabled", false}}).value(), Json());
}

TEST(Accelerator, ParsesModifiersAndOneMainKey) {
  struct Case {
    const char* text;
    const char* gtk;    // empty: must fail
    const char* cause;  // for failures
  } cases[] = {
      {"Shift + Alt + K", "<Shift><Alt>k", ""},
      {"CommandOrControl+Shift+Space", "<Shift><Control>space", ""},
      {"ctrl+F12", "<Control>F12", ""},
      {"Super+KeyA", "<Super>a", ""},
      {"Alt+Digit1", "<Alt>1", ""},
      {"Control+Plus", "<Control>plus", ""},
      {"F5", "F5", ""},
      {"Shift+Alt", "", "no main key"},
      {"Shift+", "", "empty part in accelerator"},
      {"Shift+Foo", "", "unknown key `Foo`"},
      {"A+B", "", "a key other than a modifier must come last: `B`"},
      {"K+Shift", "", "a key other than a modifier must come last: `Shift`"},
      {"F25", "", "unknown key `F25`"},
  };
  // Modifiers come out in a fixed order, not as typed: "CommandOrControl+Shift+Space" gives Shift
  // before Control. Spaces around parts are dropped, and a trailing "+" counts as an empty part
  // instead of a missing main key.
  for (auto& c : cases) {
    auto r = shortcuts::parse_accelerator(c.text);
    if (*c.gtk) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
      EXPECT_EQ(r->gtk(), c.gtk) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.cause) << c.text;
    }
  }
}

// The facility itself is X's key grab (exercised end to end under Xvfb);
// here a recording backend shows what the command asks of it.
class RecordingBackend : public platform::HotKeyBackend {
 public:
  // Logs before it decides, so a refused attempt shows up too. The callback is dropped, so these
  // tests cannot simulate a key press.
  Result<void> register_key(const std::string& a, std::function<void()>) override {
    log.push_back("+" + a);
    if (a == taken) return fail("the key is taken");
    return {};
  }
  Result<void> unregister_key(const std::string& a) override {
    log.push_back("-" + a);
    return {};
  }
  std::vector<std::string> log;
  // Compared with the text the command passes down, so it must be in GTK form, such as
  // "<Control>t", not "Ctrl+T".
  std::string taken;
};

TEST(GlobalHotkey, ReleasesTheOldKeyBeforeTryingTheNew) {
  // Shared ownership lets the test read the log after handing the backend over.
  auto backend = std::make_shared<RecordingBackend>();
  backend->taken = "<Control>t";
  platform::set_hotkey_backend(backend);
  TestApp app;
  EXPECT_TRUE(app.call("set_global_hotkey", Json{{"accelerator", "Ctrl+K"}}).has_value());
  // Setting the same key again still releases and registers it, which gives the second
  // "-<Control>k", "+<Control>k" pair in the log.
  EXPECT_TRUE(app.call("set_global_hotkey", Json{{"accelerator", "Ctrl+K"}}).has_value());
  // Parsing fails before the held key is touched, so this call and the pasted one leave no log
  // entry.
  EXPECT_EQ(app.call("set_global_hotkey", Json{{"accelerator", "Ctrl+Nope"}}).error(),
            "invalid hotkey \"Ctrl+Nope\": unknown key `Nope`");
  // A pasted text is named by its start only.
  const std::string pasted = "Ctrl+" + std::string(10 * 1024 * 1024, 'x');
  // Each quoted text is cut to 100 characters before the ellipsis: "Ctrl+" takes 5 and leaves 95
  // for the x's, while the key name alone shows 100.
  EXPECT_EQ(app.call("set_global_hotkey", Json{{"accelerator", pasted}}).error(),
            "invalid hotkey \"Ctrl+" + std::string(95, 'x') + "\u2026\": unknown key `" + std::string(100, 'x') + "\u2026`");
  EXPECT_TRUE(app.call("set_global_hotkey", Json{{"accelerator", "Ctrl+J"}}).has_value());
  // "<Control>j" is released before the new key is refused, so no key is held afterwards. The next
  // call therefore logs only "+<Control>j", with no release before it.
  EXPECT_EQ(app.call("set_global_hotkey", Json{{"accelerator", "Ctrl+T"}}).error(),
            "could not register hotkey: the key is taken");
  EXPECT_TRUE(app.call("set_global_hotkey", Json{{"accelerator", "Ctrl+J"}}).has_value());
  // Null, empty and all-space values each clear the hot key. The first releases "<Control>j"; the
  // other two find nothing held and log nothing.
  for (Json blank : {Json(), Json(""), Json("   ")})
    EXPECT_TRUE(app.call("set_global_hotkey", Json{{"accelerator", blank}}).has_value());
  EXPECT_EQ(backend->log, (std::vector<std::string>{"+<Control>k", "-<Control>k", "+<Control>k", "-<Control>k",
                                                    "+<Control>j", "-<Control>j", "+<Control>t", "+<Control>j",
                                                    "-<Control>j"}));
  // The backend is set for the whole process, so it is taken out again before other tests run. The
  // checks above are all EXPECTs, so a failed one still reaches this line.
  platform::set_hotkey_backend(nullptr);
}

}  // namespace
