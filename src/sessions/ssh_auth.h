#pragma once
// Logging in on an SSH session whose host key is trusted: the profile's
// method first ("key", "password", "interactive", anything else "agent"),
// then the agent and keyboard-interactive prompts as fallbacks; prompts only
// when the connect may ask. Failures read "auth failed for {user}@{host}:
// {message}", or begin with "KEY_PASSPHRASE_REQUIRED" when a key file could
// not be used for want of its passphrase.
#include <optional>
#include <string>
#include <string_view>

#include "sessions/ssh_profile.h"
#include "sessions/ssh_questions.h"
#include "sessions/ssh_session.h"
#include "util/result.h"

namespace pelko_lib::sessions {

// The largest key or certificate file read, as OpenSSH's own limit.
inline constexpr std::size_t kMaxKeyFileBytes = 1024 * 1024;

Result<void> ssh_authenticate(SshSession& session, const SshProfile& profile,
                              const std::optional<PromptContext>& context);

// "~/x" becomes "{home}/x"; every other text is returned as it is.
std::string expand_home_path(const std::string& path);

// Whether the text of a private-key file says it is encrypted (PEM
// "Proc-Type: 4,ENCRYPTED", PKCS #8 "ENCRYPTED PRIVATE KEY", or an OpenSSH
// key whose cipher is not "none").
bool key_text_is_encrypted(std::string_view text);

// The key type an OpenSSH or PEM private-key text holds ("ssh-rsa",
// "ssh-ed25519", ...), when it can be told without the passphrase.
std::optional<std::string> private_key_type(std::string_view text);

}  // namespace pelko_lib::sessions
