#pragma once
// Child processes with pipes, each started in a process group of its own so
// that the child and everything it starts can be ended together (the
// counterpart of ending a process tree). A ChildProcess owns its process:
// destroying one that has not been waited for ends its group and reaps it,
// so no process outlives its owner unnoticed. Not thread-safe: callers that
// share one guard it with a lock of their own.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"
#include "util/result.h"

namespace pelko_lib::platform {

struct SpawnRequest {
  // argv[0] is the program: a name without "/" is looked up on this
  // process's own PATH (find_program); a path with "/" is used as written.
  std::vector<std::string> argv;
  std::string cwd;  // empty: this process's working folder
  // Set on top of this process's environment (same name: replaced).
  std::vector<std::pair<std::string, std::string>> env;
  bool pipe_stdin = false;  // false: the null device
  bool pipe_stdout = true;  // false: the null device
  bool pipe_stderr = true;  // false: the null device
};

struct ExitStatus {
  std::optional<int> code;    // exited by itself
  std::optional<int> signal;  // ended by a signal
  // "SIGKILL" and so on; empty when the status has no signal.
  std::string signal_name() const;
};

class ChildProcess {
 public:
  // Fails with the system's text ("No such file or directory (os error 2)")
  // or, before any system call, with "{what} holds a NUL character".
  static Result<ChildProcess> spawn(const SpawnRequest& request);

  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  int pid() const { return pid_; }
  // The parent's ends of the pipes, handed over once.
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Without waiting: the status once the process has ended (the process is
  // reaped then), nothing while it runs, or the system's failure.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits for the end.
  Result<ExitStatus> wait();
  bool exited() const { return status_.has_value(); }
  // Readable (poll) once the process has ended, reaped or not, so that its
  // end can be waited for without holding the process; -1 where the
  // system offers none. Valid while this object lives.
  int exit_fd() const { return exit_fd_.get(); }

  // SIGKILL to the whole process group; nothing once the process was
  // reaped (its id may belong to someone else by then).
  void kill_tree();
  // SIGKILL to the process alone; nothing once it was reaped.
  void kill();

 private:
  void end_and_reap();
  std::unexpected<std::string> lost(int error_number);
  int pid_ = -1;
  UniqueFd stdin_, stdout_, stderr_, exit_fd_;
  std::optional<ExitStatus> status_;
};

// "{what} holds a NUL character" when an argument, the folder or an
// environment entry of `request` holds one; spawn refuses such a request.
std::optional<std::string> nul_refusal(const SpawnRequest& request);

// Whether `path` (links followed) is a regular file that we may execute.
bool is_executable_file(const std::string& path);

// The first file named `name` that is a regular file with an execute bit in
// the folders of this process's PATH (an empty entry is the working folder);
// nothing when PATH is unset or no folder holds one.
std::optional<std::string> find_program(const std::string& name);

}  // namespace pelko_lib::platform
