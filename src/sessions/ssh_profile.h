#pragma once
// `SshProfile`: one SSH destination as the page sends it in a command's
// `profile` argument, and its reader. The command bridge decodes `profile`
// arguments with this reader, so a body gets the record ready-made:
// `const auto& p = sessions::profile_arg(c.args);`.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lib/args.h"
#include "util/json.h"
#include "util/result.h"

namespace pelko_lib::sessions {

struct SshProfile;

// The most jump hosts one profile may pass through. A longer chain is
// refused when it is read ("jump chain too long: at most 32 jump hosts"),
// which also bounds the nesting of the connect that walks it.
inline constexpr std::size_t kMaxJumpHosts = 32;
inline constexpr const char* kJumpChainTooLongText = "jump chain too long: at most 32 jump hosts";

// The jump host of a profile: absent or one nested profile, owned alone and
// copied deeply. Copy and destruction walk the chain in a loop, so a chain
// of any length built in code is as safe as the short ones the reader lets in.
class JumpHost {
 public:
  JumpHost() = default;
  explicit JumpHost(SshProfile profile);
  JumpHost(const JumpHost& other);
  JumpHost& operator=(const JumpHost& other);
  JumpHost(JumpHost&&) noexcept = default;
  JumpHost& operator=(JumpHost&& other) noexcept;
  ~JumpHost();

  explicit operator bool() const { return hop_ != nullptr; }
  const SshProfile& operator*() const { return *hop_; }
  const SshProfile* operator->() const { return hop_.get(); }

 private:
  void release() noexcept;
  std::unique_ptr<SshProfile> hop_;
};

// Every field of a profile but its jump host.
struct SshProfileFields {
  std::string host;
  std::uint16_t port = 22;
  std::string username;
  std::string auth = "agent";  // "agent", "key", "password", "interactive"; others act as "agent"
  std::optional<std::string> key_path;
  std::optional<std::string> certificate_path;
  std::optional<std::string> passphrase;
  std::optional<std::string> password;
  std::optional<bool> strict;
  std::optional<bool> forward_agent;
  std::optional<bool> persistent;
};

// A plain value; booleans that were not sent are empty and read as false.
struct SshProfile : SshProfileFields {
  JumpHost jump;
};

// Reads a profile from a JSON object (by key; unknown keys are ignored) or
// array (by position). Fails with the JSON reader's wording: "missing field
// `host`", "invalid type: null, expected a string", ..., or with
// kJumpChainTooLongText. The jump chain is read in a loop, not recursively.
Result<SshProfile> parse_ssh_profile(const Json& value);

// The decoded `profile` argument of a command (present for `Profile`
// arguments; for `OptProfile` use `opt_profile_arg`).
const SshProfile& profile_arg(const lib::Args& args, std::string_view key = "profile");
std::optional<SshProfile> opt_profile_arg(const lib::Args& args, std::string_view key = "profile");

}  // namespace pelko_lib::sessions
