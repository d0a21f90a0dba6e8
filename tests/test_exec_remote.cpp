// Command runs on an SSH host: the command-line builders, and runs through
// the bridge against a real OpenSSH server of the test's own.
#include <signal.h>
#include <time.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>
#include <thread>

#include "exec/exec_state.h"
#include "exec/remote_command.h"
#include "support/key_login_test.h"
#include "support/session_watch.h"
#include "support/test_app.h"
#include "util/encoding.h"
#include "util/flow_gate.h"

using namespace pelko_lib;
using namespace pelko_test;
using namespace std::chrono_literals;

namespace {

// ---- command lines ----

TEST(RemoteCommand, JoinArgs) {
  EXPECT_EQ(exec::join_args({}), "");
  EXPECT_EQ(exec::join_args({"a", "b c"}), "a b c");
}

TEST(RemoteCommand, CommandLines) {
  const std::vector<std::string> argv = {"ls", "-l", "my dir"};
  EXPECT_EQ(exec::build_remote_command("", argv), "'ls' '-l' 'my dir'");
  EXPECT_EQ(exec::build_remote_command("/srv", argv), "cd -- '/srv' && 'ls' '-l' 'my dir'");
  EXPECT_EQ(exec::build_remote_command("/srv", {}), "cd -- '/srv' && ");
  EXPECT_EQ(exec::remote_run_command(std::nullopt, "", argv), "'ls' '-l' 'my dir'");
  EXPECT_EQ(exec::remote_run_command("/tmp/.pelko-env-x", "", argv), ". '/tmp/.pelko-env-x' && 'ls' '-l' 'my dir'");
  EXPECT_EQ(exec::remote_run_command("/tmp/.pelko-env-x", "/srv", argv),
            ". '/tmp/.pelko-env-x' && cd -- '/srv' && 'ls' '-l' 'my dir'");
}

TEST(RemoteCommand, StagedEnvironmentFile) {
  EXPECT_EQ(exec::staged_env_content({{"B", "x y"}, {"A", "it's"}}, "/tmp/.pelko-env-1"),
            "export A='it'\\''s'\nexport B='x y'\nrm -f -- '/tmp/.pelko-env-1' || :\n");
  EXPECT_EQ(exec::staged_env_content({{"ONE", "1"}}, "/p"), "export ONE='1'\nrm -f -- '/p' || :\n");
}

TEST(RemoteCommand, ProfileKeyLeavesSecretsOut) {
  sessions::SshProfile base;
  base.host = "h";
  base.username = "u";
  const auto key = exec::profile_key(base);
  EXPECT_EQ(key, std::string("h\0" "22\0u\0agent\0\0\0[]", 17));

  auto same = base;
  same.password = "other";
  same.passphrase = "p";
  same.strict = true;
  same.forward_agent = true;
  same.persistent = true;
  EXPECT_EQ(exec::profile_key(same), key);

  std::vector<sessions::SshProfile> different(7, base);
  different[0].host = "h2";
  different[1].port = 2222;
  different[2].username = "v";
  different[3].auth = "key";
  different[4].key_path = "/k";
  different[5].certificate_path = "/c";
  different[6].jump = sessions::JumpHost(base);
  for (auto& p : different) EXPECT_NE(exec::profile_key(p), key);
}

// ---- runs against a real server ----

class RemoteRun : public KeyLoginTest {
 protected:
  Json profile() const {
    return {{"host", "127.0.0.1"}, {"port", sshd.port()}, {"username", kTestUser}, {"auth", "key"},
            {"key_path", key.private_path}};
  }
  Json args(Json argv, Json extra = Json::object()) const {
    Json a = {{"location", {{"kind", "ssh"}, {"hostId", "host-1"}}}, {"argv", std::move(argv)}, {"cwd", ""},
              {"profile", profile()}, {"interactive", false}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }
  std::string start(Json argv, Json extra = Json::object()) {
    auto r = app.call("exec_run", args(std::move(argv), std::move(extra)));
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? r->get<std::string>() : "";
  }

  struct Finished {
    std::string out, err;
    std::size_t text_bytes = 0;
    Json exit;
  };
  Finished finish(const std::string& id) {
    Finished f;
    auto exit = app.host->wait_event(
        [&](const RecordedEvent& e) { return e.name == "exec-exit" && e.payload["execId"] == id; }, 60s);
    if (!exit) return f;
    f.exit = exit->payload;
    for (auto& e : app.host->events()) {
      if (e.name != "exec-output" || e.payload["execId"] != id) continue;
      std::string& into = e.payload["stream"] == "stdout" ? f.out : f.err;
      if (e.payload.contains("text")) {  // a run started with `text`
        into += e.payload["text"].get<std::string>();
        f.text_bytes += e.payload["bytes"].get<std::size_t>();
        continue;
      }
      auto bytes = base64_decode(e.payload["data"].get<std::string>());
      EXPECT_TRUE(bytes && !bytes->empty() && bytes->size() <= 8192);
      into += std::string(bytes->begin(), bytes->end());
    }
    return f;
  }
  static Json end(Json code, Json signal = Json(), Json error = Json()) {
    return {{"code", code}, {"signal", signal}, {"error", error}};
  }
  static void expect_end(const Finished& f, const Json& want) {
    ASSERT_FALSE(f.exit.is_null()) << "no exec-exit";
    for (auto k : {"code", "signal", "error"}) EXPECT_EQ(f.exit[k], want[k]) << k << " in " << f.exit.dump();
  }

  std::size_t logins() const {
    std::istringstream log(sshd.log());
    std::size_t n = 0;
    for (std::string line; std::getline(log, line);) n += line.find("Accepted publickey") != std::string::npos;
    return n;
  }

  TestApp app;
};

TEST_F(RemoteRun, OutputStreamsAndEndFields) {
  auto id = start({"sh", "-c", "echo out; echo err >&2; seq 1 3000; exit 2"});
  auto f = finish(id);
  expect_end(f, end(2));
  std::string expected = "out\n";
  for (int i = 1; i <= 3000; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(f.out, expected);
  EXPECT_EQ(f.err, "err\n");

  // Killed by a signal: no code, the server's name for the signal.
  // (The server runs the command line through the user's shell: the
  // inner shell kills that one.)
  f = finish(start({"sh", "-c", "kill -KILL $PPID"}));
  expect_end(f, end(nullptr, "KILL"));

  // Read as text: a character whole, a byte that is never UTF-8 and one
  // cut short by the end replaced, every byte counted.
  f = finish(start({"sh", "-c", "printf 'a\\342\\202\\254\\377'; printf 'e\\342\\202' >&2"}, {{"text", true}}));
  expect_end(f, end(0));
  EXPECT_EQ(f.out, "a\xE2\x82\xAC\xEF\xBF\xBD");
  EXPECT_EQ(f.err, "e\xEF\xBF\xBD");
  EXPECT_EQ(f.text_bytes, 8u);
}

TEST_F(RemoteRun, QuotedArgumentsFolderAndStagedEnvironment) {
  auto before = [] {
    std::set<std::string> names;
    for (auto& e : std::filesystem::directory_iterator("/tmp"))
      if (e.path().filename().string().starts_with(".pelko-env-")) names.insert(e.path().string());
    return names;
  };
  auto staged_before = before();
  auto f = finish(start({"sh", "-c", "pwd; printf '%s|%s|%s\\n' \"$A\" \"$B\" \"$1\"", "x", "it's a;b"},
                        {{"cwd", "/"}, {"env", {{"B", "x y"}, {"A", "it's"}}}}));
  expect_end(f, end(0));
  EXPECT_EQ(f.out, "/\nit's|x y|it's a;b\n");
  EXPECT_EQ(before(), staged_before) << "the staged environment file was left behind";

  // An empty map stages nothing.
  f = finish(start({"sh", "-c", "echo ok"}, {{"env", Json::object()}}));
  expect_end(f, end(0));
  EXPECT_EQ(f.out, "ok\n");
}

TEST_F(RemoteRun, StandardInput) {
  // Without stdinOpen the remote input ends at once.
  auto f = finish(start({"sh", "-c", "cat; echo done"}));
  expect_end(f, end(0));
  EXPECT_EQ(f.out, "done\n");

  auto id = start({"head", "-c", "10"}, {{"stdinOpen", true}});
  for (const char* data : {"hello", "", "world"}) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    Result<Json> r;
    do r = app.call("exec_write", {{"execId", id}, {"data", data}});
    while (!r && r.error() == "exec stdin is busy or closed" && std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(r.has_value()) << r.error();
  }
  f = finish(id);
  expect_end(f, end(0));
  EXPECT_EQ(f.out, "helloworld");
  EXPECT_EQ(app.call("exec_write", {{"execId", id}, {"data", "x"}}).error(), "exec stdin is closed");
}

TEST_F(RemoteRun, IdleSessionIsReusedForTheSameConnectionData) {
  expect_end(finish(start({"true"})), end(0));
  EXPECT_EQ(logins(), 1u);
  EXPECT_EQ(app.handle.state<exec::ExecState>().idle_count(), 1u);

  // A changed password alone: the same session.
  auto p = profile();
  p["password"] = "changed";
  expect_end(finish(start({"true"}, {{"profile", p}})), end(0));
  EXPECT_EQ(logins(), 1u);

  // Another key path (the same key, copied): a new connection, which then
  // takes the idle slot.
  auto copy = home.file("id_copy");
  std::filesystem::copy_file(key.private_path, copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  p = profile();
  p["key_path"] = copy;
  expect_end(finish(start({"true"}, {{"profile", p}})), end(0));
  EXPECT_EQ(logins(), 2u);
  EXPECT_EQ(app.handle.state<exec::ExecState>().idle_count(), 1u);
}

TEST_F(RemoteRun, DeadIdleSessionIsReplacedByANewConnection) {
  expect_end(finish(start({"true"})), end(0));
  ASSERT_EQ(sshd.connections(), 1u);
  // End the server side of the pooled connection: every process below the
  // listening sshd (the connection's monitor and its unprivileged child).
  std::map<int, int> parent;
  for (auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    parent[std::atoi(entry.path().filename().c_str())] = ppid;
  }
  for (auto [pid, ppid] : parent) {
    for (int up = ppid; up > 1; up = parent.count(up) ? parent[up] : 0)
      if (up == sshd.pid()) {
        kill(pid, SIGKILL);
        break;
      }
  }
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (sshd.connections() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(sshd.connections(), 0u);
  auto f = finish(start({"echo", "again"}));
  expect_end(f, end(0));
  EXPECT_EQ(f.out, "again\n");
  EXPECT_EQ(logins(), 2u);
  EXPECT_EQ(app.handle.state<exec::ExecState>().idle_count(), 1u);
}

TEST_F(RemoteRun, CancelEndsWithSigtermAndDropsTheSession) {
  auto id = start({"sh", "-c", "echo $$; exec sleep 1000"});
  auto out = app.host->wait_event([&](const RecordedEvent& e) { return e.name == "exec-output"; }, 60s);
  ASSERT_TRUE(out);
  auto bytes = base64_decode(out->payload["data"].get<std::string>());
  int remote_pid = std::atoi(std::string(bytes->begin(), bytes->end()).c_str());
  ASSERT_GT(remote_pid, 0);
  EXPECT_EQ(app.call("exec_cancel", {{"execId", id}}), Result<Json>(Json()));
  expect_end(finish(id), end(nullptr, "SIGTERM"));
  EXPECT_EQ(app.handle.state<exec::ExecState>().idle_count(), 0u);
  // Cancelling sends the host no signal: the command is the host's to end.
  // This host is the test machine, so the test ends it.
  kill(remote_pid, SIGKILL);
}

// A page that stops acknowledging pauses the run: the channel is not read
// and the run's thread waits for the page rather than going round (output
// left queued in the SSH library once made it spin until the page caught
// up). What arrived is whole, and a cancel still ends the run.
TEST_F(RemoteRun, APausedRunWaitsForThePageWithoutSpinning) {
  app.host->auto_ack = false;
  auto id = start({"yes"});
  auto received = [&] {
    std::size_t n = 0;
    for (auto& e : app.host->events())
      if (e.name == "exec-output" && e.payload["execId"] == id) n += base64_decode(e.payload["data"].get<std::string>())->size();
    return n;
  };
  ASSERT_TRUE(eventually([&] { return received() >= kStreamFlowMarks.high_bytes; }, 60s));
  auto cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto cpu_before = cpu();
  std::this_thread::sleep_for(1s);
  const auto used = cpu() - cpu_before;
  // A spinning thread takes most of a core; a waiting one next to nothing.
  // (On a busy machine a spinning one may get less, so this can only pass
  // wrongly, never fail wrongly.)
  EXPECT_LT(used, 300ms) << "the paused run used the processor while it waited";
  EXPECT_LE(received(), kStreamFlowMarks.high_bytes + 64 * 1024) << "output went on past the high mark";
  EXPECT_EQ(app.call("exec_cancel", {{"execId", id}}), Result<Json>(Json()));
  auto f = finish(id);
  expect_end(f, end(nullptr, "SIGTERM"));
  ASSERT_EQ(f.out.size() % 2, 0u);
  EXPECT_EQ(f.out, [&] {
    std::string want;
    for (std::size_t i = 0; i < f.out.size() / 2; ++i) want += "y\n";
    return want;
  }());
}

TEST_F(RemoteRun, InteractiveRunsMayAskAboutTheHostKey) {
  // `interactive` left out is true: an unknown key is asked about.
  Json a = args({"echo", "asked"});
  a.erase("interactive");
  auto r = app.call("exec_run", a);
  ASSERT_TRUE(r.has_value()) << r.error();
  auto id = r->get<std::string>();
  auto q = app.host->wait_event([](const RecordedEvent& e) { return e.name == "host-key-request"; }, 60s);
  ASSERT_TRUE(q);
  EXPECT_EQ(app.call("respond_host_key", {{"reqId", q->payload["reqId"]}, {"accept", true}}), Result<Json>(Json()));
  auto f = finish(id);
  expect_end(f, end(0));
  EXPECT_EQ(f.out, "asked\n");
}

TEST_F(RemoteRun, FailuresEndTheRunWithTheirText) {
  Sshd other;  // started and stopped: nothing listens on its port
  ASSERT_TRUE(other.running());
  const auto closed_port = other.port();
  other.stop();
  auto p = profile();
  p["port"] = closed_port;
  auto f = finish(start({"true"}, {{"profile", p}}));
  expect_end(f, end(nullptr, nullptr,
                    "connect 127.0.0.1:" + std::to_string(closed_port) + ": Connection refused (os error 111)"));

  // Refused before anything starts.
  auto r = app.call("exec_run", args({"sh", "-c", std::string("echo a\0b", 8)}));
  EXPECT_EQ(r.error(), "argument 2 holds a NUL character");
  r = app.call("exec_run", args({"true"}, {{"profile", nullptr}, {"stdinOpen", true}}));
  EXPECT_EQ(r.error(), "ssh location requires a host profile");
}

}  // namespace
