// Prints what `read_ssh_config` answers for $HOME as one JSON line, so the
// import-preview benchmark can time the native read and the page's
// interpretation together. Not a benchmark itself (no bench_ prefix).
#include <iostream>

#include "ssh_config/reader.h"
#include "util/json.h"

int main() {
  auto read = pelko_lib::ssh_config::read_ssh_config();
  if (!read) {
    std::cerr << read.error() << '\n';
    return 1;
  }
  std::cout << read->to_json().dump() << '\n';
  return 0;
}
