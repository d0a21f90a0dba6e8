#pragma once
// The independent implementation of the sync and sharing formats
// (tests/e2e/sync_share_oracle.mjs, over @noble): runs it with `args` and
// gives its JSON answer, or null after a failed expectation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/processes.h"
#include "util/json.h"
#include "util/shell_quote.h"

namespace pelko_test {

inline pelko_lib::Json share_oracle(const std::string& args) {
  const std::string script = std::string(std::getenv("PELKO_SOURCE_DIR")) + "/tests/e2e/sync_share_oracle.mjs";
  auto [out, rc] = run_shell("node " + pelko_lib::shell_quote(script) + " " + args + " 2>&1");
  EXPECT_EQ(rc, 0) << out;
  return rc == 0 ? pelko_lib::Json::parse(out) : pelko_lib::Json();
}

}  // namespace pelko_test
