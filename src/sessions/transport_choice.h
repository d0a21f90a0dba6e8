#pragma once
// For benchmarks only: every later SSH connection of the process offers just
// this cipher and this MAC, so that a measurement compares a library with
// OpenSSH at one named setting. The program itself never calls it; users
// choose nothing here.
#include <string>

namespace pelko_lib::sessions {

// Empty strings go back to the program's own preference.
void force_transport_for_benchmarks(std::string cipher, std::string mac);

}  // namespace pelko_lib::sessions
