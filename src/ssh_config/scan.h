#pragma once
// The working state of one ssh_config import and the result it builds.
// Created by one `read_ssh_config` call, used on that call's thread only,
// and dropped when it returns.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/json.h"

namespace pelko_lib::ssh_config {

// What the page receives. Keys of `files` and `includes` are the texts of
// canonical paths and of Include arguments, kept in byte order.
struct SshConfigImport {
  std::string root;
  std::map<std::string, std::string> files;
  std::map<std::string, std::vector<std::string>> includes;
  std::string local_user;
  std::string home;
  std::vector<std::string> warnings;

  Json to_json() const;
};

struct SshConfigScan {
  std::filesystem::path ssh_dir;  // canonical
  std::filesystem::path home;     // as the platform reports it
  SshConfigImport result;
  std::set<std::filesystem::path> identity_files;  // canonical
  std::uint64_t bytes_read = 0;
  std::uint64_t dir_entries_seen = 0;

  // Appends `text` unless the same text is already listed.
  void add_config_warning(const std::string& text);
};

// The text of a path: its bytes as UTF-8, anything else replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The canonical form of an existing path; nothing when it cannot be reached
// or its text holds NUL (a system call would silently cut it short there).
std::optional<std::filesystem::path> existing_canonical(const std::filesystem::path& path);

// Whether `path` is `dir` or lies below it, compared component by component.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& dir);

}  // namespace pelko_lib::ssh_config
