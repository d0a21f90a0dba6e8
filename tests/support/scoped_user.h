#pragma once
// A local user of one test's own, for what must run as a separate,
// non-root account on the test server: bash as its login shell, its home in
// a temporary folder. Made and removed under the same lock as the shared
// test user (the user database refuses concurrent changes); on removal every
// process the user still has is killed first. Root only.
//
// A kept user (for benchmarks, which must not write the user database on
// every run) has a fixed name, is made only when missing and is never
// removed; its home, in a fixed folder of /tmp, is emptied at each start,
// and its processes are still killed at the end.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace pelko_test {

class ScopedUser {
 public:
  // `stem` starts the name; a number of this process makes it unique.
  explicit ScopedUser(std::string_view stem);
  struct Kept {};
  ScopedUser(std::string_view name, Kept);
  ~ScopedUser();
  ScopedUser(const ScopedUser&) = delete;
  ScopedUser& operator=(const ScopedUser&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  const std::filesystem::path& home() const { return home_; }
  uid_t uid() const { return uid_; }

  // Writes a file in the home, owned by the user, with `mode`.
  void write_file(const std::string& relative, const std::string& text, unsigned mode = 0644) const;
  // The number of the user's live processes (zombies left unreaped by a
  // container's first process do not count) whose name matches the
  // extended regular expression whole.
  int processes(const std::string& pattern) const;

 private:
  TempDir dir_;
  std::string name_;
  std::filesystem::path home_;
  uid_t uid_ = 0;
  bool kept_ = false;
  std::string error_;
};

}  // namespace pelko_test
