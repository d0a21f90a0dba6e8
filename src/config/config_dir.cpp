#include "config/config_dir.h"

#include "platform/known_folders.h"
#include "platform/owner_files.h"
#include "util/os_error.h"

namespace pelko_lib::config {

Result<std::filesystem::path> config_dir() {
  auto base = platform::config_home();
  if (!base) return fail(kNoConfigDirText);
  std::filesystem::path dir = *base / "pelko";
  std::error_code ec;
  std::filesystem::create_directories(*base, ec);
  if (ec) return fail(os_error_text(ec.value()));
  // Command history and host lists can hold secrets: the folder is the
  // user's alone from the moment it exists, and one that an older version
  // or another tool left open to others is narrowed again.
  if (std::filesystem::create_directory(dir, ec)) {
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    if (ec) return fail(os_error_text(ec.value()));
  } else if (ec) {
    return fail(os_error_text(ec.value()));
  } else if (!std::filesystem::is_directory(dir, ec)) {
    return fail(os_error_text(EEXIST));
  } else if (auto narrowed = platform::narrow_own_folder(dir); !narrowed) {
    return fail(narrowed.error().text);
  }
  return dir;
}

namespace {

// Every document of the folder that is written through a temporary file.
constexpr std::string_view kDocuments[] = {"hosts.json",    "settings.json", "snippets.json",
                                           "history.json",  "projects.json", "workspaces.json",
                                           "session.json"};
constexpr std::string_view kTemporaryEnding = ".tmp";
constexpr std::size_t kMaxRandomPartBytes = 64;

// "{document}.tmp", or "{document}.{random}.tmp" where the random part is
// letters, digits and "-" (a decimal number, hex or a UUID).
bool is_our_temporary(std::string_view name) {
  if (!name.ends_with(kTemporaryEnding)) return false;
  name.remove_suffix(kTemporaryEnding.size());
  for (std::string_view doc : kDocuments) {
    if (!name.starts_with(doc)) continue;
    std::string_view rest = name.substr(doc.size());
    if (rest.empty()) return true;
    if (rest.size() < 2 || rest.size() > kMaxRandomPartBytes + 1 || rest.front() != '.') continue;
    rest.remove_prefix(1);
    bool random = true;
    for (char c : rest)
      random &= (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (random) return true;
  }
  return false;
}

}  // namespace

Result<std::size_t> remove_stale_temporaries() {
  // Only looked at: a folder that does not exist yet holds nothing to remove.
  auto base = platform::config_home();
  if (!base) return fail(kNoConfigDirText);
  auto removed = platform::remove_stale_files(*base / "pelko", is_our_temporary, kStaleTemporaryAge);
  if (!removed) {
    if (removed.error().missing()) return 0;
    return fail(removed.error().text);
  }
  return *removed;
}

}  // namespace pelko_lib::config
