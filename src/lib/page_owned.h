#pragma once
// What the page owns in the core: its terminal sessions, command runs and
// remote desktops.
// Once the page's document is replaced (a reload, a crash of its web
// process) nothing can reach them any more, so they are ended rather than
// left running unseen; a restored workspace starts its own.
#include <string_view>

#include "lib/bridge.h"
#include "shell/app_handle.h"

namespace pelko_lib::lib {

// Marks the page that started them gone, then closes every terminal session
// and remote desktop and cancels every command run. Any thread.
void end_page_owned(const shell::AppHandle& app);

// Wraps the resolver of one call from the page. A call that creates a
// session or a command run and answers only after its page is gone (a
// connect still under way during a reload) ends what it created at once.
Resolver answer_for_current_page(const shell::AppHandle& app, std::string_view command, Resolver resolve);

}  // namespace pelko_lib::lib
