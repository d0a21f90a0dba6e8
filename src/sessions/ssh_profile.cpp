#include "sessions/ssh_profile.h"

#include <array>
#include <functional>

namespace pelko_lib::sessions {

JumpHost::JumpHost(SshProfile profile) : hop_(std::make_unique<SshProfile>(std::move(profile))) {}
JumpHost::JumpHost(const JumpHost& other) : hop_(other.hop_ ? std::make_unique<SshProfile>(*other.hop_) : nullptr) {}
JumpHost& JumpHost::operator=(const JumpHost& other) {
  if (this != &other) hop_ = other.hop_ ? std::make_unique<SshProfile>(*other.hop_) : nullptr;
  return *this;
}
JumpHost::~JumpHost() = default;

namespace {

using lib::invalid_type;
using lib::invalid_value;

constexpr std::string_view kStruct = "struct SshProfile";

Result<void> read_text(const Json& v, std::string& out) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  out = v.get<std::string>();
  return {};
}

Result<void> read_opt_text(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  out = v.get<std::string>();
  return {};
}

Result<void> read_opt_bool(const Json& v, std::optional<bool>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  out = v.get<bool>();
  return {};
}

Result<void> read_port(const Json& v, std::uint16_t& out) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > 65535) return fail(invalid_value(v, "u16"));
    out = std::uint16_t(n);
    return {};
  }
  if (v.is_number_integer()) return fail(invalid_value(v, "u16"));  // negative
  return fail(invalid_type(v, "u16"));
}

Result<void> read_jump(const Json& v, JumpHost& out) {
  if (v.is_null()) {
    out = JumpHost();
    return {};
  }
  auto nested = parse_ssh_profile(v);
  if (!nested) return fail(nested.error());
  out = JumpHost(std::move(*nested));
  return {};
}

// The twelve fields in their record order (the array form's positions).
struct Field {
  std::string_view key;
  std::function<Result<void>(const Json&, SshProfile&)> read;
};

const std::array<Field, 12>& fields() {
  static const std::array<Field, 12> table{{
      {"host", [](const Json& v, SshProfile& p) { return read_text(v, p.host); }},
      {"port", [](const Json& v, SshProfile& p) { return read_port(v, p.port); }},
      {"username", [](const Json& v, SshProfile& p) { return read_text(v, p.username); }},
      {"auth", [](const Json& v, SshProfile& p) { return read_text(v, p.auth); }},
      {"key_path", [](const Json& v, SshProfile& p) { return read_opt_text(v, p.key_path); }},
      {"certificate_path", [](const Json& v, SshProfile& p) { return read_opt_text(v, p.certificate_path); }},
      {"passphrase", [](const Json& v, SshProfile& p) { return read_opt_text(v, p.passphrase); }},
      {"password", [](const Json& v, SshProfile& p) { return read_opt_text(v, p.password); }},
      {"strict", [](const Json& v, SshProfile& p) { return read_opt_bool(v, p.strict); }},
      {"jump", [](const Json& v, SshProfile& p) { return read_jump(v, p.jump); }},
      {"forward_agent", [](const Json& v, SshProfile& p) { return read_opt_bool(v, p.forward_agent); }},
      {"persistent", [](const Json& v, SshProfile& p) { return read_opt_bool(v, p.persistent); }},
  }};
  return table;
}

constexpr std::size_t kHostPosition = 0;
constexpr std::size_t kUsernamePosition = 2;

Result<SshProfile> parse_object(const Json& object) {
  SshProfile p;
  bool has_host = false, has_username = false;
  // nlohmann keeps members sorted by key in byte order, which is the order
  // the reader visits them in (and so which problem is reported first).
  for (auto& [key, value] : object.items()) {
    for (const Field& f : fields()) {
      if (f.key != key) continue;
      if (auto r = f.read(value, p); !r) return fail(r.error());
      has_host |= key == "host";
      has_username |= key == "username";
    }
  }
  if (!has_host) return fail("missing field `host`");
  if (!has_username) return fail("missing field `username`");
  return p;
}

Result<SshProfile> parse_array(const Json& array) {
  if (array.size() > fields().size())
    return fail("invalid length " + std::to_string(array.size()) + ", expected fewer elements in array");
  SshProfile p;
  for (std::size_t i = 0; i < fields().size(); ++i) {
    if (i >= array.size()) {
      if (i <= kUsernamePosition) {
        const std::size_t missing = i <= kHostPosition ? kHostPosition : kUsernamePosition;
        return fail("invalid length " + std::to_string(missing) + ", expected struct SshProfile with 12 elements");
      }
      break;
    }
    if (auto r = fields()[i].read(array[i], p); !r) return fail(r.error());
  }
  return p;
}

// The bridge decodes every `profile` argument with this reader.
const bool kReaderInstalled = [] {
  lib::set_profile_reader([](const Json& v) -> Result<std::any> {
    auto p = parse_ssh_profile(v);
    if (!p) return fail(p.error());
    return std::any(std::move(*p));
  });
  return true;
}();

}  // namespace

Result<SshProfile> parse_ssh_profile(const Json& value) {
  if (value.is_object()) return parse_object(value);
  if (value.is_array()) return parse_array(value);
  return fail(invalid_type(value, kStruct));
}

const SshProfile& profile_arg(const lib::Args& args, std::string_view key) { return args.get<SshProfile>(key); }

std::optional<SshProfile> opt_profile_arg(const lib::Args& args, std::string_view key) {
  return args.opt<SshProfile>(key);
}

}  // namespace pelko_lib::sessions
