#pragma once
// The fixture of the SFTP tests: the test server (internal-sftp) with its
// host key trusted, a folder on it that belongs to the non-root test user
// (the server runs on this machine, so the test makes files there directly
// and reads them back through OpenSSH's own clients), and an application
// whose commands go through the real bridge.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/key_login_test.h"
#include "support/test_app.h"
#include "util/shell_quote.h"

namespace pelko_test {

inline void own(const std::filesystem::path& path) {
  const passwd* pw = getpwnam(kTestUser);
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(::lchown(path.c_str(), pw->pw_uid, pw->pw_gid), 0) << path;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// What a server-side test does on the files: made here (the server runs on
// this machine) as the test user, and read back through OpenSSH's clients.
class SftpTest : public KeyLoginTest {
 protected:
  SftpTest() = default;
  explicit SftpTest(Sshd::Options options) : KeyLoginTest(std::move(options)) {}
  void SetUp() override {
    KeyLoginTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    trust_server();
    ::chmod(scratch.path().c_str(), 0755);
    root = (scratch / "t").string();
    std::filesystem::create_directory(root);
    own(root);
  }

  pelko_lib::Json profile() const {
    return {{"host", "127.0.0.1"}, {"port", sshd.port()}, {"username", kTestUser}, {"auth", "key"},
            {"key_path", key.private_path}};
  }
  std::uint32_t connect() {
    auto r = app.call("sftp_connect", {{"profile", profile()}}, std::chrono::seconds(60));
    EXPECT_TRUE(r.has_value()) << r.error() << "\n" << sshd.log();
    return r ? r->get<std::uint32_t>() : 0;
  }
  // The limit only tells a hung command from a slow one: thousands of files
  // on a loaded two-core machine take minutes.
  pelko_lib::Result<pelko_lib::Json> call(const std::string& name, pelko_lib::Json args,
                                          std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return app.call(name, std::move(args), limit);
  }
  // The command's failure text, or "ok: {value}".
  std::string outcome(const std::string& name, pelko_lib::Json args) {
    auto r = call(name, std::move(args));
    return r ? "ok: " + r->dump() : r.error();
  }

  std::string at(const std::string& relative) const { return root + "/" + relative; }
  void put(const std::string& relative, const std::string& bytes, unsigned mode = 0644) {
    write_bytes(at(relative), bytes);
    own(at(relative));  // before the mode: a change of owner drops set-id bits
    ::chmod(at(relative).c_str(), mode);
  }
  void folder(const std::string& relative, unsigned mode = 0755) {
    std::filesystem::create_directory(at(relative));
    own(at(relative));
    ::chmod(at(relative).c_str(), mode);
  }
  void link(const std::string& target, const std::string& relative) {
    std::filesystem::create_symlink(target, at(relative));
    own(at(relative));
  }

  // What a command run over `ssh` prints (standard error included), without
  // its last line feeds.
  std::string remote_run(const std::string& command) {
    auto r = run_process(sshd.ssh_command(kTestUser, key.private_path, home.known_hosts(), command + " 2>&1"));
    std::string out = r.output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // `ssh … stat -c {format}` of a path, as the server sees it.
  std::string remote_stat(const std::string& path, const std::string& format, bool follow = false) {
    using pelko_lib::shell_quote;
    return remote_run(std::string("stat ") + (follow ? "-L " : "") + "-c " + shell_quote(format) + " -- " +
                      shell_quote(path));
  }
  // What `sftp -b` prints for a batch, without its echo of the commands.
  std::vector<std::string> sftp_batch(const std::string& commands) {
    auto r = run_process(sshd.sftp_command(kTestUser, key.private_path, home.known_hosts()), commands);
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<std::string> out;
    for (auto& line : lines_of(r.output))
      if (!line.starts_with("sftp>")) out.push_back(line);
    return out;
  }
  std::vector<std::string> names_in(const std::string& relative) {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(at(relative))) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir scratch;
  std::string root;
  TestApp app;
};

}  // namespace pelko_test
