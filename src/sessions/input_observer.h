#pragma once
// A hook that sees every piece of input the page writes to a terminal
// session. Nothing installs one in the program itself; test builds do, to
// check what a session was sent. Set it before start-up; it is then called
// on the thread that runs `write_session`.
#include <cstdint>
#include <string_view>

namespace pelko_lib::sessions {

using InputObserver = void (*)(std::uint32_t session_id, std::string_view data);

void set_input_observer(InputObserver observer);
InputObserver input_observer();

}  // namespace pelko_lib::sessions
