/*
 * Holds back the first exit or main-window close so the page can save its session, then carries
 * the request out. The event handler records the pending action, starts a timer and asks the page
 * to save; the page's answer, the timer or a failed request then ends the wait through the same
 * function. Whichever comes first takes the action, and the rest find nothing pending. The shared
 * fields are read and changed under the state's mutex, which is released before the action runs.
 */
#include <chrono>
#include <thread>

#include "lib/bridge.h"
#include "quick_tunnel/quick_tunnel_state.h"
#include "session_lifecycle/session_save_state.h"

namespace pelko_lib::session_lifecycle {
namespace {
using shell::RunEvent;
using Pending = SessionSaveState::Pending;
// One fixed id is enough, because `finished` is never reset and so only one save is awaited per
// run.
constexpr std::uint32_t kRequestId = 1;
constexpr auto kSaveWait = std::chrono::milliseconds(1500);
constexpr const char* kMainLabel = "main";

Result<void> request_session_save(const shell::AppHandle& app) {
  return app.emit_to(kMainLabel, "session-save-request", Json{{"requestId", kRequestId}});
}

// Each step falls back to a blunter one when it fails: close the window, then exit, then exit at
// once. A window that is already gone needs no action.
void carry_out(const shell::AppHandle& app, Pending action, int code) {
  if (action == Pending::Exit) {
    if (!app.exit(code)) app.exit_now(code);
    return;
  }
  if (!app.has_window(kMainLabel)) return;
  if (!app.close_window(kMainLabel) && !app.exit(0)) app.exit_now(0);
}

}  // namespace

void finish_session_save(const shell::AppHandle& app, std::uint32_t id) {
  auto& st = app.state<SessionSaveState>();
  Pending action;
  int code;
  {
    std::lock_guard lock(st.mutex);
    auto& f = st.fields;
    if (f.pending == Pending::None || f.request_id != id) return;
    // Set before the action runs, so an exit or close event that the action itself raises is let
    // through instead of being held again.
    f.finished = true;
    action = f.pending;
    code = f.exit_code;
    // Clearing this makes the call first come, first served: a late timer or a repeated answer
    // returns at the check above.
    f.pending = Pending::None;
  }
  if (!app.run_on_main([app, action, code] { carry_out(app, action, code); })) {
    if (!app.exit(0)) app.exit_now(0);
  }
}

void on_run_event(const shell::AppHandle& app, RunEvent& event) {
  Pending candidate;
  int code = 0;
  switch (event.kind) {
    case RunEvent::Kind::Exit:
      if (auto* tunnels = app.try_state<quick_tunnel::QuickTunnelState>()) tunnels->end_all();
      return;
    case RunEvent::Kind::PageReplaced: {
      // A hold belongs to the page that asked for it: a reloaded or dead
      // page can no longer release it, and the window must stay closable.
      if (event.label != kMainLabel) return;
      auto& held = app.state<SessionSaveState>();
      std::lock_guard lock(held.mutex);
      held.fields.close_held = false;
      return;
    }
    case RunEvent::Kind::ExitRequested:
      // A restart goes ahead without waiting for a save.
      if (event.code == shell::kRestartExitCode) return;
      candidate = Pending::Exit;
      code = event.code.value_or(0);
      break;
    case RunEvent::Kind::CloseRequested: {
      if (event.label != kMainLabel) return;
      auto& held = app.state<SessionSaveState>();
      std::lock_guard lock(held.mutex);
      // While the page holds the close, it is refused without starting a save. Once a save has
      // finished, the hold no longer counts.
      if (held.fields.close_held && !held.fields.finished) {
        event.prevent();
        return;
      }
      candidate = Pending::Close;
      break;
    }
    default:
      return;
  }
  // Without the main window there is no page to ask, so the event proceeds.
  if (!app.has_window(kMainLabel)) return;

  auto& st = app.state<SessionSaveState>();
  bool start = false;
  {
    std::lock_guard lock(st.mutex);
    auto& f = st.fields;
    if (f.finished) return;
    if (f.pending == Pending::None) {
      f.request_id = kRequestId;
      f.pending = candidate;
      if (candidate == Pending::Exit) f.exit_code = code;
      // An exit overrides a waiting close, but a close never replaces a waiting exit. If an exit
      // with code 3 arrives during a held close, the timer already running ends in an exit with
      // code 3.
      start = true;
    } else if (candidate == Pending::Exit) {
      f.pending = Pending::Exit;
      f.exit_code = code;
    }
  }
  // Repeated requests are held back too, but only the first starts a timer and asks the page.
  event.prevent();
  if (!start) return;

  try {
    // The thread is detached and outlives this call, so it captures its own copy of `app`.
    std::thread([app] {
      std::this_thread::sleep_for(kSaveWait);
      finish_session_save(app, kRequestId);
    }).detach();
  } catch (const std::system_error&) {
    // Without a watchdog nothing would ever let the request through: finish
    // now, keeping the held code.
    finish_session_save(app, kRequestId);
    return;
  }
  // If the page cannot be asked, there is no answer to wait for; the timer later finds nothing
  // pending.
  if (!request_session_save(app)) finish_session_save(app, kRequestId);
}

namespace {
const lib::BodyRegistration complete_session_save{"complete_session_save", [](const lib::Call& call) -> Result<Json> {
  finish_session_save(call.app, call.args.u32("requestId"));
  return Json();
}};
// The hold lasts until the page releases it or is replaced.
const lib::BodyRegistration hold_window_close{"hold_window_close", [](const lib::Call& call) -> Result<Json> {
  bool hold = call.args.boolean("hold");
  auto& st = call.app.state<SessionSaveState>();
  std::lock_guard lock(st.mutex);
  st.fields.close_held = hold;
  return Json();
}};
}  // namespace

}  // namespace pelko_lib::session_lifecycle
