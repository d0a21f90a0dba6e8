// The remote-desktop commands: open connects and starts the relay, send
// queues the page's input in order, close stops the relay.
#include <string>

#include "lib/bridge.h"
#include "platform/thread.h"
#include "remote_desktop/desktop_relay.h"
#include "remote_desktop/remote_desktop_state.h"
#include "sessions/ssh_connect.h"
#include "sessions/ssh_profile.h"
#include "util/encoding.h"

namespace pelko_lib::remote_desktop {
namespace {

using namespace std::chrono_literals;

// How long a send waits for room in a full input queue before it fails.
constexpr auto kFullQueueWait = 5s;

Result<Json> remote_desktop_open(const lib::Call& c) {
  const auto& profile = sessions::profile_arg(c.args);
  const std::string& host = c.args.text("remoteHost");
  const std::uint16_t port = c.args.u16("remotePort");
  auto opening = [&](const std::string& why) {
    return "open VNC channel to " + host + ":" + std::to_string(port) + ": " + why;
  };
  // The request carries a C string: a NUL would name another host.
  if (host.find('\0') != std::string::npos) return fail(opening("host name contains a NUL character"));
  auto session = sessions::ssh_connect(profile, sessions::PromptContext{c.app});
  if (!session) return fail(session.error());
  LIBSSH2_CHANNEL* raw;
  std::string why;
  {
    auto l = (*session)->lock();
    raw = libssh2_channel_direct_tcpip_ex((*session)->raw(), host.c_str(), port, "127.0.0.1", 22);
    if (!raw) why = sessions::last_ssh_error((*session)->raw()).text();
  }
  if (!raw) return fail(opening(why));
  auto channel = std::make_unique<sessions::SshChannel>(*session, raw);
  (*session)->set_blocking(false);

  auto& state = c.app.state<RemoteDesktopState>();
  const std::uint32_t id = state.take_id();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto flow = std::make_shared<FlowGate>();
  auto wake = std::make_shared<RelayWake>();
  auto [tx, rx] = make_channel<InputChunk>(kInputQueueChunks);
  state.insert(id, DesktopEntry{std::move(tx), stop, flow, wake});
  RelayStart start{c.app, id, std::move(channel), std::move(rx), stop, flow, wake};
  try {
    platform::spawn_detached("rd-relay", [start = std::move(start)]() mutable { run_desktop_relay(std::move(start)); });
  } catch (const std::system_error& e) {
    state.close(id);
    return fail(opening(e.what()));
  }
  return Json(id);
}

Result<Json> remote_desktop_send(const lib::Call& c) {
  auto bytes = base64_decode_checked(c.args.text("data"));
  if (!bytes) return fail(bytes.error());
  auto input = c.app.state<RemoteDesktopState>().input_of(c.args.u32("id"));
  if (!input) return fail("no such remote desktop session");
  // This body runs on the relay input's own ordered lane, so sends reach the
  // relay in the order the page made them, and a wait here holds neither the
  // main thread nor the documents.
  switch (input->input.send_until(std::move(*bytes), std::chrono::steady_clock::now() + kFullQueueWait)) {
    case TrySend::Sent:
      input->wake->notify();
      return Json();
    case TrySend::Closed: break;
    case TrySend::Full: return fail("remote desktop input is not being taken: the server has stopped reading");
  }
  return fail("remote desktop session has ended");
}

Result<Json> remote_desktop_close(const lib::Call& c) {
  c.app.state<RemoteDesktopState>().close(c.args.u32("id"));
  return Json();
}

const lib::BodyRegistration reg_open{"remote_desktop_open", remote_desktop_open};
const lib::BodyRegistration reg_send{"remote_desktop_send", remote_desktop_send};
const lib::BodyRegistration reg_close{"remote_desktop_close", remote_desktop_close};

}  // namespace
}  // namespace pelko_lib::remote_desktop
