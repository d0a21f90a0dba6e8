#include "ssh_config/config_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace pelko_lib::ssh_config {
namespace {

constexpr std::string_view kNotRegular = "not a regular config file or exceeds 256 KiB";
constexpr std::string_view kSizeLimit = "config size limit reached";
constexpr std::string_view kPrivateKey = "private key is not a config file";
// The end of every PEM private-key marker line ("-----BEGIN ... PRIVATE KEY-----").
constexpr std::string_view kPemKeyMarkerEnd = "PRIVATE KEY-----";
// What every PuTTY key file begins with, up to its format version.
constexpr std::string_view kPuttyKeyHeader = "PuTTY-User-Key-File-";

bool looks_like_key(std::string_view text) {
  return text.find(kPemKeyMarkerEnd) != std::string_view::npos ||
         trim_start_white_space(text).starts_with(kPuttyKeyHeader);
}

}  // namespace

Result<std::string> check_config_bytes(std::string_view bytes, std::size_t allowance) {
  // Leading comment and blank lines, up to the first other line.
  std::size_t line_start = 0;
  bool whole_text_scanned = true;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i >= allowance) return fail(std::string(kSizeLimit));
    if (bytes[i] != '\n') continue;
    std::string_view line = bytes.substr(line_start, i + 1 - line_start);
    if (auto error = utf8_error(line, line_start)) return fail(*error);
    if (looks_like_key(line)) return fail(std::string(kPrivateKey));
    line_start = i + 1;
    std::string_view trimmed = trim_start_white_space(line);
    if (!trimmed.empty() && !trimmed.starts_with('#')) {
      whole_text_scanned = false;
      break;
    }
  }
  if (!whole_text_scanned) {
    // The size is judged before the encoding: a cut at the limit may split
    // a character, and the text is refused for its size either way.
    if (bytes.size() > allowance) return fail(std::string(kSizeLimit));
    if (utf8_error(bytes.substr(line_start))) return fail("stream did not contain valid UTF-8");
  }
  if (auto error = utf8_error(bytes)) return fail(*error);
  if (looks_like_key(bytes)) return fail(std::string(kPrivateKey));
  return std::string(bytes);
}

Result<std::string> check_config_file(const std::filesystem::path& file, std::uint64_t bytes_read) {
  const auto is_plain = [](const struct stat& st) {
    return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxConfigFileBytes;
  };
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return fail(os_error_text(errno));
  if (!is_plain(st)) return fail(std::string(kNotRegular));
  // Non-blocking, so that a FIFO put in its place since the check cannot
  // hold the reader; the descriptor's own metadata is judged again.
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return fail(os_error_text(errno));
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  if (!is_plain(st)) return fail(std::string(kNotRegular));

  const std::uint64_t left = kMaxImportBytes - std::min(bytes_read, kMaxImportBytes);
  const std::size_t allowance = static_cast<std::size_t>(std::min(kMaxConfigFileBytes, left));
  auto bytes = platform::read_at_most(fd.get(), allowance + 1);
  if (!bytes) return fail(bytes.error().text);
  return check_config_bytes(*bytes, allowance);
}

}  // namespace pelko_lib::ssh_config
