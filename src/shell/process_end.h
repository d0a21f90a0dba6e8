#pragma once
// How the process ends once the program is done: standard output and error
// are flushed, then the process exits at once, without static destructors
// or exit handlers. Pool threads, readers and the last releases of remote
// connections may still be running then (a release waits on its server, a
// connect on a person) and cannot all be joined in time; destructors run
// under them would free the command tables, bodies and library state they
// are still using. Safe from any thread, also from two at once.
namespace pelko_lib::shell {

[[noreturn]] void end_process(int code);

}  // namespace pelko_lib::shell
