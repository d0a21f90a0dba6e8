/*
 * Starts programs with posix_spawn and looks after each one until it is reaped. Spawning checks
 * the request, resolves the program, prepares pipes and child-side actions, and then moves the
 * parent's pipe ends into the returned object. Once a status is recorded, waits answer from it and
 * signals are no longer sent, because the process id may have been reused. Destruction and move
 * assignment share one path that kills the group and then blocks until the child is reaped.
 */
#include "platform/child_process.h"

#include "platform/fd_budget.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/child_environment.h"
#include "util/os_error.h"


namespace pelko_lib::platform {
namespace {

// Puts the working folder in front of a relative path; when that folder cannot be read, the path
// comes back unchanged.
std::string absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  char* cwd = getcwd(nullptr, 0);
  if (!cwd) return path;
  std::string out(cwd);
  std::free(cwd);
  if (path.empty()) return out;
  if (out.back() != '/') out += '/';
  return out + path;
}

// Close-on-exec is set as the pipe is made, so a program started meanwhile by another thread
// cannot inherit an end. A stray write end would keep the reader from seeing end-of-file.
struct Pipe {
  UniqueFd read, write;
  static Result<Pipe> make() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  }
};

// Ties the two C objects to a scope, so that they are destroyed on the failing return as well.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Sets one field for an ended process: raw 256 gives code 1, raw 9 gives signal 9.
ExitStatus decode(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
  else if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
  return s;
}

}  // namespace

std::optional<std::string> nul_refusal(const SpawnRequest& r) {
  // A C string would silently end at the NUL and run something else.
  for (std::size_t i = 0; i < r.argv.size(); ++i)
    if (has_nul(r.argv[i]))
      return i == 0 ? std::string("the program name holds a NUL character")
                    : "argument " + std::to_string(i) + " holds a NUL character";
  if (has_nul(r.cwd)) return "the working folder holds a NUL character";
  // The name is cut at its first NUL so that the message holds none itself.
  for (auto& [name, value] : r.env)
    if (has_nul(name) || has_nul(value))
      return "the environment entry " + name.substr(0, name.find('\0')) + " holds a NUL character";
  return std::nullopt;
}

// Signal 9 gives "SIGKILL"; one without an abbreviation, such as real-time signal 40, gives
// "signal 40".
std::string ExitStatus::signal_name() const {
  if (!signal) return {};
  const char* abbrev = sigabbrev_np(*signal);
  return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(*signal);
}

// The access check alone would also accept a folder, hence the test for a regular file.
bool is_executable_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) && access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path || name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  std::string_view rest(path);
  for (;;) {
    auto colon = rest.find(':');
    std::string folder(rest.substr(0, colon));
    // Made absolute because the child changes folder before it execs; a relative hit would then be
    // looked up in the wrong place. With PATH "/a::/b" and name "x", the candidates are /a/x, x in
    // the working folder, and /b/x.
    std::string candidate = absolute(folder.empty() ? name : folder + "/" + name);
    if (is_executable_file(candidate)) return candidate;
    // Tested after the try, so that the last folder, which no colon follows, is searched too.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Result<ChildProcess> ChildProcess::spawn(const SpawnRequest& r) {
  if (r.argv.empty()) return fail("no program given");
  if (auto nul = nul_refusal(r)) return fail(*nul);

  const std::string& program = r.argv[0];
  std::string exe = program;
  if (program.find('/') == std::string::npos) {
    // Not on PATH: exec the name as written, which fails as "not found".
    if (auto found = find_program(program)) exe = *found;
  }

  Pipe in, out, err;
  if (r.pipe_stdin) {
    auto p = Pipe::make();
    if (!p) return fail(p.error());
    in = std::move(*p);
  }
  if (r.pipe_stdout) {
    auto p = Pipe::make();
    if (!p) return fail(p.error());
    out = std::move(*p);
  }
  if (r.pipe_stderr) {
    auto p = Pipe::make();
    if (!p) return fail(p.error());
    err = std::move(*p);
  }

  SpawnActions sa;
  auto* fa = &sa.actions;
  // The child runs these actions in the order they are added. The pipe ends must be duplicated
  // onto 0 to 2 before everything from 3 up is closed, and the duplicates lose close-on-exec, so
  // they survive the exec.
  if (r.pipe_stdin) posix_spawn_file_actions_adddup2(fa, in.read.get(), 0);
  else posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
  if (r.pipe_stdout) posix_spawn_file_actions_adddup2(fa, out.write.get(), 1);
  else posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
  if (r.pipe_stderr) posix_spawn_file_actions_adddup2(fa, err.write.get(), 2);
  else posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0);
  // Only the three standard streams reach the child, whatever this process
  // has open without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(fa, 3);
  // A program path that is relative but holds "/" is therefore resolved against this folder.
  if (!r.cwd.empty()) posix_spawn_file_actions_addchdir_np(fa, r.cwd.c_str());

  // Own process group; default signal handling and an empty mask, whatever
  // this process ignores or blocks (SIGPIPE above all).
  sigset_t defaults, empty;
  sigfillset(&defaults);
  // The handling of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set.
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigemptyset(&empty);
  // Group 0 means a new group whose id is the child's own pid; kill_tree relies on that.
  posix_spawnattr_setpgroup(&sa.attr, 0);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  posix_spawnattr_setsigmask(&sa.attr, &empty);
  // Without these flags the three attributes set above would be ignored.
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (auto& a : r.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Must stay alive and unchanged until the spawn returns, since envp points into its strings.
  std::vector<std::string> env_entries = child_environment(r.env);
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), fa, &sa.attr, args.data(), envp.data());
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return fail(os_error_text(rc));
  restore_child_fd_limit(pid);

  ChildProcess child;
  child.pid_ = pid;
  child.stdin_ = std::move(in.write);
  child.stdout_ = std::move(out.read);
  child.stderr_ = std::move(err.read);
  // Taken while the child is ours and unreaped, so the id cannot be anyone
  // else's yet. Close-on-exec by itself.
  child.exit_fd_ = UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  return child;
}

// The source's pid becomes -1, so its destructor does not kill the process that has just moved
// here.
ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      exit_fd_(std::move(o.exit_fd_)),
      status_(std::move(o.status_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // The process held so far must be ended before its pid is overwritten, or nothing could reap
    // it any more.
    end_and_reap();
    pid_ = std::exchange(o.pid_, -1);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    exit_fd_ = std::move(o.exit_fd_);
    status_ = std::move(o.status_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { end_and_reap(); }

// The kill comes first, since the wait would otherwise block for as long as the child cared to
// run.
void ChildProcess::end_and_reap() {
  if (pid_ > 0 && !status_) {
    kill_tree();
    (void)wait();
  }
  pid_ = -1;
}

// On ECHILD an empty status, with neither code nor signal, marks the process as ended: this call
// fails, but later waits return that status. Other errors record nothing, so a wait can be tried
// again.
std::unexpected<std::string> ChildProcess::lost(int error_number) {
  // The process cannot be waited for (someone else reaped it): its id is no
  // longer ours to signal.
  if (error_number == ECHILD) status_ = ExitStatus{};
  return fail(os_error_text(error_number));
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return fail("no process");
  int raw = 0;
  pid_t r;
  do r = waitpid(pid_, &raw, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r < 0) return lost(errno);
  // With WNOHANG, 0 means that the child is still running.
  if (r == 0) return std::optional<ExitStatus>();
  status_ = decode(raw);
  return status_;
}

// Blocks until the child ends, retrying when a signal interrupts, and keeps the status because a
// process can be reaped only once.
Result<ExitStatus> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail("no process");
  int raw = 0;
  pid_t r;
  do r = waitpid(pid_, &raw, 0);
  while (r < 0 && errno == EINTR);
  if (r < 0) return lost(errno);
  status_ = decode(raw);
  return *status_;
}

void ChildProcess::kill_tree() {
  // A negative pid addresses the whole group. Until the child is reaped its id stays taken, so the
  // signal cannot reach a stranger.
  if (pid_ > 0 && !status_) ::kill(-pid_, SIGKILL);
}

void ChildProcess::kill() {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

}  // namespace pelko_lib::platform
