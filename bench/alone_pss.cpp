// The proportional set size of a group of processes as it would be with
// only them (and the few processes named with --with, such as the display
// server they draw on) running: every resident page counts once, divided
// among those of the group and of --with that map it. The kernel's own PSS
// divides a shared library's pages among every process on the machine that
// maps them, so another WebKit program running at the same time lowers it;
// this figure does not move with what else runs. Reads /proc/PID/pagemap,
// whose page frame numbers only root can see.
//
//   alone_pss PID... [--with PID...]
// Prints "PID KiB" for each measured process and "total KiB"; exits 2 when
// the page frames cannot be read (not root, or a process ended).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::uint64_t kPresentBit = 1ull << 63;
constexpr std::uint64_t kFrameMask = (1ull << 55) - 1;
constexpr std::size_t kEntryBytes = 8;

struct Range {
  std::uint64_t start;
  std::uint64_t end;
};

// The mappings that have resident pages: the rest need no page walk.
std::vector<Range> resident_ranges(int pid) {
  std::vector<Range> out;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  Range current{};
  while (std::getline(smaps, line)) {
    unsigned long long a = 0, b = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> a >> dash >> b && dash == '-') {
      current = {a, b};
    } else if (line.rfind("Rss:", 0) == 0 && std::strtoull(line.c_str() + 4, nullptr, 10) > 0) {
      out.push_back(current);
    }
  }
  return out;
}

// The frames of one process's resident pages, or nothing when they cannot be read.
bool frames_of(int pid, long page_bytes, std::vector<std::uint64_t>& frames) {
  int fd = open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<std::uint64_t> entries;
  bool any_frame = false;
  for (const Range& r : resident_ranges(pid)) {
    std::size_t pages = (r.end - r.start) / page_bytes;
    entries.resize(pages);
    off_t at = static_cast<off_t>(r.start / page_bytes * kEntryBytes);
    ssize_t got = pread(fd, entries.data(), pages * kEntryBytes, at);
    if (got < 0) continue;  // a mapping that went away meanwhile
    for (std::size_t i = 0; i < static_cast<std::size_t>(got) / kEntryBytes; ++i) {
      if (!(entries[i] & kPresentBit)) continue;
      std::uint64_t frame = entries[i] & kFrameMask;
      any_frame |= frame != 0;
      frames.push_back(frame);
    }
  }
  close(fd);
  return any_frame;  // all zero: the frames are hidden from this user
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> measured, others;
  bool with = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--with") {
      with = true;
      continue;
    }
    (with ? others : measured).push_back(std::atoi(arg.c_str()));
  }
  if (measured.empty()) {
    std::fprintf(stderr, "usage: alone_pss PID... [--with PID...]\n");
    return 2;
  }
  long page_bytes = sysconf(_SC_PAGESIZE);
  std::vector<std::vector<std::uint64_t>> frames(measured.size() + others.size());
  std::unordered_map<std::uint64_t, std::uint32_t> mappers;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    int pid = i < measured.size() ? measured[i] : others[i - measured.size()];
    if (!frames_of(pid, page_bytes, frames[i]) && i < measured.size()) {
      std::fprintf(stderr, "alone_pss: cannot read the page frames of %d\n", pid);
      return 2;
    }
    for (std::uint64_t f : frames[i]) ++mappers[f];
  }
  double total = 0;
  for (std::size_t i = 0; i < measured.size(); ++i) {
    double share = 0;
    for (std::uint64_t f : frames[i]) share += 1.0 / mappers[f];
    double kib = share * page_bytes / 1024;
    total += kib;
    std::printf("%d %.0f\n", measured[i], kib);
  }
  std::printf("total %.0f\n", total);
  return 0;
}
