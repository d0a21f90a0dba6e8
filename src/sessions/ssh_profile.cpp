#include "sessions/ssh_profile.h"

#include <array>
#include <functional>
#include <vector>

namespace pelko_lib::sessions {

JumpHost::JumpHost(SshProfile profile) : hop_(std::make_unique<SshProfile>(std::move(profile))) {}

JumpHost::JumpHost(const JumpHost& other) {
  std::unique_ptr<SshProfile>* tail = &hop_;
  for (const SshProfile* from = other.hop_.get(); from; from = from->jump.hop_.get()) {
    *tail = std::make_unique<SshProfile>();
    static_cast<SshProfileFields&>(**tail) = static_cast<const SshProfileFields&>(*from);
    tail = &(*tail)->jump.hop_;
  }
}

JumpHost& JumpHost::operator=(const JumpHost& other) {
  if (this != &other) *this = JumpHost(other);
  return *this;
}

JumpHost& JumpHost::operator=(JumpHost&& other) noexcept {
  std::unique_ptr<SshProfile> taken = std::move(other.hop_);
  release();
  hop_ = std::move(taken);
  return *this;
}

JumpHost::~JumpHost() { release(); }

// Frees the chain one hop at a time: each hop is detached from the rest
// before it is destroyed, so no destructor ever reaches the next one.
void JumpHost::release() noexcept {
  std::unique_ptr<SshProfile> next = std::move(hop_);
  while (next) {
    std::unique_ptr<SshProfile> after = std::move(next->jump.hop_);
    next.reset();
    next = std::move(after);
  }
}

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
      {"jump", nullptr},  // read by the chain walk of parse_ssh_profile
      {"forward_agent", [](const Json& v, SshProfile& p) { return read_opt_bool(v, p.forward_agent); }},
      {"persistent", [](const Json& v, SshProfile& p) { return read_opt_bool(v, p.persistent); }},
  }};
  return table;
}

constexpr std::string_view kJumpKey = "jump";
constexpr std::size_t kHostPosition = 0;
constexpr std::size_t kUsernamePosition = 2;
constexpr std::size_t kJumpPosition = 9;

// One profile of a chain while it is read. Its members are read in two
// halves around `jump`, the first on the way down the chain and the second
// on the way back up, so the first problem reported is the one a recursive
// reader would meet first.
struct Level {
  const Json* node;
  SshProfile profile;
  bool has_host = false;
  bool has_username = false;
};

const Field* field_named(std::string_view key) {
  for (const Field& f : fields())
    if (f.key == key) return &f;
  return nullptr;
}

// nlohmann keeps members sorted by key in byte order, which is the order
// the reader visits them in (and so which problem is reported first).
Result<void> read_members(Level& level, bool before_jump) {
  for (auto& [key, value] : level.node->items()) {
    if (key == kJumpKey || (key < kJumpKey) != before_jump) continue;
    const Field* f = field_named(key);
    if (!f) continue;
    if (auto r = f->read(value, level.profile); !r) return fail(r.error());
    level.has_host |= key == "host";
    level.has_username |= key == "username";
  }
  return {};
}

Result<void> read_positions(Level& level, std::size_t from, std::size_t to) {
  const Json& array = *level.node;
  for (std::size_t i = from; i < to && i < array.size(); ++i)
    if (auto r = fields()[i].read(array[i], level.profile); !r) return fail(r.error());
  return {};
}

// The members before `jump`; returns the jump host's value, or null when there is none.
Result<const Json*> read_down(Level& level) {
  const Json& node = *level.node;
  if (node.is_object()) {
    if (auto r = read_members(level, true); !r) return fail(r.error());
    auto jump = node.find(kJumpKey);
    return jump == node.end() || jump->is_null() ? nullptr : &*jump;
  }
  if (!node.is_array()) return fail(invalid_type(node, kStruct));
  if (node.size() > fields().size())
    return fail("invalid length " + std::to_string(node.size()) + ", expected fewer elements in array");
  if (node.size() <= kUsernamePosition) {
    // The values that are there are read before the missing one is named.
    if (auto r = read_positions(level, 0, node.size()); !r) return fail(r.error());
    const std::size_t missing = node.size() <= kHostPosition ? kHostPosition : kUsernamePosition;
    return fail("invalid length " + std::to_string(missing) + ", expected struct SshProfile with 12 elements");
  }
  if (auto r = read_positions(level, 0, kJumpPosition); !r) return fail(r.error());
  return node.size() <= kJumpPosition || node[kJumpPosition].is_null() ? nullptr : &node[kJumpPosition];
}

// The members after `jump`, then the required ones that never came.
Result<void> read_up(Level& level) {
  if (level.node->is_array()) return read_positions(level, kJumpPosition + 1, fields().size());
  if (auto r = read_members(level, false); !r) return fail(r.error());
  if (!level.has_host) return fail("missing field `host`");
  if (!level.has_username) return fail("missing field `username`");
  return {};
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
  std::vector<Level> chain;
  for (const Json* node = &value; node;) {
    Level& level = chain.emplace_back(Level{node, {}});
    auto jump = read_down(level);
    if (!jump) return fail(jump.error());
    node = *jump;
    if (node && chain.size() > kMaxJumpHosts) return fail(kJumpChainTooLongText);
  }
  for (auto level = chain.rbegin(); level != chain.rend(); ++level)
    if (auto r = read_up(*level); !r) return fail(r.error());
  for (std::size_t i = chain.size() - 1; i > 0; --i) chain[i - 1].profile.jump = JumpHost(std::move(chain[i].profile));
  return std::move(chain.front().profile);
}

const SshProfile& profile_arg(const lib::Args& args, std::string_view key) { return args.get<SshProfile>(key); }

std::optional<SshProfile> opt_profile_arg(const lib::Args& args, std::string_view key) {
  return args.opt<SshProfile>(key);
}

}  // namespace pelko_lib::sessions
