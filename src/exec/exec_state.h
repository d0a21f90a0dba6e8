#pragma once
// Running command runs by execId.
#include <mutex>

namespace pelko_lib::exec {
class ExecState {
 private:
  std::mutex mutex_;
};
}  // namespace pelko_lib::exec
