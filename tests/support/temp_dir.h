#pragma once
// Test helpers for real files: a fresh temporary folder removed with all its
// content at the end, and a way to run a piece of a test as an unprivileged
// user (the tests run as root on CI, where permissions do not bind).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace pelko_test {

class TempDir {
 public:
  TempDir();
  // Under `base` instead of the system's temporary folder (another file system).
  explicit TempDir(const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_bytes(const std::filesystem::path& path, const std::string& bytes);
std::string read_bytes(const std::filesystem::path& path);
// A file of `bytes` pseudo-random bytes from `seed` (the same for the same
// seed), written whole: no holes.
void write_random_file(const std::filesystem::path& path, std::uint64_t bytes, std::uint64_t seed);
// Permission bits of the object itself (links not followed).
unsigned mode_of(const std::filesystem::path& path);

// The user that `run_unprivileged` runs as: nobody when we are root, else
// ourselves.
unsigned unprivileged_uid();
unsigned unprivileged_gid();
// Gives `path` and everything below it to that user (no-op unless root).
void give_to_unprivileged(const std::filesystem::path& path);
// Runs `body` in a child process as that user (or, when we are root, as
// `uid`) and returns what it returned; nothing when the child could not drop
// its privileges or died.
std::optional<std::string> run_unprivileged(const std::function<std::string()>& body,
                                            unsigned uid = unprivileged_uid());

// `body` running in a forked child process (as we are) from construction on,
// so that several can run at once; `wait` gives what it returned, nothing
// when it died. The destructor waits too.
class ForkedChild {
 public:
  explicit ForkedChild(const std::function<std::string()>& body);
  ~ForkedChild();
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;
  std::optional<std::string> wait();
  // Whether the child has ended (its answer, at most a pipe's buffer, waits).
  bool ended();

 private:
  int pid_ = -1;
  int out_ = -1;  // read end of the child's answer
  std::optional<int> status_;  // once reaped
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  // Unsets it for the life of the object.
  ScopedEnv(const char* name, std::nullopt_t);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace pelko_test
