// The commands that act on a running terminal session. They only queue a
// message for the session's worker; none waits on it.
#include <atomic>

#include "lib/bridge.h"
#include "platform/process_cwd.h"
#include "sessions/app_state.h"
#include "sessions/input_observer.h"
#include "util/utf8.h"
#include "sessions/session_events.h"

namespace pelko_lib::sessions {

namespace {
std::atomic<InputObserver> g_input_observer{nullptr};
}  // namespace

void set_input_observer(InputObserver observer) { g_input_observer.store(observer); }
InputObserver input_observer() { return g_input_observer.load(); }

namespace {

AppState& state_of(const lib::Call& c) { return c.app.state<AppState>(); }

Result<Json> answered(Result<void> r) {
  if (!r) return fail(r.error());
  return Json();
}

const lib::BodyRegistration start_reg{"start_session", [](const lib::Call& c) -> Result<Json> {
  return answered(state_of(c).sessions.start(c.args.u32("id")));
}};

const lib::BodyRegistration write_reg{"write_session", [](const lib::Call& c) -> Result<Json> {
  std::uint32_t id = c.args.u32("id");
  if (auto observe = input_observer()) observe(id, c.args.text("data"));
  auto sent = state_of(c).sessions.send(id, SessionCommand::input(c.args.text("data")));
  if (sent) {
    // Input and its answer travel ahead of bulk output: what the session
    // has waiting for the page leaves now, and its echo follows at once.
    state_of(c).sessions.note_input(id);
    c.app.note_user_input();
    c.app.expedite_stream("session-output", session_members(id));
  }
  return answered(std::move(sent));
}};

const lib::BodyRegistration resize_reg{"resize_session", [](const lib::Call& c) -> Result<Json> {
  return answered(
      state_of(c).sessions.send(c.args.u32("id"), SessionCommand::resize(c.args.u16("cols"), c.args.u16("rows"))));
}};

const lib::BodyRegistration close_reg{"close_session", [](const lib::Call& c) -> Result<Json> {
  state_of(c).sessions.close(c.args.u32("id"));
  return Json();
}};

// The folder each running local session's shell is in, read from the
// process itself: the fallback behind the shell's own OSC 7 reports, for
// shells without the hook and programs that change folder without a prompt.
const lib::BodyRegistration directories_reg{"session_directories", [](const lib::Call& c) -> Result<Json> {
  Json result = Json::array();
  for (auto& [id, holder] : state_of(c).sessions.shell_pids()) {
    std::optional<std::uint32_t> pid;
    {
      std::lock_guard lock(holder->mutex);
      pid = holder->pid;
    }
    if (!pid) continue;
    // A folder whose name is not UTF-8 cannot travel as text: none is known.
    auto folder = platform::process_working_folder(*pid);
    bool text = folder && valid_utf8(*folder);
    result.push_back(Json{{"id", id}, {"directory", text ? Json(*folder) : Json(nullptr)}});
  }
  return result;
}};

}  // namespace
}  // namespace pelko_lib::sessions
