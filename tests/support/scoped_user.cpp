/*
 * Makes real accounts with useradd and clears them up again. Both constructors report failure
 * through `error_` and leave `uid_` at 0, which tells the destructor that there is nothing to kill
 * or remove. The first makes a fresh account in a temporary folder, the second adopts or makes a
 * lasting one and empties its home. Changes to the user database happen under UserDatabaseTurn,
 * while the slower killing of processes stays outside it.
 */
#include "support/scoped_user.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/processes.h"
#include "support/sshd.h"

namespace pelko_test {
namespace {

// The lock that ensure_test_user takes as well.
class UserDatabaseTurn {
 public:
  // Closing the descriptor releases the flock; the file itself stays for the next taker. If it
  // cannot be opened, the work goes on without a turn.
  UserDatabaseTurn() : fd_(open("/tmp/pelko-test-user.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~UserDatabaseTurn() {
    if (fd_ >= 0) close(fd_);
  }

 private:
  int fd_;
};

// Follows the process id and an "x" in the name, which keeps the two numbers apart: 12 with 31 and
// 123 with 1 would otherwise both give 1231.
std::atomic<int> counter{0};

}  // namespace

ScopedUser::ScopedUser(std::string_view stem)
    : name_(std::string(stem) + std::to_string(getpid()) + "x" + std::to_string(counter++)),
      home_(dir_ / "home") {
  if (geteuid() != 0) {
    error_ = "a user of its own can only be made as root";
    return;
  }
  // The user must be able to pass through this folder to reach its home.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
  UserDatabaseTurn turn;
  // "*" matches no password, yet does not mark the account as locked as "!" would.
  auto r = run_process({"useradd", "--home-dir", home_.string(), "--create-home", "--shell", "/bin/bash",
                        "--password", "*", name_});
  const passwd* pw = getpwnam(name_.c_str());
  if (r.status != 0 || !pw) {
    error_ = "useradd failed: " + r.output;
    return;
  }
  uid_ = pw->pw_uid;
}

ScopedUser::ScopedUser(std::string_view name, Kept)
    : name_(name), home_(std::filesystem::path("/tmp/pelko-kept-users") / name), kept_(true) {
  if (geteuid() != 0) {
    error_ = "a user of its own can only be made as root";
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(home_.parent_path(), ec);
  std::filesystem::permissions(home_.parent_path(), std::filesystem::perms(0755), ec);
  {
    UserDatabaseTurn turn;
    if (!getpwnam(name_.c_str())) {
      auto r = run_process({"useradd", "--home-dir", home_.string(), "--no-create-home", "--shell", "/bin/bash",
                            "--password", "*", name_});
      // A failed useradd is no matter if the account exists by now.
      if (r.status != 0 && !getpwnam(name_.c_str())) {
        error_ = "useradd failed: " + r.output;
        return;
      }
    }
  }
  const passwd* pw = getpwnam(name_.c_str());
  // This check must precede the cleaning below, which kills all processes of the uid and deletes
  // the home: with uid 0 or another home it would hit what is not the test's.
  if (!pw || pw->pw_uid == 0 || home_ != pw->pw_dir) {
    error_ = "the user " + name_ + " exists with another home or uid; remove it (userdel " + name_ + ")";
    return;
  }
  uid_ = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  // What an earlier run left (its processes first, then its files).
  for (int i = 0; i < 100 && run_shell("pgrep -u " + std::to_string(uid_) + " >/dev/null").second == 0; ++i) {
    (void)run_shell("pkill -KILL -u " + std::to_string(uid_));
    // A process may fork between the listing and the kill, so rounds repeat until none is found,
    // 100 at most, or about 5 s of sleep.
    usleep(50000);
  }
  std::filesystem::remove_all(home_, ec);
  std::filesystem::create_directory(home_, ec);
  if (ec || chown(home_.c_str(), uid_, gid) != 0) {
    error_ = "cannot make the home " + home_.string();
    // Back to 0, so the destructor leaves the account alone.
    uid_ = 0;
    return;
  }
  std::filesystem::permissions(home_, std::filesystem::perms(0755), ec);
}

ScopedUser::~ScopedUser() {
  if (uid_ == 0) return;
  const std::string uid = std::to_string(uid_);
  // The processes go first, because userdel refuses a user who is still running some.
  for (int i = 0; i < 100 && run_shell("pgrep -u " + uid + " >/dev/null").second == 0; ++i) {
    (void)run_shell("pkill -KILL -u " + uid);
    usleep(50000);
  }
  if (kept_) return;
  UserDatabaseTurn turn;
  (void)run_process({"userdel", name_});
}

void ScopedUser::write_file(const std::string& relative, const std::string& text, unsigned mode) const {
  const auto path = home_ / relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  std::filesystem::permissions(path, std::filesystem::perms(mode));
  // A group of -1 leaves the file's group as it is.
  if (chown(path.c_str(), uid_, static_cast<gid_t>(-1)) != 0) {
    // The test then sees the file as root's; nothing else to do here.
  }
}

int ScopedUser::processes(const std::string& pattern) const {
  auto [out, status] = run_shell("ps -u " + std::to_string(uid_) + " -o stat=,comm=");
  // ps exits with 1 when the user has no processes; that is a count of 0, not a failure.
  if (status < 0) return -1;
  const std::regex name(pattern, std::regex::extended);
  std::istringstream lines(out);
  int n = 0;
  // With the pattern "sleep", a line "S sleep" counts, while "Z sleep" and "S sleeper" do not.
  for (std::string stat, comm; lines >> stat >> comm;) n += !stat.starts_with("Z") && std::regex_match(comm, name);
  return n;
}

}  // namespace pelko_test
