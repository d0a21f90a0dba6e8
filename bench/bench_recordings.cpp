// Saving a recording while 20 are stored, as the recorder does again and
// again while a recording grows: `recording_save` of the newest one, against
// the floor of any safe save of the same bytes in the same run (a new file
// written, flushed, renamed, its folder flushed). Two stores: 20 small
// recordings and 20 of 1.5 MiB (near the 32 MiB the store keeps). Prints the
// median of several rounds and the ratio.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "recordings/recordings_store.h"
#include "util/encoding.h"
#include "timing.h"
#include "util/json.h"

using pelko_bench::in_turn;
using pelko_bench::median;
using pelko_bench::time_ms;

namespace {

constexpr int kStored = 20;
constexpr int kRounds = 15;

// A recording of about `bytes` of text: terminal output in frames of 420
// bytes (560 in Base64), 20 ms apart.
std::string recording(int n, std::size_t bytes) {
  using pelko_lib::Json;
  Json frames = Json::array();
  const std::string chunk = pelko_lib::base64_encode(std::string(420, 'a' + char(n % 26)));
  for (std::size_t i = 0, size = 0; size < bytes; ++i, size += chunk.size() + 32)
    frames.push_back(Json{{"tOffsetMs", i * 20}, {"bytes", chunk}});
  Json doc{{"version", 1},  {"id", "rec-" + std::to_string(n)}, {"source", "local"}, {"startedAt", 1000 + n},
           {"cols", 120},   {"rows", 40}, {"durationMs", frames.size() * 20},   {"truncated", false},
           {"frames", frames}};
  return doc.dump();
}

void safe_save(const std::filesystem::path& folder, const std::string& bytes) {
  const std::string temp = (folder / "peer.tmp").string(), target = (folder / "peer.cast").string();
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) || ::fsync(fd) != 0) std::abort();
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) std::abort();
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  ::fsync(dir);
  ::close(dir);
}

void measure(const char* label, std::size_t bytes) {
  std::string pattern = (std::filesystem::temp_directory_path() / "pelko-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  setenv("XDG_CONFIG_HOME", pattern.c_str(), 1);
  std::vector<std::string> texts;
  for (int n = 1; n <= kStored; ++n) texts.push_back(recording(n, bytes));
  for (const auto& text : texts)
    if (!pelko_lib::recordings::recording_save(text)) std::abort();
  const auto folder = std::filesystem::path(pattern) / "pelko" / "recordings";
  const auto peer_folder = std::filesystem::path(pattern) / "peer";
  std::filesystem::create_directory(peer_folder);

  std::vector<double> ours, peer;
  for (int round = 0; round < kRounds; ++round) {
    in_turn(
        round,
        [&] {
          ours.push_back(time_ms([&] {
            if (auto r = pelko_lib::recordings::recording_save(texts.back()); !r) {
              std::fprintf(stderr, "%s\n", r.error().c_str());
              std::abort();
            }
          }));
        },
        [&] { peer.push_back(time_ms([&] { safe_save(peer_folder, texts.back()); })); });
  }
  std::filesystem::remove_all(pattern);
  double a = median(ours), b = median(peer);
  std::printf("recording_save with %d stored recordings of %s: %.2f ms (median of %d); safe save of the same %zu bytes: "
              "%.2f ms; ratio %.1f\n",
              kStored, label, a, kRounds, texts.back().size(), b, a / b);
}

}  // namespace

int main() {
  measure("64 KiB", 64 * 1024);
  measure("1.5 MiB", 1536 * 1024);
  return 0;
}
