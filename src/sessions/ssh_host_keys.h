#pragma once
// Host-key verification against the user's OpenSSH `~/.ssh/known_hosts`.
// Hosts are looked up as OpenSSH does: `host` for port 22, `[host]:port`
// otherwise, plain or hashed. A key not yet known is asked about when the
// connect may ask, taken on first use when it may not (OpenSSH's
// `accept-new`), and refused in strict mode; a known host with another key
// is "changed" whatever the key types.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "sessions/ssh_profile.h"
#include "sessions/ssh_questions.h"
#include "sessions/ssh_session.h"
#include "util/result.h"

namespace pelko_lib::sessions {

// `{home}/.ssh/known_hosts`, or none when the home folder is unknown.
std::optional<std::string> known_hosts_path();

// "SHA256:" and the unpadded Base64 of the key blob's SHA-256 digest.
std::string host_key_fingerprint(std::span<const unsigned char> key);

// "ssh-ed25519", "ecdsa-sha2-nistp256", ... for a libssh2 host-key type;
// none for a type known_hosts has no name for here.
std::optional<std::string> host_key_type_name(int libssh2_type);

// `host` for port 22, else "[host]:port".
std::string known_host_pattern(const std::string& host, std::uint16_t port);

// Appends "{pattern} {type} {base64 key}\n" (after a line feed when the file
// does not end in one), creating `~/.ssh` (0700) when missing. Without a path
// or a type name it writes nothing and succeeds. Fails with the system's text.
Result<void> append_known_host(const std::optional<std::string>& path, const SshProfile& profile,
                               std::span<const unsigned char> key, const std::optional<std::string>& type_name);

// Before the handshake: asks for the host-key types that known_hosts already
// holds for this host first, so a server with several keys shows the one
// the user's file vouches for.
void prefer_known_host_key_types(SshSession& session, const SshProfile& profile);

// After the handshake: success, or the one line that ends the connect.
Result<void> verify_host_key(SshSession& session, const SshProfile& profile,
                             const std::optional<PromptContext>& context);

}  // namespace pelko_lib::sessions
