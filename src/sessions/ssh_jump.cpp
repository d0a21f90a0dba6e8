#include "sessions/ssh_jump.h"

#include <memory>
#include <system_error>
#include <thread>

#include "forwarding/socket_pump.h"
#include "sessions/ssh_connect.h"

namespace pelko_lib::sessions {
namespace {

// The body of a bridge thread: it owns the jump session and its end of the
// socket pair. It reports nothing: when the channel cannot be opened, the
// closed stream makes the target's handshake fail.
void jump_bridge_relay(std::string host, std::uint16_t port, SshSessionPtr jump, Socket end) {
  jump->set_blocking(true);
  LIBSSH2_CHANNEL* raw;
  {
    auto l = jump->lock();
    raw = libssh2_channel_direct_tcpip_ex(jump->raw(), host.c_str(), port, "127.0.0.1", 22);
  }
  if (!raw) return;
  auto channel = std::make_unique<SshChannel>(jump, raw);
  jump->set_blocking(false);
  forwarding::ChannelPump pump(std::move(end), std::move(channel), nullptr);
  forwarding::pump_until_end(pump, *jump);
}

}  // namespace

Result<Socket> open_jump_stream(const SshProfile& jump, const std::string& target_host, std::uint16_t target_port,
                                const std::optional<PromptContext>& context) {
  auto session = ssh_connect(jump, context);
  if (!session) return fail(session.error());
  if (target_host.find('\0') != std::string::npos) return fail("host name contains a NUL character");
  auto pair = socket_pair();
  if (!pair) return fail(pair.error());
  auto [local, remote] = std::move(*pair);
  try {
    std::thread(jump_bridge_relay, target_host, target_port, std::move(*session), std::move(remote)).detach();
  } catch (const std::system_error& e) {
    return fail(std::string("jump bridge: ") + e.what());
  }
  return std::move(local);
}

}  // namespace pelko_lib::sessions
