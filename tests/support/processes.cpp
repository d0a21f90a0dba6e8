/*
 * Reads process states from /proc and runs shell commands. `process_running` is the base:
 * `wait_process_gone` polls it, and `running_children` uses it to drop zombies.
 */
#include "support/processes.h"

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace pelko_test {

bool process_running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state follows the command name, which is in parentheses and may
  // itself hold blanks or parentheses.
  auto close = line.rfind(')');
  // In "42 (a b) S 1" the last parenthesis is at index 7 and the state, S, two further on at 9.
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

bool wait_process_gone(int pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (process_running(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::set<int> running_children() {
  std::set<int> out;
  std::error_code ec;
  // The kernel lists children under the thread that forked them, so each thread's list has to be
  // read.
  for (auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    int pid;
    while (children >> pid)
      if (process_running(pid)) out.insert(pid);
  }
  return out;
}

std::pair<std::string, int> run_shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {"", -1};
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // The output is read to its end first; closing earlier could break the pipe under a command
  // still writing.
  const int status = ::pclose(pipe);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace pelko_test
