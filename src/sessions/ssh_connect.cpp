#include "sessions/ssh_connect.h"

#include "sessions/host_key_offer.h"
#include "sessions/ssh_auth.h"
#include "sessions/ssh_host_keys.h"
#include "sessions/ssh_jump.h"
#include "sessions/transport_choice.h"

#include <algorithm>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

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

// Ours first, in this order; for MACs the rest the library has follow in its
// own order. AES-GCM and AES-CTR run on OpenSSL's AES instructions;
// chacha20-poly1305 is the library's portable C code and half as fast. The
// library's other ciphers (CBC modes, 3DES, Blowfish, CAST, arcfour) are not
// offered, as OpenSSH's client does not offer them: their known attacks on
// SSH (CBC plaintext recovery, 64-bit blocks, a broken stream cipher).
// Encrypt-then-MAC first.
constexpr std::string_view kCipherOrder[] = {"aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "aes128-ctr",
                                             "aes192-ctr", "aes256-ctr", "chacha20-poly1305@openssh.com"};
constexpr std::string_view kMacOrder[] = {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com",
                                          "hmac-sha1-etm@openssh.com", "hmac-sha2-256", "hmac-sha2-512"};

constexpr std::string_view kNoCommonAlgorithm =
    " (the server offers no key exchange, host key, cipher or MAC algorithm that this program has)";

enum class Others { Offered, Left };

void prefer(LIBSSH2_SESSION* session, int method, std::span<const std::string_view> order, Others others) {
  const char** algs = nullptr;
  const int count = libssh2_session_supported_algs(session, method, &algs);
  if (count <= 0) return;
  std::vector<std::string_view> supported(algs, algs + count);
  std::string prefs;
  auto add = [&](std::string_view name) {
    if (!prefs.empty()) prefs += ",";
    prefs += name;
  };
  for (std::string_view name : order)
    if (std::ranges::find(supported, name) != supported.end()) add(name);
  for (std::string_view name : supported)
    if (others == Others::Offered && std::ranges::find(order, name) == std::ranges::end(order)) add(name);
  libssh2_free(session, algs);
  libssh2_session_method_pref(session, method, prefs.c_str());
}

struct ForcedTransport {
  std::mutex mutex;
  std::string cipher, mac;
};
ForcedTransport& forced_transport() {
  static ForcedTransport forced;
  return forced;
}

void prefer_fast_transport(SshSession& session) {
  auto l = session.lock();
  {
    auto& forced = forced_transport();
    std::lock_guard guard(forced.mutex);
    if (!forced.cipher.empty()) {
      for (int method : {LIBSSH2_METHOD_CRYPT_CS, LIBSSH2_METHOD_CRYPT_SC})
        libssh2_session_method_pref(session.raw(), method, forced.cipher.c_str());
      for (int method : {LIBSSH2_METHOD_MAC_CS, LIBSSH2_METHOD_MAC_SC})
        libssh2_session_method_pref(session.raw(), method, forced.mac.c_str());
      return;
    }
  }
  for (int method : {LIBSSH2_METHOD_CRYPT_CS, LIBSSH2_METHOD_CRYPT_SC})
    prefer(session.raw(), method, kCipherOrder, Others::Left);
  for (int method : {LIBSSH2_METHOD_MAC_CS, LIBSSH2_METHOD_MAC_SC})
    prefer(session.raw(), method, kMacOrder, Others::Offered);
}

}  // namespace

void force_transport_for_benchmarks(std::string cipher, std::string mac) {
  auto& forced = forced_transport();
  std::lock_guard guard(forced.mutex);
  forced.cipher = std::move(cipher);
  forced.mac = std::move(mac);
}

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
  prefer_fast_transport(*session);
  {
    auto l = session->lock();
    if (int rc = libssh2_session_handshake(session->raw(), session->socket()); rc != 0) {
      // The library names no algorithm when none of a kind is shared.
      const std::string why = rc == LIBSSH2_ERROR_KEX_FAILURE ? std::string(kNoCommonAlgorithm) : "";
      return fail("handshake: " + ssh_error(session->raw(), rc).text() + why);
    }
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
