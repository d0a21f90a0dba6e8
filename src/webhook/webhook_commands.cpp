// The six webhook commands. Start and stop run on the ordered lane (stop
// waits for the listener thread to end its pass); status, get and delete
// only copy under the store's lock; the replay is a task on the pool.
#include <system_error>

#include "forwarding/loopback_listener.h"
#include "lib/bridge.h"
#include "platform/thread.h"
#include "sessions/ssh_socket.h"
#include "util/encoding.h"
#include "webhook/capture_listener.h"
#include "webhook/replay.h"
#include "webhook/webhook_state.h"

namespace pelko_lib::webhook {
namespace {

using lib::BodyRegistration;
using lib::Call;

constexpr std::string_view kMissingCapture = "Capture was deleted or evicted";

// Builds the fields that a listing and a single capture have in common; webhook_get adds headers
// and body to it. The record is a reference into the store, so the caller holds the store's lock
// during the call.
Json summary(const CaptureRecord& r) {
  return Json{{"id", r.id},
              {"method", r.method},
              {"path", r.path},
              {"timestamp", r.timestamp},
              {"durationMs", r.duration_ms},
              {"bodyBytes", r.body_bytes}};
}

const BodyRegistration start{"webhook_start", [](const Call& c) -> Result<Json> {
  auto& state = c.app.state<WebhookState>();
  // Held from the check for a running listener until the new one is stored, so two starts cannot
  // both find the slot empty.
  std::lock_guard lock(state.listener_mutex);
  if (state.listener) return fail("Capture is already running");
  // The system's reasons stay out of these texts.
  auto listener = forwarding::bind_loopback(c.args.u16("port"));
  if (!listener) return fail("Cannot bind capture port on 127.0.0.1");
  if (!sessions::set_non_blocking(listener->get(), true)) return fail("Cannot configure capture listener");
  // The port stored and returned is read back from the socket instead of taken from the argument,
  // because a bind to port 0 lets the system choose one.
  auto port = forwarding::bound_port(listener->get());
  if (!port) return fail("Cannot read capture port");
  auto stop = std::make_shared<forwarding::StopSignal>();
  // The thread member starts out empty, so the early return after a failed thread start destroys
  // no joinable std::thread, which would end the process.
  CaptureListener running{stop, {}, *port};
  try {
    // The thread owns the socket and shares the stop signal and the store; it gets no reference to
    // the state itself. The lambda is mutable because it moves its captures on into the loop.
    running.thread = std::thread([fd = std::move(*listener), stop, captures = state.captures]() mutable {
      platform::name_this_thread("webhook-capture");
      webhook_accept_loop(std::move(fd), std::move(stop), std::move(captures));
    });
  } catch (const std::system_error&) {
    return fail("Cannot start capture worker");
  }
  state.listener = std::move(running);
  return Json(*port);
}};

const BodyRegistration stop{"webhook_stop", [](const Call& c) -> Result<Json> {
  auto& state = c.app.state<WebhookState>();
  std::lock_guard lock(state.listener_mutex);
  // The exchange empties the slot first, so a repeated stop finds nothing and still succeeds. The
  // wait happens with listener_mutex held, which makes start and status wait too; the listener
  // thread never takes that mutex, so it can finish.
  if (auto running = std::exchange(state.listener, std::nullopt)) stop_listener(*running);
  return Json();
}};

const BodyRegistration status{"webhook_status", [](const Call& c) -> Result<Json> {
  auto& state = c.app.state<WebhookState>();
  // Keeps its default value when nothing is listening.
  Json port;
  {
    std::lock_guard lock(state.listener_mutex);
    if (state.listener) port = state.listener->port;
  }
  Json requests = Json::array();
  std::uint64_t stored_bytes, evicted;
  {
    // The list and both counters are copied under one lock and so agree with each other. The port
    // was read earlier under the other lock and may belong to a slightly older moment.
    std::lock_guard lock(state.captures->mutex);
    const auto& store = state.captures->store;
    for (auto it = store.records.rbegin(); it != store.records.rend(); ++it) requests.push_back(summary(*it));
    stored_bytes = store.stored_bytes;
    evicted = store.evicted;
  }
  return Json{{"port", port}, {"requests", std::move(requests)}, {"storedBytes", stored_bytes}, {"evicted", evicted}};
}};

const BodyRegistration get{"webhook_get", [](const Call& c) -> Result<Json> {
  auto& state = c.app.state<WebhookState>();
  std::lock_guard lock(state.captures->mutex);
  // The pointer leads into the store, so the lock stays held until headers and body have been
  // copied out.
  const CaptureRecord* record = state.captures->store.find(c.args.u64("id"));
  if (!record) return fail(std::string(kMissingCapture));
  Json out = summary(*record);
  Json headers = Json::array();
  for (const auto& [name, value] : record->request.headers) headers.push_back(Json{{"name", name}, {"value", value}});
  out["headers"] = std::move(headers);
  out["bodyBase64"] = base64_encode(record->request.body);
  return out;
}};

const BodyRegistration remove{"webhook_delete", [](const Call& c) -> Result<Json> {
  auto& state = c.app.state<WebhookState>();
  std::lock_guard lock(state.captures->mutex);
  // Without an id the whole store is emptied. The answer does not tell whether a given id was
  // stored.
  if (auto id = c.args.opt<std::uint64_t>("id")) state.captures->store.erase(*id);
  else state.captures->store.clear();
  return Json();
}};

// A task: the body already runs on the pool and may wait there.
const BodyRegistration replay{"webhook_replay", [](const Call& c) -> Result<Json> {
  auto& state = c.app.state<WebhookState>();
  const std::uint64_t id = c.args.u64("id");
  // Claimed before the lookup, so a second replay is turned away before any body is copied. If the
  // capture turns out to be missing, the guard frees the flag on return.
  auto guard = ReplayGuard::claim(state.replay_running);
  if (!guard) return fail("A webhook replay is already running");
  std::optional<ReplayJob> job;
  {
    // The job takes its own copies, so the lock is free again before the replay runs and the
    // capture may be deleted meanwhile. The guard moves into the job and keeps the flag set as
    // long as the job needs it.
    std::lock_guard lock(state.captures->mutex);
    if (const CaptureRecord* record = state.captures->store.find(id))
      job.emplace(ReplayJob{record->request.method, record->request.headers, record->request.body,
                            c.args.text("target"), std::move(*guard)});
  }
  if (!job) return fail(std::string(kMissingCapture));
  // This error stands only if replay_capture throws; otherwise its own result or error replaces
  // it.
  Result<ReplayResult> result = fail("Local replay worker failed");
  try {
    result = replay_capture(std::move(*job));
  } catch (...) {
    // The job's guard has freed the flag on the way out.
  }
  if (!result) return fail(result.error());
  return Json{{"responseBase64", std::move(result->response_base64)},
              {"durationMs", result->duration_ms},
              {"sizeBytes", result->size_bytes}};
}};

}  // namespace
}  // namespace pelko_lib::webhook
