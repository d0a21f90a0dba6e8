// The SSH test server of tests/support for the end-to-end tests, which run in
// Node: it starts the server, makes the test user and two keys (one plain,
// one with a passphrase) that the server accepts, prints one JSON line with
// what a test needs, and keeps everything running until its standard input
// closes. Everything it started is stopped when it ends. With the argument
// "desktop" it also makes two users of its own (homes in temporary folders)
// for remote desktops: one whose login PATH has the display and VNC servers,
// and one whose PATH lacks them.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <filesystem>
#include <memory>
#include <string>

#include "support/scoped_user.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "util/json.h"

int main(int argc, char** argv) {
  const bool desktop = argc > 1 && std::string(argv[1]) == "desktop";
  std::string why;
  if (!pelko_test::ensure_test_user(&why)) {
    std::cout << pelko_lib::Json{{"error", "no test user: " + why}}.dump() << std::endl;
    return 0;
  }
  pelko_test::Sshd sshd;
  if (!sshd.running()) {
    std::cout << pelko_lib::Json{{"error", sshd.error()}}.dump() << std::endl;
    return 0;
  }
  pelko_test::TempDir keys;
  auto plain = pelko_test::make_key((keys / "id_plain").string());
  auto locked = pelko_test::make_key((keys / "id_locked").string(), "ed25519", "pelko-key-pass");
  sshd.authorize(pelko_test::kTestUser, plain.public_line);
  sshd.authorize(pelko_test::kTestUser, locked.public_line);
  pelko_lib::Json info{{"port", sshd.port()},
                       {"user", pelko_test::kTestUser},
                       {"plainKey", plain.private_path},
                       {"lockedKey", locked.private_path},
                       {"passphrase", "pelko-key-pass"},
                       {"fingerprint", sshd.host_key_fingerprint()}};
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
