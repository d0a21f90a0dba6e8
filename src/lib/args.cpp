/*
 * Turns one JSON argument into a std::any holding the C++ type its kind calls for, or into a
 * failure text. decode_arg first settles absent and null values, then picks a reader by kind. The
 * built-in readers check the shape before they move anything out, so a failure can still quote the
 * value. Profiles and records go through readers installed at run time in a mutex-guarded table,
 * and without one any JSON object is accepted as it stands.
 */
#include "lib/args.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>

#include "util/json_text.h"
#include "util/utf8.h"

namespace pelko_lib::lib {
namespace {

struct Readers {
  std::mutex mutex;
  ValueReader profile;
  std::map<std::pair<std::string, std::string>, ValueReader, std::less<>> records;
};
// Built on first use, so a reader installed from another file's static initializer finds the table
// already constructed, whatever the initialization order.
Readers& readers() {
  static Readers r;
  return r;
}

// Floats as the reader writes them: the shortest text that reads back the
// same, never in exponent form, always with a decimal point.
std::string float_text(double v) {
  // Shortest round-trip digits, then laid out without an exponent.
  char buf[64];
  // Without a precision argument to_chars gives the shortest digits that read back to the same
  // double, here as a mantissa and a signed exponent such as "1.2345e+03".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, ec == std::errc() ? end : buf);
  std::string sign;
  if (!sci.empty() && sci[0] == '-') sign = "-", sci.erase(0, 1);
  auto e = sci.find('e');
  std::string digits = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  std::string out;
  // With the mantissa's point removed, 1234.5 has digits "12345" and exponent 3, so point is 4 and
  // the result is "1234.5". For 0.00012 the digits are "12" and point is -3, which puts three
  // zeros after "0.". For 100 the digits are "1" and point is 3, so two zeros and ".0" are
  // appended.
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out = "0." + std::string(-point, '0') + digits;
  } else if (point >= int(digits.size())) {
    out = digits + std::string(point - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, point) + "." + digits.substr(point);
  }
  return sign + out;
}

// The text as the reader quotes it in a failure, cut to a prefix when long.
std::string debug_string(const std::string& full) {
  // The cut comes before the escaping, so an escape sequence is never split.
  const std::string s = echo_prefix(full);
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char hex[12];
          std::snprintf(hex, sizeof hex, "\\u{%x}", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

template <class T>
Result<std::any> read_unsigned(const Json& v, std::string_view expected) {
  // The JSON library can hold a non-negative number as signed when it was built from a signed
  // integer, so both storage forms are accepted.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    auto n = v.get<std::uint64_t>();
    // Compared in 64 bits before narrowing: 65536 for a u16 is reported as an invalid value
    // instead of wrapping to 0.
    if (n > std::numeric_limits<T>::max()) return fail(invalid_value(v, expected));
    return std::any(static_cast<T>(n));
  }
  if (v.is_number_integer()) return fail(invalid_value(v, expected));  // negative
  // Floats land here too, even whole ones: 1.0 is an invalid type, while -1 is an invalid value.
  return fail(invalid_type(v, expected));
}

// The readers take the argument's value over: a decoded text is the
// message's own string, moved, never a copy of a pasted document.
std::string take_string(Json& v) { return std::move(v.get_ref<std::string&>()); }

Result<std::any> read_text(Json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return std::any(take_string(v));
}

Result<std::any> read_text_list(Json& v) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  // All elements are checked before the first is moved, so a bad element fails the call with the
  // list still intact.
  for (const auto& e : v)
    if (!e.is_string()) return fail(invalid_type(e, "a string"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (auto& e : v) out.push_back(take_string(e));
  return std::any(std::move(out));
}

Result<std::any> read_text_map(Json& v) {
  if (!v.is_object()) return fail(invalid_type(v, "a map"));
  for (const auto& [k, e] : v.items())
    if (!e.is_string()) return fail(invalid_type(e, "a string"));
  TextMap out;
  for (auto& [k, e] : v.items()) out.emplace(k, take_string(e));
  return std::any(std::move(out));
}

Result<std::any> read_profile(Json& v) {
  ValueReader reader;
  {
    // The reader is copied under the lock and called after its release, so a slow reader doesn't
    // hold up others, and one that installs a reader can't deadlock.
    std::lock_guard lock(readers().mutex);
    reader = readers().profile;
  }
  if (reader) return reader(v);
  if (!v.is_object()) return fail(invalid_type(v, "struct SshProfile"));
  return std::any(std::move(v));
}

Result<std::any> read_record(std::string_view command, std::string_view key, Json& v) {
  ValueReader reader;
  {
    std::lock_guard lock(readers().mutex);
    // Records are keyed by command and argument together, so the same key can have a different
    // reader in each command.
    auto it = readers().records.find(std::pair<std::string, std::string>(command, key));
    if (it != readers().records.end()) reader = it->second;
  }
  if (reader) return reader(v);
  if (!v.is_object()) return fail(invalid_type(v, "a map"));
  return std::any(std::move(v));
}

constexpr std::string_view kVariantIdentifier = "variant identifier";
constexpr std::string_view kLocationEnum = "internally tagged enum Location";
constexpr std::string_view kSshVariant = "struct variant Location::Ssh with 1 element";

Result<Location::Kind> read_location_kind(const Json& v) {
  if (!v.is_string()) return fail(invalid_type(v, kVariantIdentifier));
  const auto& s = v.get_ref<const std::string&>();
  if (s == "local") return Location::Kind::Local;
  if (s == "ssh") return Location::Kind::Ssh;
  return fail("unknown variant `" + echo_prefix(s) + "`, expected `local` or `ssh`");
}

std::string elements_in_sequence(std::size_t n) {
  return n == 1 ? "1 element in sequence" : std::to_string(n) + " elements in sequence";
}

}  // namespace

void set_profile_reader(ValueReader reader) {
  std::lock_guard lock(readers().mutex);
  readers().profile = std::move(reader);
}

void set_record_reader(std::string_view command, std::string_view key, ValueReader reader) {
  std::lock_guard lock(readers().mutex);
  // Installing again for the same pair replaces the earlier reader.
  readers().records[{std::string(command), std::string(key)}] = std::move(reader);
}

std::string describe_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case Json::value_t::string: return "string " + debug_string(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unit value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + describe_unexpected(v) + ", expected " + std::string(expected);
}
std::string invalid_value(const Json& v, std::string_view expected) {
  return "invalid value: " + describe_unexpected(v) + ", expected " + std::string(expected);
}

// Accepts two shapes: an object such as {"kind":"ssh","hostId":"a"} or the sequence ["ssh","a"].
// Extra object members are ignored, including a hostId beside "local", but extra sequence elements
// are refused.
Result<Location> decode_location(const Json& v) {
  Location loc;
  if (v.is_object()) {
    // Members arrive unique (the payload is parsed into a value first), so
    // only absence and shape can be wrong here.
    auto kind = v.find("kind");
    if (kind == v.end()) return fail("missing field `kind`");
    auto k = read_location_kind(*kind);
    if (!k) return fail(k.error());
    loc.kind = *k;
    if (loc.kind == Location::Kind::Ssh) {
      auto host = v.find("hostId");
      if (host == v.end()) return fail("missing field `hostId`");
      if (!host->is_string()) return fail(invalid_type(*host, "a string"));
      loc.host_id = host->get<std::string>();
    }
    return loc;
  }
  if (v.is_array()) {
    if (v.empty()) return fail("missing field `kind`");
    auto k = read_location_kind(v[0]);
    if (!k) return fail(k.error());
    loc.kind = *k;
    std::size_t used = 0;
    if (loc.kind == Location::Kind::Ssh) {
      // The length in this text leaves out the kind element, so ["ssh"] counts as 0.
      if (v.size() < 2) return fail("invalid length 0, expected " + std::string(kSshVariant));
      if (!v[1].is_string()) return fail(invalid_type(v[1], "a string"));
      loc.host_id = v[1].get<std::string>();
      used = 1;
    }
    // Counts what follows the kind: ["local","x"] gives 1 where 0 are allowed, and ["ssh","a","b"]
    // gives 2 where 1 is.
    std::size_t rest = v.size() - 1;
    if (rest > used) return fail("invalid length " + std::to_string(rest) + ", expected " + elements_in_sequence(used));
    return loc;
  }
  return fail(invalid_type(v, kLocationEnum));
}

Result<std::any> decode_arg(std::string_view command, const ArgSpec& spec, Json* value) {
  const bool absent = value == nullptr;
  const bool null = !absent && value->is_null();
  switch (spec.kind) {
    case ArgKind::OptU32: case ArgKind::OptU64: case ArgKind::OptBool: case ArgKind::OptText:
    case ArgKind::OptTextList: case ArgKind::OptTextMap: case ArgKind::OptProfile:
      // An empty any stands for "not given"; the dispatcher skips it, so Args::opt later yields
      // nullopt.
      if (absent || null) return std::any();
      break;
    case ArgKind::Json:
      // Only absence fails for this kind: an explicit null is a value of its own and is passed on
      // as JSON null.
      if (absent) return fail("command " + std::string(command) + " missing required key " + std::string(spec.key));
      // Values read from the page's text are bounded already; one built any
      // other way is held to the same limit before it goes further.
      if (deeper_than(*value, kMaxJsonDepth)) return fail(kRecursionLimitText);
      return std::any(std::move(*value));
    default:
      // Null isn't caught here for required kinds; it goes on to the reader, which reports
      // "invalid type: null" with what it expected.
      if (absent) return fail("command " + std::string(command) + " missing required key " + std::string(spec.key));
  }
  // Every absent case has returned by now, so the pointer is safe to dereference.
  Json& v = *value;
  switch (spec.kind) {
    case ArgKind::U16: return read_unsigned<std::uint16_t>(v, "u16");
    case ArgKind::U32: case ArgKind::OptU32: return read_unsigned<std::uint32_t>(v, "u32");
    case ArgKind::U64: case ArgKind::OptU64: return read_unsigned<std::uint64_t>(v, "u64");
    case ArgKind::Bool: case ArgKind::OptBool:
      if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
      return std::any(v.get<bool>());
    case ArgKind::Text: case ArgKind::OptText: return read_text(v);
    case ArgKind::TextList: case ArgKind::OptTextList: return read_text_list(v);
    case ArgKind::OptTextMap: return read_text_map(v);
    case ArgKind::Profile: case ArgKind::OptProfile: return read_profile(v);
    case ArgKind::Location: {
      auto loc = decode_location(v);
      if (!loc) return fail(loc.error());
      return std::any(*loc);
    }
    case ArgKind::Record: return read_record(command, spec.key, v);
    case ArgKind::Json: break;
  }
  return std::any(std::move(v));
}

}  // namespace pelko_lib::lib
