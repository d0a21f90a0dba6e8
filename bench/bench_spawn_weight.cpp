// What a local command's start costs in a large process against a small
// one: ChildProcess::spawn of `sh -c true` (the call alone, and the call to
// the child's end, seen on its exit descriptor), from this process once it
// has grown to the desktop program's size (threads, resident memory,
// mappings) and from a copy of it forked before it grew, with the same
// starts by a shell loop (per start, less the loop shell's own start) beside
// them, in turn, 5 rounds of 100 starts each; medians. The sizes default to what the program had after
// start-up here: PELKO_BENCH_THREADS, PELKO_BENCH_RSS_MB, PELKO_BENCH_MAPS.
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "timing.h"

using namespace pelko_lib;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 5;
constexpr int kStarts = 100;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Sample {
  double call_ms = 0;  // median of spawn() alone
  double end_ms = 0;   // median of spawn() to the exit descriptor
};

// Pause between starts (PELKO_BENCH_GAP_MS, none unless set): a start
// after a quiet spell, as a scheduled job's, against starts back to back.
int g_gap_ms = 0;

// kStarts starts, each waited for before the next.
Sample starts() {
  std::vector<double> call, end;
  platform::SpawnRequest request;
  request.argv = {"sh", "-c", "true"};
  for (int i = 0; i < kStarts; ++i) {
    if (g_gap_ms) std::this_thread::sleep_for(std::chrono::milliseconds(g_gap_ms));
    auto t0 = Clock::now();
    auto child = platform::ChildProcess::spawn(request);
    auto t1 = Clock::now();
    if (!child) {
      std::fprintf(stderr, "bench_spawn_weight: %s\n", child.error().c_str());
      std::exit(1);
    }
    pollfd ready{child->exit_fd(), POLLIN, 0};
    while (::poll(&ready, 1, -1) < 0) {
    }
    auto t2 = Clock::now();
    (void)child->wait();
    call.push_back(ms_between(t0, t1));
    end.push_back(ms_between(t0, t2));
  }
  return {pelko_bench::median(call), pelko_bench::median(end)};
}

// The shell loop's time per start of `sh -c true`, less the loop shell's own start.
double shell_loop_ms() {
  auto loop = [](int n) {
    std::string script = "sh -c 'i=0; while [ $i -lt " + std::to_string(n) + " ]; do sh -c true; i=$((i+1)); done'";
    return pelko_bench::time_ms([&] {
      if (std::system(script.c_str()) != 0) std::exit(1);
    });
  };
  double none = loop(0);
  return (loop(kStarts) - none) / kStarts;
}

// The small side: a copy forked before anything grew, which runs a round
// of starts whenever asked and answers with its sample.
[[noreturn]] void small_side(int sock) {
  char ask;
  while (::read(sock, &ask, 1) == 1) {
    Sample s = starts();
    if (::write(sock, &s, sizeof s) != sizeof s) break;
  }
  ::_exit(0);
}

}  // namespace

int main() {
  const int threads = env_int("PELKO_BENCH_THREADS", 14);
  const int rss_mb = env_int("PELKO_BENCH_RSS_MB", 110);
  const int maps = env_int("PELKO_BENCH_MAPS", 1000);
  g_gap_ms = env_int("PELKO_BENCH_GAP_MS", 0);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 1;
  pid_t small = ::fork();
  if (small == 0) {
    ::close(pair[0]);
    small_side(pair[1]);
  }
  ::close(pair[1]);

  // Grow: idle threads, touched memory, and many separate mappings.
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  std::vector<std::thread> idle;
  for (int i = 0; i < threads; ++i)
    idle.emplace_back([&] {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return stop; });
    });
  std::vector<char> heap(std::size_t(rss_mb) * 1024 * 1024);
  for (std::size_t i = 0; i < heap.size(); i += 4096) heap[i] = 1;
  const long page = ::sysconf(_SC_PAGESIZE);
  for (int i = 0; i < maps; ++i) {
    // Neighbours with different protections never merge into one mapping.
    void* p = ::mmap(nullptr, page, (i % 2) ? PROT_READ : PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) break;
    // Touched, so each has a page of its own as the program's have.
    if (i % 2) (void)*static_cast<volatile char*>(p);
    else static_cast<char*>(p)[0] = 1;
  }

  std::vector<double> big_call, big_end, small_call, small_end, loop;
  for (int round = 0; round < kRounds; ++round) {
    loop.push_back(shell_loop_ms());
    pelko_bench::in_turn(
        round,
        [&] {
          Sample s = starts();
          big_call.push_back(s.call_ms);
          big_end.push_back(s.end_ms);
        },
        [&] {
          Sample s;
          if (::write(pair[0], "r", 1) != 1 || ::read(pair[0], &s, sizeof s) != sizeof s) std::exit(1);
          small_call.push_back(s.call_ms);
          small_end.push_back(s.end_ms);
        });
  }
  ::close(pair[0]);
  ::waitpid(small, nullptr, 0);
  {
    std::lock_guard lock(m);
    stop = true;
  }
  cv.notify_all();
  for (auto& t : idle) t.join();

  std::printf("large process (%d threads, %d MiB touched, %d more mappings), per start of sh -c true:\n", threads, rss_mb,
              maps);
  std::printf("  spawn call %.3f ms, spawn to its end %.3f ms\n", pelko_bench::median(big_call),
              pelko_bench::median(big_end));
  std::printf("small process forked before it grew:\n");
  std::printf("  spawn call %.3f ms, spawn to its end %.3f ms\n", pelko_bench::median(small_call),
              pelko_bench::median(small_end));
  std::printf("peer: a shell loop, per start %.3f ms\n", pelko_bench::median(loop));
  std::printf("rounds (large/small spawn to end, loop):");
  for (int i = 0; i < kRounds; ++i) std::printf(" %.3f/%.3f %.3f", big_end[i], small_end[i], loop[i]);
  std::printf("\n");
  return 0;
}
