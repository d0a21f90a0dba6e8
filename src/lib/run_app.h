#pragma once
// Start-up: assembles the application and hands the main thread to the
// window event loop. Never returns.
namespace pelko_lib::lib {
void set_program_args(int argc, char** argv);
[[noreturn]] void run_app();
}  // namespace pelko_lib::lib
