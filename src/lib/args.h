#pragma once
// Argument kinds of the command bridge and their decoding. Failure texts are
// those of the JSON reader the page's callers know ("invalid type: ...,
// expected ..."), wrapped once by the dispatcher with the key and command.
#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace pelko_lib::lib {

enum class ArgKind {
  U16, U32, U64, OptU32, OptU64, Bool, OptBool, Text, OptText, TextList, OptTextList, OptTextMap,
  Json, Profile, OptProfile, Location, Record,
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

// Target of a command run.
struct Location {
  enum class Kind { Local, Ssh } kind = Kind::Local;
  std::string host_id;  // Ssh only
};

// Readers for the kinds whose shape belongs to another module (the SSH
// profile, command-specific records). They return the decoded value, or the
// reader's own text for the first problem found.
using ValueReader = std::function<Result<std::any>(const Json&)>;
void set_profile_reader(ValueReader reader);
void set_record_reader(std::string_view command, std::string_view key, ValueReader reader);
// The same for a reader that makes a `T`: `static const bool installed =
// install_record_reader<Snapshot>("sftp_editor_save", "expected", parse_snapshot);`.
template <class T>
bool install_record_reader(std::string_view command, std::string_view key, Result<T> (*parse)(const Json&)) {
  set_record_reader(command, key, [parse](const Json& v) -> Result<std::any> {
    auto value = parse(v);
    if (!value) return std::unexpected(value.error());
    return std::any(std::move(*value));
  });
  return true;
}

// The reader's wording for a JSON value that was not what was expected.
std::string describe_unexpected(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_value(const Json& value, std::string_view expected);

// The reader's text for a value nested deeper than the one limit.
inline constexpr const char* kRecursionLimitText = "recursion limit exceeded";

// Decodes one argument; the failure is the inner text (not yet wrapped).
// `value` is null when the key is absent; a decoded value is moved out of
// it (texts, lists, JSON values), so the caller's message is left hollow.
Result<std::any> decode_arg(std::string_view command, const ArgSpec& spec, Json* value);
Result<Location> decode_location(const Json& value);

// Decoded arguments of one call, by key. Optional arguments that were absent
// or null are not stored.
class Args {
 public:
  void put(std::string_view key, std::any value) { values_.emplace_back(std::string(key), std::move(value)); }
  bool has(std::string_view key) const { return find(key) != nullptr; }

  template <class T>
  const T& get(std::string_view key) const {
    const std::any* v = find(key);
    if (!v) throw std::logic_error("argument not decoded: " + std::string(key));
    return std::any_cast<const T&>(*v);
  }
  template <class T>
  std::optional<T> opt(std::string_view key) const {
    const std::any* v = find(key);
    if (!v) return std::nullopt;
    return std::any_cast<const T&>(*v);
  }

  std::uint16_t u16(std::string_view k) const { return get<std::uint16_t>(k); }
  std::uint32_t u32(std::string_view k) const { return get<std::uint32_t>(k); }
  std::uint64_t u64(std::string_view k) const { return get<std::uint64_t>(k); }
  bool boolean(std::string_view k) const { return get<bool>(k); }
  const std::string& text(std::string_view k) const { return get<std::string>(k); }
  const std::vector<std::string>& text_list(std::string_view k) const { return get<std::vector<std::string>>(k); }
  const pelko_lib::Json& json(std::string_view k) const { return get<pelko_lib::Json>(k); }
  const Location& location(std::string_view k) const { return get<Location>(k); }

 private:
  const std::any* find(std::string_view key) const {
    for (auto& [k, v] : values_)
      if (k == key) return &v;
    return nullptr;
  }
  std::vector<std::pair<std::string, std::any>> values_;
};

using TextMap = std::unordered_map<std::string, std::string>;

}  // namespace pelko_lib::lib
