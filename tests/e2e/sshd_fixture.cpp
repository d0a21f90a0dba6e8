// The SSH test server of tests/support for the end-to-end tests, which run in
// Node: it starts the server, makes the test users (the plain one, one with
// bash and one with zsh as login shell) and two keys (one plain, one with a
// passphrase) that the server accepts, and a second server that accepts the
// plain key, for jump chains; each server tells its name in PELKO_SERVER to
// the shells it starts. It prints one JSON line with what a test needs and
// keeps everything running until its standard input closes. Everything it
// started is stopped when it ends. Options: "--ipv6", the first server also
// listens on ::1; "desktop", it also makes two users of its own (homes in
// temporary folders) for remote desktops: one whose login PATH has the
// display and VNC servers, and one whose PATH lacks them; "desktop-kept",
// the same two users with fixed names, made once and kept (benchmarks must
// not write the user database on every run); "--setenv=NAME=VALUE"
// (repeatable), the first server also sets NAME to VALUE for the commands and
// shells it starts (e.g. DOCKER_HOST for a test's own Docker Engine).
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

#include "support/scoped_user.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "util/json.h"

int main(int argc, char** argv) {
  bool ipv6 = false, desktop = false, kept = false;
  std::string extra_env;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    ipv6 = ipv6 || arg == "--ipv6";
    desktop = desktop || arg == "desktop" || arg == "desktop-kept";
    kept = kept || arg == "desktop-kept";
    // Values holding spaces are not supported: SetEnv splits its values there.
    if (arg.rfind("--setenv=", 0) == 0) extra_env += " " + std::string(arg.substr(9));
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
  auto named = [](const char* name, const std::string& more = "") {
    pelko_test::Sshd::Options options;
    // One SetEnv line: sshd uses the first one it reads.
    options.extra_config = {std::string("SetEnv PELKO_SERVER=") + name + more};
    return options;
  };
  auto first = named("one", extra_env);
  if (ipv6) first.extra_config.push_back("ListenAddress ::1");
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
    if (kept) {
      desk = std::make_unique<pelko_test::ScopedUser>("pelkordbench", pelko_test::ScopedUser::Kept{});
      bare = std::make_unique<pelko_test::ScopedUser>("pelkonoxbench", pelko_test::ScopedUser::Kept{});
    } else {
      desk = std::make_unique<pelko_test::ScopedUser>("pelkord");
      bare = std::make_unique<pelko_test::ScopedUser>("pelkonox");
    }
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
