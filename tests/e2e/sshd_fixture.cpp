// The SSH test server of tests/support for the end-to-end tests, which run in
// Node: it starts the server, makes the test users (the plain one, one with
// bash and one with zsh as login shell) and two keys (one plain, one with a
// passphrase) that the server accepts, and a second server that accepts the
// plain key, for jump chains; each server tells its name in PELKO_SERVER to
// the shells it starts. It prints one JSON line with what a test needs and
// keeps everything running until its standard input closes. Everything it
// started is stopped when it ends. Options: "--ipv6", the first server also
// listens on ::1; "--setenv NAME=VALUE", its sessions get that variable;
// "desktop", it also makes two users of its own (homes in temporary folders)
// for remote desktops: one whose login PATH has the display and VNC servers,
// and one whose PATH lacks them.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/scoped_user.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "util/json.h"

int main(int argc, char** argv) {
  bool ipv6 = false, desktop = false;
  // A DOCKER_HOST for the remote user, say.
  std::vector<std::string> setenv;
  for (int i = 1; i < argc; ++i) {
    ipv6 = ipv6 || std::string_view(argv[i]) == "--ipv6";
    desktop = desktop || std::string_view(argv[i]) == "desktop";
    if (std::string_view(argv[i]) == "--setenv" && i + 1 < argc) setenv.push_back(argv[++i]);
  }
  std::string why;
  if (!pelko_test::ensure_test_user(&why)) {
    std::cout << pelko_lib::Json{{"error", "no test user: " + why}}.dump() << std::endl;
    return 0;
  }
  for (auto [user, shell] : {std::pair{pelko_test::kBashUser, "/bin/bash"}, std::pair{pelko_test::kZshUser, "/usr/bin/zsh"}}) {
    if (!pelko_test::ensure_shell_user(user, shell, &why)) {
      std::cout << pelko_lib::Json{{"error", "no shell user: " + why}}.dump() << std::endl;
      return 0;
    }
  }
  // Without a start-up file zsh greets a new user with its set-up menu.
  if (passwd* pw = getpwnam(pelko_test::kZshUser)) {
    std::ofstream(std::string(pw->pw_dir) + "/.zshrc", std::ios::app);
  }
  auto named = [](const char* name) {
    pelko_test::Sshd::Options options;
    options.extra_config = {std::string("SetEnv PELKO_SERVER=") + name};
    return options;
  };
  auto first = named("one");
  if (ipv6) first.extra_config.push_back("ListenAddress ::1");
  // sshd takes only its first SetEnv line: the pairs join the name's.
  for (const auto& pair : setenv) first.extra_config.front() += " " + pair;
  pelko_test::Sshd sshd(first);
  pelko_test::Sshd jump(named("two"));
  for (const auto* server : {&sshd, &jump}) {
    if (!server->running()) {
      std::cout << pelko_lib::Json{{"error", server->error()}}.dump() << std::endl;
      return 0;
    }
  }
  pelko_test::TempDir keys;
  auto plain = pelko_test::make_key((keys / "id_plain").string());
  auto locked = pelko_test::make_key((keys / "id_locked").string(), "ed25519", "pelko-key-pass");
  sshd.authorize(pelko_test::kTestUser, plain.public_line);
  sshd.authorize(pelko_test::kTestUser, locked.public_line);
  jump.authorize(pelko_test::kTestUser, plain.public_line);
  sshd.authorize(pelko_test::kBashUser, plain.public_line);
  sshd.authorize(pelko_test::kZshUser, plain.public_line);
  pelko_lib::Json info{{"port", sshd.port()},
                       {"user", pelko_test::kTestUser},
                       {"bashUser", pelko_test::kBashUser},
                       {"zshUser", pelko_test::kZshUser},
                       {"plainKey", plain.private_path},
                       {"lockedKey", locked.private_path},
                       {"passphrase", "pelko-key-pass"},
                       {"fingerprint", sshd.host_key_fingerprint()},
                       {"jumpPort", jump.port()},
                       {"jumpLog", jump.dir() + "/sshd.log"}};
  std::unique_ptr<pelko_test::ScopedUser> desk, bare;
  if (desktop) {
    desk = std::make_unique<pelko_test::ScopedUser>("pelkord");
    bare = std::make_unique<pelko_test::ScopedUser>("pelkonox");
    if (!desk->ok() || !bare->ok()) {
      std::cout << pelko_lib::Json{{"error", desk->ok() ? bare->error() : desk->error()}}.dump() << std::endl;
      return 0;
    }
    sshd.authorize(desk->name(), plain.public_line);
    sshd.authorize(bare->name(), plain.public_line);
    const auto bin = bare->home() / "bin";
    std::filesystem::create_directories(bin);
    for (const auto& entry : std::filesystem::directory_iterator("/usr/bin")) {
      const std::string name = entry.path().filename();
      if (name != "Xvfb" && name != "x11vnc") std::filesystem::create_symlink(entry.path(), bin / name);
    }
    bare->write_file(".bash_profile", "PATH=\"$HOME/bin\"\n");
    info["desktopUser"] = desk->name();
    info["desktopHome"] = desk->home().string();
    info["desktopUid"] = desk->uid();
    info["bareUser"] = bare->name();
  }
  std::cout << info.dump() << std::endl;
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}
