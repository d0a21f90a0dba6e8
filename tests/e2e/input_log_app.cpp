// The program as the end-to-end tests run it when they must see what the
// page typed into terminal sessions: every `write_session` is appended, as
// one JSON line {"id", "data"}, to the file named by PELKO_INPUT_LOG.
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "lib/run_app.h"
#include "sessions/input_observer.h"
#include "util/json.h"

namespace {

std::mutex g_log_mutex;

void log_input(std::uint32_t id, std::string_view data) {
  const char* path = std::getenv("PELKO_INPUT_LOG");
  if (!path) return;
  std::lock_guard lock(g_log_mutex);
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << pelko_lib::to_text(pelko_lib::Json{{"id", id}, {"data", std::string(data)}}) << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  pelko_lib::sessions::set_input_observer(log_input);
  pelko_lib::lib::set_program_args(argc, argv);
  pelko_lib::lib::run_app();
}
