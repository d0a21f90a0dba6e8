/*
 * Answers questions about one terminal session by going through the events that the app's host has
 * recorded. `is_of` picks out the session's events by name and id, and the readers decode or count
 * them afresh on each call, keeping no state between calls. `wait_output` repeats such a reading
 * through `eventually`, whereas `wait_exit` leaves the waiting to the host.
 */
#include "support/session_watch.h"

#include <thread>

#include "util/encoding.h"

namespace pelko_test {

namespace {
// The object check comes first because `value` throws on other JSON types. A payload without an id
// is taken as id 0.
bool is_of(const RecordedEvent& e, const char* name, std::uint32_t id) {
  return e.name == name && e.payload.is_object() && e.payload.value("id", 0u) == id;
}
}  // namespace

Result<Json> page_call(TestApp& app, const std::string& name, const Json& payload,
                       std::chrono::milliseconds timeout) {
  return app.call(name, Json::parse(payload.dump()), timeout);
}

std::string session_output(TestApp& app, std::uint32_t id) {
  std::string out;
  for (auto& e : app.host->events()) {
    if (!is_of(e, "session-output", id)) continue;
    // Each event is decoded on its own; one that does not decode is left out of the text.
    auto bytes = pelko_lib::base64_decode(e.payload["data"].get<std::string>());
    if (bytes) out.append(bytes->begin(), bytes->end());
  }
  return out;
}

std::size_t session_output_count(TestApp& app, std::uint32_t id, std::size_t* largest) {
  std::size_t count = 0;
  if (largest) *largest = 0;
  for (auto& e : app.host->events()) {
    if (!is_of(e, "session-output", id)) continue;
    // Counted before decoding, so an undecodable event still counts but cannot be the largest.
    ++count;
    auto bytes = pelko_lib::base64_decode(e.payload["data"].get<std::string>());
    if (largest && bytes) *largest = std::max(*largest, bytes->size());
  }
  return count;
}

bool wait_output(TestApp& app, std::uint32_t id, const std::string& needle, std::chrono::milliseconds timeout) {
  // The whole output is joined again at each check, so a needle split over two events is found.
  return eventually([&] { return session_output(app, id).find(needle) != std::string::npos; }, timeout);
}

std::optional<Json> wait_exit(TestApp& app, std::uint32_t id, std::chrono::milliseconds timeout) {
  auto e = app.host->wait_event([&](const RecordedEvent& ev) { return is_of(ev, "session-exit", id); }, timeout);
  if (!e) return std::nullopt;
  return e->payload;
}

std::size_t exit_count(TestApp& app, std::uint32_t id) {
  std::size_t n = 0;
  for (auto& e : app.host->events()) n += is_of(e, "session-exit", id);
  return n;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before the clock, so `done` runs at least once, even with a timeout of zero, and
    // once more after the last sleep.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace pelko_test
