/*
 * Loads and saves whole JSON documents in the configuration folder and keeps the command history
 * on top of the same two functions. Reading goes from bytes through a UTF-8 check to the parser;
 * writing makes the full text first and then replaces the file. A table of plain documents and one
 * static object turn these functions into the load and save commands.
 */
#include "config/documents.h"

#include <cstdint>
#include <vector>

#include "config/config_dir.h"
#include "lib/bridge.h"
#include "platform/file_io.h"
#include "util/json_text.h"
#include "util/utf8.h"

namespace pelko_lib::config {
namespace {

constexpr unsigned kDocumentMode = 0600;

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// `len` must be the length of a well-formed sequence at `at`, as no byte is checked here. The
// bytes C2 A0 give (0x02 << 6) | 0x20 = 0xA0, the no-break space.
std::uint32_t decode_at(std::string_view s, std::size_t at, std::size_t len) {
  auto b = [&](std::size_t k) { return std::uint32_t(static_cast<unsigned char>(s[at + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

// Code points of `text` as (offset, length) pairs; a malformed byte counts
// as one non-space character.
std::vector<std::pair<std::size_t, std::size_t>> code_points(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = utf8_sequence_length(text, i);
    out.emplace_back(i, len ? len : 1);
    // A malformed byte has length 0; stepping by 1 instead keeps the loop moving.
    i += len ? len : 1;
  }
  return out;
}

}  // namespace

// The result is a view into `text`, valid no longer than the characters it points to.
std::string_view trim_white_space(std::string_view text) {
  auto cps = code_points(text);
  auto space = [&](const std::pair<std::size_t, std::size_t>& cp) {
    // The length is asked again because a malformed byte was recorded with length 1: a stray 0x85
    // would otherwise decode to U+0085 and be trimmed as white space.
    return utf8_sequence_length(text, cp.first) && is_white_space(decode_at(text, cp.first, cp.second));
  };
  std::size_t first = 0, last = cps.size();
  while (first < last && space(cps[first])) ++first;
  while (last > first && space(cps[last - 1])) --last;
  // Also covers empty text, where cps[last - 1] below would be out of range.
  if (first == last) return {};
  return text.substr(cps[first].first, cps[last - 1].first + cps[last - 1].second - cps[first].first);
}

Result<Json> read_json_document(std::string_view name, const Json& fallback) {
  auto dir = config_dir();
  if (!dir) return fail(dir.error());
  auto bytes = platform::read_file(*dir / name);
  if (!bytes) {
    if (bytes.error().missing()) return fallback;
    return fail(bytes.error().text);
  }
  if (!valid_utf8(*bytes)) return fail(kNotUtf8Text);
  return parse_json_text(*bytes);
}

Result<void> write_json_document(std::string_view name, const Json& value) {
  auto dir = config_dir();
  if (!dir) return fail(dir.error());
  // Made before the file is touched, so a value that cannot be turned into text leaves the old
  // document in place.
  auto text = stored_json_text(value);
  if (!text) return fail(text.error());
  auto written = platform::replace_file(*dir / name, *text, kDocumentMode);
  if (!written) return fail(written.error().text);
  return {};
}

Result<void> history_append(std::string_view command) {
  std::string_view trimmed = trim_white_space(command);
  if (trimmed.empty()) return {};
  auto stored = read_json_document("history.json", Json::array());
  // Stopping here keeps a history that could not be read or parsed from being replaced by a single
  // entry.
  if (!stored) return fail(stored.error());
  Json list = Json::array();
  list.push_back(std::string(trimmed));
  if (stored->is_array()) {
    // Appending "ls" to ["pwd", "ls"] stores ["ls", "pwd"]. The new command counts towards the
    // limit, so at most 999 older entries stay. Entries that are not strings are dropped, and a
    // stored value that is not an array counts as empty.
    for (const Json& entry : *stored) {
      if (list.size() >= kHistoryLimit) break;
      if (entry.is_string() && entry.get_ref<const std::string&>() != trimmed) list.push_back(entry);
    }
  }
  return write_json_document("history.json", list);
}

namespace {

struct PlainDocument {
  const char* load;
  const char* save;
  const char* key;
  const char* file;
  // True makes {} the answer for a missing file, false makes it [].
  bool object_default;
};

constexpr PlainDocument kPlainDocuments[] = {
    {"load_hosts", "save_hosts", "hosts", "hosts.json", false},
    {"load_settings", "save_settings", "settings", "settings.json", true},
    {"load_snippets", "save_snippets", "snippets", "snippets.json", false},
};

struct Registrations {
  std::vector<lib::BodyRegistration> bodies;
  Registrations() {
    for (const PlainDocument& doc : kPlainDocuments) {
      // `doc` is captured by value, so the stored function has its own copy of the table row.
      bodies.emplace_back(doc.load, [doc](const lib::Call&) -> Result<Json> {
        return read_json_document(doc.file, doc.object_default ? Json::object() : Json::array());
      });
      bodies.emplace_back(doc.save, [doc](const lib::Call& c) -> Result<Json> {
        return null_or_failure(write_json_document(doc.file, c.args.json(doc.key)));
      });
    }
    bodies.emplace_back("history_load", [](const lib::Call&) -> Result<Json> {
      return read_json_document("history.json", Json::array());
    });
    bodies.emplace_back("history_append", [](const lib::Call& c) -> Result<Json> {
      return null_or_failure(history_append(c.args.text("command")));
    });
  }
};
// Constructed during static initialization; the table it reads is constexpr and so is ready by
// then.
const Registrations registrations;

}  // namespace
}  // namespace pelko_lib::config
