#pragma once
// The exit and close handshake: an exit request or a close of window "main"
// is held once while the page saves its session, then carried out. While the
// page holds the close (it has worktree runtimes to tear down first), a close
// of "main" is refused outright; the page closes the window again once done.
#include <cstdint>
#include <mutex>
#include <optional>

#include "shell/app_handle.h"

namespace pelko_lib::session_lifecycle {

class SessionSaveState {
 public:
  enum class Pending { None, Exit, Close };

  struct Fields {
    std::optional<std::uint32_t> request_id;
    Pending pending = Pending::None;
    int exit_code = 0;
    bool finished = false;
    bool close_held = false;
  };

  std::mutex mutex;
  Fields fields;
};

// The run-event handler given to the event loop.
void on_run_event(const shell::AppHandle& app, shell::RunEvent& event);

// Carries out the held request when `id` matches; any thread.
void finish_session_save(const shell::AppHandle& app, std::uint32_t id);

}  // namespace pelko_lib::session_lifecycle
