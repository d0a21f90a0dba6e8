// Listing a folder of 20,000 entries: `list_local_dir` (the listing and its
// JSON result, as the page receives it) against `ls -f -l` on the same
// folder in the same run. Prints the median of several rounds and the ratio.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "localfs/local_files.h"
#include "timing.h"
#include "util/json.h"

using pelko_bench::in_turn;
using pelko_bench::median;
using pelko_bench::time_ms;

namespace {

constexpr int kEntries = 20000;
constexpr int kRounds = 7;

}  // namespace

int main() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pelko-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  const std::string folder = pattern;
  for (int i = 0; i < kEntries; ++i) {
    // A mix like a real folder: mostly files, some folders, mixed case.
    std::string path = folder + "/" + (i % 3 ? "File_" : "file-") + std::to_string(i) + (i % 10 ? ".txt" : "");
    if (i % 50 == 0) {
      mkdir(path.c_str(), 0755);
    } else {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
      if (fd >= 0) ::close(fd);
    }
  }

  std::vector<double> ours, ls;
  std::size_t listed = 0;
  const std::string ls_command = "ls -f -l '" + folder + "' > /dev/null";
  for (int round = 0; round < kRounds; ++round) {
    in_turn(
        round,
        [&] {
          ours.push_back(time_ms([&] {
            auto entries = pelko_lib::localfs::list_local_dir(folder);
            if (!entries) std::abort();
            listed = entries->size();
            std::string text = pelko_lib::to_text(pelko_lib::localfs::to_json(*entries));
            if (text.empty()) std::abort();
          }));
        },
        [&] {
          ls.push_back(time_ms([&] {
            if (std::system(ls_command.c_str()) != 0) std::abort();
          }));
        });
  }
  std::filesystem::remove_all(folder);

  double a = median(ours), b = median(ls);
  std::printf("list_local_dir of %zu entries: %.1f ms (median of %d); ls -f -l: %.1f ms; ratio %.2f\n", listed, a,
              kRounds, b, a / b);
  return 0;
}
