#pragma once
// Looking at real processes from tests: whether one still runs, which
// children this test process has, and waiting for a process to go away.
#include <chrono>
#include <set>
#include <string>
#include <utility>

namespace pelko_test {

// True while the process exists and is not a zombie.
bool process_running(int pid);
// Waits until `pid` no longer runs; false on timeout.
bool wait_process_gone(int pid, std::chrono::milliseconds timeout = std::chrono::seconds(20));
// The ids of this process's running (non-zombie) children.
std::set<int> running_children();
// Runs a shell command: its standard output and exit status (-1 when it
// did not exit normally or could not start).
std::pair<std::string, int> run_shell(const std::string& command);

}  // namespace pelko_test
