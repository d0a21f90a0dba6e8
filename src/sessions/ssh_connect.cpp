#include "sessions/ssh_connect.h"

#include "sessions/host_key_offer.h"
#include "sessions/ssh_auth.h"
#include "sessions/ssh_host_keys.h"
#include "sessions/ssh_jump.h"

namespace pelko_lib::sessions {
namespace {

Result<Socket> open_direct_stream(const std::string& host, std::uint16_t port) {
  auto addresses = platform::resolve(host, port);
  if (!addresses) return fail("resolve " + host + ": " + addresses.error());
  if (addresses->empty()) return fail("no address found for " + host);
  std::string last;
  int tried = 0;
  for (const platform::SocketAddress& address : *addresses) {
    if (tried++ == kMaxAddressesTried) break;
    auto fd = platform::connect_with_timeout(address, kTcpConnectLimit);
    if (fd) return Socket(*fd);
    last = "connect " + address.text() + ": " + fd.error();
  }
  return fail(last);
}

}  // namespace

Result<SshSessionPtr> ssh_connect(const SshProfile& profile, const std::optional<PromptContext>& context) {
  auto stream = profile.jump ? open_jump_stream(*profile.jump, profile.host, profile.port, context)
                             : open_direct_stream(profile.host, profile.port);
  if (!stream) return fail(stream.error());
  set_no_delay(stream->get());  // a failure (a bridge's socket pair) changes nothing

  auto created = SshSession::create(std::move(*stream));
  if (!created) return fail(created.error());
  SshSessionPtr session = std::move(*created);

  HostKeyOfferWatch offer(*session);
  prefer_known_host_key_types(*session, profile);
  {
    auto l = session->lock();
    if (int rc = libssh2_session_handshake(session->raw(), session->socket()); rc != 0)
      return fail("handshake: " + ssh_error(session->raw(), rc).text());
  }
  const auto offered = offer.finish();
  if (context) session->set_timeout(kSshInteractiveCallLimit);
  if (auto r = verify_host_key(*session, profile, context, offered); !r) return fail(r.error());
  if (auto r = ssh_authenticate(*session, profile, context); !r) return fail(r.error());
  // Keepalives only once logged in, and wanting no answer. The library sends
  // one from any blocking wait once due and never reads the server's answer
  // (a refusal): each would stay queued for the session's life, and the
  // oldest would be taken for the answer to the next global request (a
  // remote forward's listen). A reader that judges the link by the answers
  // asks for them itself.
  {
    auto l = session->lock();
    libssh2_keepalive_config(session->raw(), 0, kKeepaliveIntervalSeconds);
  }
  session->set_timeout(kSshCallLimit);
  return session;
}

}  // namespace pelko_lib::sessions
