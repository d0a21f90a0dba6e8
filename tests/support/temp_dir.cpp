/*
 * Gives tests temporary folders, file helpers, forked children and scoped environment variables,
 * each undone by a destructor where it leaves something behind. `run_unprivileged` builds on
 * `ForkedChild`: the body runs in a forked process that drops root, and its string comes back
 * through a pipe. `ended` and `wait` share the stored exit status, because a child can be reaped
 * only once.
 */
#include "support/temp_dir.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <random>
#include <vector>
#include <sstream>
#include <stdexcept>

namespace pelko_test {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& base) {
  std::string pattern = (base / "pelko-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  // Reachable by the unprivileged user of run_unprivileged.
  std::filesystem::permissions(path_, std::filesystem::perms(0755));
}

TempDir::~TempDir() {
  // Errors go to `ec` because a destructor must not throw.
  std::error_code ec;
  // Make everything removable again (tests take permissions away).
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // A folder gets its rights back before the iterator moves on and enters it. Symlinks are
    // skipped because `permissions` follows them and would change the target, perhaps outside the
    // folder.
    if (!it->is_symlink()) std::filesystem::permissions(it->path(), std::filesystem::perms(0700),
                                                          std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The same seed and size give the same content.
void write_random_file(const std::filesystem::path& path, std::uint64_t bytes, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(1 << 16);
  for (std::uint64_t done = 0; done < bytes;) {
    for (auto& word : block) word = gen();
    // A block is 65536 words of 8 bytes, 524288 bytes. For 600000 bytes the first pass writes a
    // full block and the second the remaining 75712.
    const auto n = std::min<std::uint64_t>(bytes - done, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(n));
    done += n;
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // An unreadable file throws, so it cannot pass for an empty one.
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st{};
  // lstat reports a symlink itself, not its target. A missing path gives 0, the same as a file
  // without any permission bits.
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Only root can switch ids, so any other user gets their own effective id back.
unsigned unprivileged_uid() { return geteuid() == 0 ? 65534 : geteuid(); }
unsigned unprivileged_gid() { return geteuid() == 0 ? 65534 : getegid(); }

void give_to_unprivileged(const std::filesystem::path& path) {
  if (geteuid() != 0) return;
  // lchown changes a symlink itself; with `symlink_status` below, a link to a folder is not walked
  // into either.
  if (lchown(path.c_str(), unprivileged_uid(), unprivileged_gid()) != 0) throw std::runtime_error("lchown failed");
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path)))
    for (auto& e : std::filesystem::recursive_directory_iterator(path))
      if (lchown(e.path().c_str(), unprivileged_uid(), unprivileged_gid()) != 0)
        throw std::runtime_error("lchown failed");
}

// The user id goes last: after setuid the process lacks the right to change its groups. If a step
// fails, the child exits with 3 and the caller gets nullopt.
std::optional<std::string> run_unprivileged(const std::function<std::string()>& body, unsigned uid) {
  return ForkedChild([&] {
           if (geteuid() == 0 &&
               (setgroups(0, nullptr) != 0 || setgid(unprivileged_gid()) != 0 || setuid(uid) != 0))
             _exit(3);
           return body();
         })
      .wait();
}

ForkedChild::ForkedChild(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_ = fork();
  if (pid_ < 0) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  if (pid_ == 0) {
    close(fds[0]);
    // Runs on a copy of the parent's memory, so only the returned string gets back, not changes to
    // captured variables.
    std::string out = body();
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
      ssize_t n = write(fds[1], p, left);
      if (n <= 0) _exit(4);
      p += n;
      left -= std::size_t(n);
    }
    // `_exit` skips the destructors and exit handlers copied from the parent, which could
    // otherwise remove its temporary folders.
    _exit(0);
  }
  // While the parent held this end, the read in `wait` would never reach end of file.
  close(fds[1]);
  out_ = fds[0];
}

// Blocks until the body has finished, if `wait` was not called before.
ForkedChild::~ForkedChild() { wait(); }

std::optional<std::string> ForkedChild::wait() {
  if (pid_ <= 0) return std::nullopt;
  std::string out;
  char buffer[4096];
  // Drains the pipe before waitpid: a child with more output than the pipe holds ends only once
  // someone reads it.
  for (ssize_t n; (n = read(out_, buffer, sizeof buffer)) > 0;) out.append(buffer, std::size_t(n));
  close(out_);
  int status = 0;
  // Set when `ended` has already reaped the child; a second waitpid would fail.
  if (status_) status = *status_;
  else waitpid(pid_, &status, 0);
  pid_ = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// Does not block, and keeps the status for `wait`. A child stuck writing to a full pipe has not
// ended, so polling this alone may never give true for large output.
bool ForkedChild::ended() {
  if (pid_ <= 0 || status_) return true;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  status_ = status;
  return true;
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  setenv(name, value.c_str(), 1);
}

ScopedEnv::ScopedEnv(const char* name, std::nullopt_t) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  // A variable that was empty is set to empty again, and one that did not exist is removed. Nested
  // scopes for one name must end in reverse order to restore it properly.
  if (old_) setenv(name_.c_str(), old_->c_str(), 1);
  else unsetenv(name_.c_str());
}

}  // namespace pelko_test
