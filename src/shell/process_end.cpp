/*
 * Flushes every open C output stream, then leaves through _Exit.
 */
#include "shell/process_end.h"

#include <cstdio>
#include <cstdlib>

namespace pelko_lib::shell {

void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace pelko_lib::shell
