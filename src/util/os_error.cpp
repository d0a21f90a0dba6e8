#include "util/os_error.h"

#include <cstring>

namespace pelko_lib {

std::string os_error_text(int code) {
  char buffer[256];
  // GNU strerror_r: returns a pointer to the message, not always into buffer.
  const char* message = strerror_r(code, buffer, sizeof buffer);
  std::string text(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text + " (os error " + std::to_string(code) + ")";
}

}  // namespace pelko_lib
