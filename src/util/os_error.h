#pragma once
// Failures of system calls as this program reports them: the system's
// message for the error code, then " (os error N)". The code travels with
// the text so callers can tell a missing file from every other failure.
#include <cerrno>
#include <expected>
#include <string>
#include <string_view>

namespace pelko_lib {

struct OsError {
  std::string text;
  int code = 0;  // errno; 0 for the failures this program defines itself

  bool missing() const { return code == ENOENT; }
};

template <class T>
using OsResult = std::expected<T, OsError>;

// "{message} (os error {code})" for an errno value.
std::string os_error_text(int code);
inline std::unexpected<OsError> os_failure(int code) { return std::unexpected(OsError{os_error_text(code), code}); }
// A failure of our own, with its fixed text and no error code.
inline std::unexpected<OsError> own_failure(std::string_view text) {
  return std::unexpected(OsError{std::string(text), 0});
}

// The text for a path holding U+0000: refused before any system call, where
// a C string would silently cut it short.
inline constexpr std::string_view kNulInPathText = "strings passed to WinAPI cannot contain NULs";
inline bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace pelko_lib
