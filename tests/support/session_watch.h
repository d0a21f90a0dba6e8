#pragma once
// Reading a terminal session's events off the recording sink of a TestApp:
// its output so far (decoded) and its end.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_app.h"

namespace pelko_test {

// Calls a command with the payload as the page sends it: through its JSON
// text, so numbers arrive as the page's reader makes them.
Result<Json> page_call(TestApp& app, const std::string& name, const Json& payload,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The decoded bytes of every `session-output` of `id` received so far.
std::string session_output(TestApp& app, std::uint32_t id);
// Number of `session-output` events of `id` so far, and the largest chunk.
std::size_t session_output_count(TestApp& app, std::uint32_t id, std::size_t* largest = nullptr);

// Waits until the output of `id` contains `needle`.
bool wait_output(TestApp& app, std::uint32_t id, const std::string& needle,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Waits for the `session-exit` of `id`; its payload, or nothing on timeout.
std::optional<Json> wait_exit(TestApp& app, std::uint32_t id,
                              std::chrono::milliseconds timeout = std::chrono::seconds(20));
std::size_t exit_count(TestApp& app, std::uint32_t id);

// Waits until `done()` holds, checking every 20 ms.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace pelko_test
