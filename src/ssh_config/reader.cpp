#include "ssh_config/reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "lib/bridge.h"
#include "platform/known_folders.h"
#include "util/os_error.h"
#include "ssh_config/config_check.h"
#include "ssh_config/include_resolution.h"
#include "ssh_config/tokenizer.h"
#include "util/utf8.h"

namespace fs = std::filesystem;

namespace pelko_lib::ssh_config {
namespace {

constexpr std::string_view kNoConfig = "~/.ssh/config does not exist.";

// Key files are never read as configuration, whatever an Include matches.
bool is_key_file_name(std::string_view name) {
  return name.starts_with("id_") || name.ends_with(".pub") || name.ends_with(".pem") || name.ends_with(".key") ||
         name == "authorized_keys" || name.starts_with("known_hosts");
}

// An unset variable and one that is not UTF-8 are alike: absent.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || utf8_error(value)) return std::nullopt;
  return value;
}

void parse_ssh_config(SshConfigScan& scan, const fs::path& file, std::vector<fs::path>& stack) {
  const std::string key = path_text(file);
  if (std::ranges::find(stack, file) != stack.end()) {
    scan.add_config_warning("Include cycle skipped: " + key);
    return;
  }
  if (stack.size() > kMaxIncludeDepth) {
    scan.add_config_warning("Include depth limit reached.");
    return;
  }
  auto& result = scan.result;
  if (result.files.contains(key)) return;
  if (result.files.size() >= kMaxConfigFiles || scan.bytes_read >= kMaxImportBytes) {
    scan.add_config_warning("SSH config import size/file limit reached.");
    return;
  }
  if (scan.identity_files.contains(file) || is_key_file_name(file.filename().native())) {
    scan.add_config_warning("Non-config SSH file skipped: " + key);
    return;
  }
  auto text = check_config_file(file, scan.bytes_read);
  if (!text) {
    scan.add_config_warning("Could not read " + key + ": " + text.error());
    return;
  }
  scan.bytes_read += text->size();

  // Every IdentityFile of this file counts before any of its Includes is
  // followed; the key's own name need not look like one.
  const auto lines = tokenize_config_line(*text);
  for (const auto& line : lines) {
    if (!is_identity_file_line(line)) continue;
    auto relative = resolve_include(scan.home, scan.ssh_dir, line[1]);
    if (!relative) continue;
    fs::path named = scan.ssh_dir;
    for (const auto& name : *relative) named /= name;
    if (auto canonical = existing_canonical(named)) scan.identity_files.insert(std::move(*canonical));
  }
  result.files.emplace(key, std::move(*text));

  stack.push_back(file);
  for (const auto& line : lines) {
    if (!is_include_line(line)) continue;
    for (std::size_t i = 1; i < line.size(); ++i) {
      auto matched = expand_include_pattern(scan, line[i]);
      if (!matched) {
        scan.add_config_warning(matched.error());
        continue;
      }
      auto& texts = result.includes[line[i]];
      texts.clear();
      for (const auto& path : *matched) texts.push_back(path_text(path));
      for (const auto& path : *matched) parse_ssh_config(scan, path, stack);
    }
  }
  stack.pop_back();
}

}  // namespace

Result<SshConfigImport> read_ssh_config() {
  auto home = platform::home_folder();
  if (!home) return fail("Home directory unavailable");
  SshConfigScan scan;
  scan.home = *home;
  scan.result.local_user = env_text("USER").or_else([] { return env_text("USERNAME"); }).value_or("");
  scan.result.home = path_text(*home);

  std::error_code ec;
  scan.ssh_dir = fs::canonical(*home / ".ssh", ec);
  if (ec == std::errc::no_such_file_or_directory) {
    scan.add_config_warning(std::string(kNoConfig));
    return std::move(scan.result);
  }
  if (ec) return fail("Could not access ~/.ssh: " + os_error_text(ec.value()));

  fs::path config = fs::canonical(scan.ssh_dir / "config", ec);
  if (ec == std::errc::no_such_file_or_directory) {
    scan.add_config_warning(std::string(kNoConfig));
    return std::move(scan.result);
  }
  if (ec) return fail("Could not access ~/.ssh/config: " + os_error_text(ec.value()));
  if (!lies_inside(config, scan.ssh_dir)) return fail("~/.ssh/config symlink points outside ~/.ssh.");

  scan.result.root = path_text(config);
  std::vector<fs::path> stack;
  parse_ssh_config(scan, config, stack);
  return std::move(scan.result);
}

namespace {
const lib::BodyRegistration reg{"read_ssh_config", [](const lib::Call&) -> Result<Json> {
                                  auto imported = read_ssh_config();
                                  if (!imported) return fail(imported.error());
                                  return imported->to_json();
                                }};
}  // namespace

}  // namespace pelko_lib::ssh_config
