// Program entry: prepares the main thread and hands it to start-up.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "lib/run_app.h"
#include "platform/fd_budget.h"
#include "shell/app.h"

namespace {

constexpr std::size_t kOverflowHandlerStack = 20480;
alignas(16) char g_alt_stack[kOverflowHandlerStack];

// A stack overflow reaches SIGSEGV on a separate stack so that a line can
// still be written before the process ends.
void on_fault(int sig) {
  const char msg[] = "\nthread 'main' received a fatal signal; aborting\n";
  ssize_t ignored = write(STDERR_FILENO, msg, sizeof msg - 1);
  (void)ignored;
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

int main(int argc, char** argv) {
  pelko_lib::shell::prepare_webview_environment();
  stack_t ss{};
  ss.ss_sp = g_alt_stack;
  ss.ss_size = sizeof g_alt_stack;
  sigaltstack(&ss, nullptr);
  struct sigaction sa{};
  sa.sa_handler = on_fault;
  sa.sa_flags = SA_ONSTACK;
  sigaction(SIGSEGV, &sa, nullptr);
  sigaction(SIGBUS, &sa, nullptr);
  // Local clients of forwards and the capture port can hold many sockets;
  // they are kept below a reserve of the raised limit.
  pelko_lib::platform::raise_fd_limit();
  signal(SIGPIPE, SIG_IGN);  // broken sockets and pipes are reported as errors, not signals

  pelko_lib::lib::set_program_args(argc, argv);
  pelko_lib::lib::run_app();
}
