#pragma once
// Plain detached threads with a chosen stack size, for the long-lived
// readers, writers and pumps that nothing joins.
#include <cstddef>
#include <functional>
#include <string>

namespace pelko_lib::platform {

inline constexpr std::size_t kThreadStackBytes = 2 * 1024 * 1024;

// Starts `body` on a new detached thread named `name` (cut to the 15
// characters the system keeps). Throws std::system_error when the thread
// cannot be created.
void spawn_detached(const std::string& name, std::move_only_function<void()> body,
                    std::size_t stack_bytes = kThreadStackBytes);

// Names the calling thread (cut to 15 characters), for a thread started
// another way, such as a joinable std::thread.
void name_this_thread(const std::string& name);

}  // namespace pelko_lib::platform
