// The tests' entry point. The process ends as the program itself does:
// without exit handlers or static destructors, which would tear the crypto
// library and the command tables down under worker threads that a test
// left releasing a connection.
#include <gtest/gtest.h>

#include "shell/process_end.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  pelko_lib::shell::end_process(result);
}
