#pragma once
// Host-key verification against the user's and the system's OpenSSH
// known_hosts files, judged as the OpenSSH client judges them: a revoked key
// is always refused; a key not yet known is asked about when the connect may
// ask, taken on first use when it may not (OpenSSH's `accept-new`), and
// refused in strict mode; a known host with another key is "changed"
// whatever the key types, except when the key the file holds is one the
// OpenSSH client would have been shown but this library cannot check.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sessions/known_hosts.h"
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

// Appends "{name} {type} {base64 key}\n" (the name as `known_host_name`
// gives it, after a line feed when the file does not end in one), creating
// `~/.ssh` (0700) when missing. Without a path or a type name it writes
// nothing and succeeds. Fails with the system's text.
Result<void> append_known_host(const std::optional<std::string>& path, const SshProfile& profile,
                               std::span<const unsigned char> key, const std::optional<std::string>& type_name);

// How known_hosts judges the key a server presented.
enum class HostKeyStatus {
  Match,     // listed for the host
  Changed,   // the host is listed with other keys only
  New,       // the host is not listed
  Revoked,   // the key is marked @revoked for the host
  Unusable,  // the host is listed only by a key the OpenSSH client would
             // have been shown and checked, and this library cannot check
};
struct HostKeyJudgement {
  HostKeyStatus status = HostKeyStatus::New;
  // Revoked: the file that revokes the key, as shown to people.
  std::string file;
  // Unusable: which key the files hold and why it cannot be used.
  std::string note;
};
// Pure. `key_type` is the server key's name ("ssh-ed25519", ...), none for a
// type without one; `offered` the server's host-key algorithms (none when
// not known: then the server is taken to offer every one).
HostKeyJudgement judge_host_key(const KnownHostFindings& findings, const std::string& host,
                                const std::optional<std::string>& key_type, std::span<const unsigned char> key,
                                const std::optional<std::vector<std::string>>& offered);

// Before the handshake: asks only for host-key types this library can check,
// in the OpenSSH client's order, those known_hosts already holds for this
// host first, so the server shows the key the OpenSSH client would be shown.
void prefer_known_host_key_types(SshSession& session, const SshProfile& profile);

// After the handshake, given the server's offer (`HostKeyOfferWatch`):
// success, or the one line that ends the connect.
Result<void> verify_host_key(SshSession& session, const SshProfile& profile,
                             const std::optional<PromptContext>& context,
                             const std::optional<std::vector<std::string>>& offered);

}  // namespace pelko_lib::sessions
