/*
 * Ends the sessions, command runs and remote desktops of a page that is gone, including those
 * whose creation finishes too late to be listed. The sweep and the wrapped resolvers meet in one
 * counter: the sweep raises it, and a resolver compares it with the value taken when its call
 * arrived. A resolver must therefore be wrapped before its command is dispatched.
 */
#include "lib/page_owned.h"

#include <atomic>
#include <cstdint>
#include <string>

#include "exec/exec_state.h"
#include "remote_desktop/remote_desktop_state.h"
#include "sessions/app_state.h"

namespace pelko_lib::lib {
namespace {

// How many pages have gone so far; a call remembers the count it began with.
std::atomic<std::uint64_t> g_pages_gone{0};

bool creates_session(std::string_view command) {
  return command == "create_local_session" || command == "create_ssh_session" ||
         command == "create_telnet_session" || command == "create_serial_session";
}

}  // namespace

void end_page_owned(const shell::AppHandle& app) {
  // Raised before the ids are listed: whatever is created after the listing then finds a changed
  // count when it answers and is ended there.
  g_pages_gone.fetch_add(1);
  if (auto* state = app.try_state<sessions::AppState>())
    for (auto id : state->sessions.ids()) state->sessions.close(id);
  if (auto* runs = app.try_state<exec::ExecState>())
    for (const auto& id : runs->run_ids()) runs->cancel(id);
  // A relay streams to the page that opened it; no later page can find it.
  if (auto* desktops = app.try_state<remote_desktop::RemoteDesktopState>()) desktops->close_all();
}

Resolver answer_for_current_page(const shell::AppHandle& app, std::string_view command, Resolver resolve) {
  const bool session = creates_session(command);
  const bool desktop = command == "remote_desktop_open";
  if (!session && !desktop && command != "exec_run") return resolve;
  const std::uint64_t began = g_pages_gone.load();
  return [app, session, desktop, began, resolve = std::move(resolve)](Result<Json> answer) {
    // A call that began at 0 and answers at 1 outlived its page, so the id in its answer is closed
    // or cancelled. A failed answer carries no id and passes straight through.
    if (answer && g_pages_gone.load() != began) {
      if (desktop && answer->is_number_unsigned()) {
        if (auto* desktops = app.try_state<remote_desktop::RemoteDesktopState>())
          desktops->close(answer->get<std::uint32_t>());
      } else if (session && answer->is_number_unsigned()) {
        if (auto* state = app.try_state<sessions::AppState>()) state->sessions.close(answer->get<std::uint32_t>());
      } else if (!session && answer->is_string()) {
        if (auto* runs = app.try_state<exec::ExecState>()) runs->cancel(answer->get<std::string>());
      }
    }
    resolve(std::move(answer));
  };
}

}  // namespace pelko_lib::lib
