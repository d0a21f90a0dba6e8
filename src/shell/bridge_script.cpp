/*
 * Turns each script's exact bytes into a quoted SHA-256 source for the content-security policy, in
 * input order; a script altered after hashing no longer matches its source.
 */
#include <sodium.h>

#include "shell/app.h"
#include "util/encoding.h"

namespace pelko_lib::shell {

std::vector<std::string> injected_script_hashes(const std::vector<std::string>& scripts) {
  std::vector<std::string> out;
  for (const auto& script : scripts) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
    out.push_back("'sha256-" + base64_encode({digest, sizeof digest}) + "'");
  }
  return out;
}

}  // namespace pelko_lib::shell
