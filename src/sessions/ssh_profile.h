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

// The jump host of a profile: absent or one nested profile, owned alone and
// copied deeply, so a chain of any length copies whole.
class JumpHost {
 public:
  JumpHost() = default;
  explicit JumpHost(SshProfile profile);
  JumpHost(const JumpHost& other);
  JumpHost& operator=(const JumpHost& other);
  JumpHost(JumpHost&&) noexcept = default;
  JumpHost& operator=(JumpHost&&) noexcept = default;
  ~JumpHost();

  explicit operator bool() const { return hop_ != nullptr; }
  const SshProfile& operator*() const { return *hop_; }
  const SshProfile* operator->() const { return hop_.get(); }

 private:
  std::unique_ptr<SshProfile> hop_;
};

// A plain value; booleans that were not sent are empty and read as false.
struct SshProfile {
  std::string host;
  std::uint16_t port = 22;
  std::string username;
  std::string auth = "agent";  // "agent", "key", "password", "interactive"; others act as "agent"
  std::optional<std::string> key_path;
  std::optional<std::string> certificate_path;
  std::optional<std::string> passphrase;
  std::optional<std::string> password;
  std::optional<bool> strict;
  JumpHost jump;
  std::optional<bool> forward_agent;
  std::optional<bool> persistent;
};

// Reads a profile from a JSON object (by key; unknown keys are ignored) or
// array (by position). Fails with the JSON reader's wording: "missing field
// `host`", "invalid type: null, expected a string", ...
Result<SshProfile> parse_ssh_profile(const Json& value);

// The decoded `profile` argument of a command (present for `Profile`
// arguments; for `OptProfile` use `opt_profile_arg`).
const SshProfile& profile_arg(const lib::Args& args, std::string_view key = "profile");
std::optional<SshProfile> opt_profile_arg(const lib::Args& args, std::string_view key = "profile");

}  // namespace pelko_lib::sessions
