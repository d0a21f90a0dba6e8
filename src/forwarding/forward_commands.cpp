// The five forward commands: three starts (tasks on the blocking pool:
// they connect, and may ask the person), and the stop and list answered on
// the main thread, which only take the registry's lock.
#include <system_error>

#include "forwarding/forward_registry.h"
#include "forwarding/forward_relay.h"
#include "forwarding/loopback_listener.h"
#include "lib/bridge.h"
#include "platform/thread.h"
#include "sessions/app_state.h"
#include "sessions/ssh_connect.h"
#include "sessions/ssh_profile.h"
#include "util/os_error.h"

namespace pelko_lib::forwarding {
namespace {

using lib::BodyRegistration;
using lib::Call;
using platform::UniqueFd;

// A non-blocking listener for the relay's wait.
Result<UniqueFd> bind_listener(std::uint16_t port) {
  auto fd = bind_loopback(port);
  // The relay calls accept on the same thread that moves every connection's data, so an accept
  // that blocked with no client waiting would stall them all.
  if (fd) (void)sessions::set_non_blocking(fd->get(), true);
  return fd;
}

// What differs between the three kinds of forward; start_forward does the rest alike for each. The
// alternative held in `target` later decides how the relay treats a new connection.
struct StartPlan {
  std::string kind;
  std::string descr;
  std::optional<std::uint16_t> listen_port;  // local and dynamic
  std::variant<LocalTarget, RemoteTarget, ProxyTargets> target;
};

const std::string kArrow = " \u2192 ";

// Runs in the order register, connect, bind, spawn. Success means the relay thread was started;
// what happens afterwards, such as a server refusing a remote listen, arrives as a forward-status
// event with the same id.
Result<Json> start_forward(const Call& c, StartPlan plan) {
  auto& state = c.app.state<sessions::AppState>();
  const sessions::SshProfile& profile = sessions::profile_arg(c.args);
  const std::uint32_t id = state.next_id();
  auto stop = std::make_shared<StopSignal>();
  // Registered before connecting, so the forward can be listed and stopped while the person is
  // still being asked. A stop in that time does not interrupt the connect: the relay starts, finds
  // the signal set and shuts down. From here on each failure return must remove the entry, or the
  // list would show a forward with no relay.
  state.forwards.register_forward(id, ForwardEntry{plan.kind, plan.descr, stop});
  auto session = sessions::ssh_connect(profile, sessions::PromptContext{c.app});
  if (!session) {
    state.forwards.remove_forward(id);
    return fail(session.error());
  }
  UniqueFd listener;
  // Bound only after the connect succeeded, so a failed login never takes the port. A remote
  // forward skips this and hands the relay an empty listener, which makes its accept step return
  // at once.
  if (plan.listen_port) {
    auto bound = bind_listener(*plan.listen_port);
    if (!bound) {
      state.forwards.remove_forward(id);
      return fail("bind 127.0.0.1:" + std::to_string(*plan.listen_port) + ": " + bound.error());
    }
    listener = std::move(*bound);
  }
  RelayStart start{c.app, id, stop, std::move(*session), std::move(listener), std::move(plan.target)};
  try {
    // The lambda is mutable because `start` owns the session and the listener and has to be moved
    // on into the relay.
    platform::spawn_detached("forward-" + std::to_string(id),
                             [start = std::move(start)]() mutable { run_forward_relay(std::move(start)); });
  } catch (const std::system_error& e) {
    state.forwards.remove_forward(id);
    return fail(std::string("forward relay: ") + e.what());
  }
  return Json(id);
}

const BodyRegistration start_local{"start_local_forward", [](const Call& c) -> Result<Json> {
  const auto local_port = c.args.u16("localPort");
  const auto& host = c.args.text("remoteHost");
  const auto port = c.args.u16("remotePort");
  return start_forward(c, StartPlan{"local",
                                    "L " + std::to_string(local_port) + kArrow + host + ":" + std::to_string(port),
                                    local_port, LocalTarget{host, port}});
}};

// The local host is resolved on this side, anew for each connection the server forwards. Both
// ports in RemoteTarget are 16-bit numbers, so swapping them would still compile.
const BodyRegistration start_remote{"start_remote_forward", [](const Call& c) -> Result<Json> {
  const auto remote_port = c.args.u16("remotePort");
  const auto& host = c.args.text("localHost");
  const auto local_port = c.args.u16("localPort");
  return start_forward(
      c, StartPlan{"remote", "R " + std::to_string(remote_port) + kArrow + host + ":" + std::to_string(local_port),
                   std::nullopt, RemoteTarget{host, remote_port, local_port}});
}};

// No destination is known yet: each client names its own in the proxy handshake.
const BodyRegistration start_dynamic{"start_dynamic_forward", [](const Call& c) -> Result<Json> {
  const auto local_port = c.args.u16("localPort");
  return start_forward(c, StartPlan{"dynamic", "D " + std::to_string(local_port) + kArrow + "SOCKS", local_port,
                                    ProxyTargets{}});
}};

// Never waits: the relay sees its signal and closes everything itself.
const BodyRegistration stop_forward{"stop_forward", [](const Call& c) -> Result<Json> {
  auto entry = c.app.state<sessions::AppState>().forwards.remove_forward(c.args.u32("id"));
  // An id that is unknown or already stopped finds no entry and still answers null, so stopping
  // twice is harmless.
  if (entry) entry->stop->set();
  return Json();
}};

const BodyRegistration list_forwards{"list_forwards", [](const Call& c) -> Result<Json> {
  Json out = Json::array();
  for (const auto& f : c.app.state<sessions::AppState>().forwards.list())
    out.push_back(Json{{"id", f.id}, {"kind", f.kind}, {"descr", f.descr}});
  return out;
}};

}  // namespace
}  // namespace pelko_lib::forwarding
