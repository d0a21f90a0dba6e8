#include "exec/local_launch.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "platform/pipe_io.h"
#include "platform/thread.h"

namespace pelko_lib::exec {
namespace {

struct Done {};  // a pipe reader has stopped

// Asks the readers to stop once the pipes are empty: the child has ended
// and something else (a background process) holds them open.
struct Ending {
  platform::PipeWake wake;
  std::atomic<bool> asked{false};
};

// Once asked to stop, a reader still takes what the pipe holds, but no more
// than this: a background writer that never pauses must not keep the run.
inline constexpr std::size_t kDrainAfterEndBytes = 1024 * 1024;

void exec_stdin_writer(Receiver<Frame> input, platform::UniqueFd pipe) {
  while (auto frame = input.recv()) {
    if (!platform::write_to_pipe(pipe.get(), *frame)) return;  // the child closed its input or ended
  }
  // The queue closed: the run's end was reported. The pipe closes here.
}

// What the two readers of a run share: the run's events, emitted one at a
// time.
struct RunOutput {
  shell::AppHandle app;
  std::string exec_id;
  RunOutputEvents events;
  std::mutex emitting;
  std::size_t keep_last = 0;  // see spawn_local_exec
};

// A reader that keeps only the last output while the page is behind looks
// this often whether the page has caught up, while the pipe is quiet.
inline constexpr int kKeptOutputIdleMs = 2;

// Whether the pipe has something to read (or its end) within `wait_ms`:
// the reader waits in the pipe, so a writer never waits for it.
bool pipe_readable(int fd, int wait_ms) {
  pollfd ready{fd, POLLIN, 0};
  int r;
  do r = ::poll(&ready, 1, wait_ms);
  while (r < 0 && errno == EINTR);
  return r != 0;  // an error too: the read reports it
}

// Output read while the page is behind, of a run whose page keeps only the
// last `keep` bytes: older output is dropped, and the child never waits.
struct KeptOutput {
  std::size_t keep;
  std::string bytes;        // the last `keep` of them matter
  std::size_t dropped = 0;  // since the page last got output

  void add(std::string_view more) {
    bytes.append(more);
    // Compacted only once twice the window has gathered: each byte is
    // moved at most once.
    if (bytes.size() > 2 * keep) trim();
  }
  void trim() {
    if (bytes.size() <= keep) return;
    std::size_t cut = bytes.size() - keep;
    // Start at a character where one starts within reach.
    for (std::size_t k = 0; k < 3 && cut < bytes.size() && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80;
         ++k)
      ++cut;
    dropped += cut;
    bytes.erase(0, cut);
  }
};

void exec_pipe_reader(std::shared_ptr<RunOutput> out, Sender<Done> done, platform::UniqueFd pipe, Stream stream,
                      std::shared_ptr<FlowGate> flow, std::shared_ptr<Ending> ending) {
  // One buffer for the reader's life: a read costs no allocation, and its
  // bytes are copied once, into the event on its way to the page.
  std::string buffer(kPipeReadBytes, '\0');
  std::size_t drained = 0;
  std::optional<KeptOutput> kept;
  if (out->keep_last) kept = KeptOutput{out->keep_last, {}, 0};
  auto emit = [&](std::string_view bytes) {
    flow->sent(bytes.size());
    std::lock_guard lock(out->emitting);
    out->events.emit(out->app, stream, bytes);
  };
  // What was kept while the page was behind goes, after word of the drop.
  auto send_kept = [&] {
    kept->trim();
    if (kept->dropped) {
      std::size_t forgotten;
      {
        std::lock_guard lock(out->emitting);
        forgotten = out->events.dropped(out->app, stream, kept->dropped);
      }
      if (forgotten) flow->acknowledge(forgotten);
      kept->dropped = 0;
    }
    emit(kept->bytes);
    kept->bytes.clear();
  };
  // Such a page gets output only once it has taken all it was sent: what
  // comes meanwhile gathers (its last `keep` bytes), and each delivery
  // carries the latest, so a flood costs the page a window per round trip
  // rather than every byte, and the child the pipe's speed.
  auto caught_up = [&] { return flow->outstanding() == 0; };
  for (;;) {
    if (!kept) {
      flow->wait_open();  // the page is behind: the child waits in its write
    } else if (!kept->bytes.empty()) {
      if (caught_up()) {
        send_kept();
      } else if (!pipe_readable(pipe.get(), kKeptOutputIdleMs)) {
        continue;
      }
    }
    auto r = platform::read_unless_woken(pipe.get(), ending->wake, std::span<char>(buffer.data(), buffer.size()));
    if (!r || r->ended || r->woken) break;
    const std::size_t n = r->bytes;
    const std::string_view bytes(buffer.data(), n);
    if (kept && (!kept->bytes.empty() || !caught_up())) kept->add(bytes);
    else emit(bytes);
    if (ending->asked.load() && (drained += n) >= kDrainAfterEndBytes) break;
  }
  if (kept && !kept->bytes.empty()) {
    flow->wait_open();  // the end waits for the page, as the output does
    send_kept();
  }
  {
    std::lock_guard lock(out->emitting);
    out->events.end(out->app, stream);
  }
  (void)done.try_send(Done{});
  pipe.reset();
}

// Blocks until the child may have ended: woken by its exit where the system
// can say so, otherwise after one poll interval.
void await_exit(int exit_fd) {
  if (exit_fd >= 0) {
    pollfd ready{exit_fd, POLLIN, 0};
    int r;
    do r = ::poll(&ready, 1, -1);
    while (r < 0 && errno == EINTR);
    if (r > 0) return;
  }
  std::this_thread::sleep_for(kWaiterPoll);
}

void exec_waiter(Receiver<Done> done, std::shared_ptr<RunOutput> out, std::shared_ptr<LocalChild> child,
                 std::shared_ptr<std::atomic<bool>> cancel, std::shared_ptr<FlowGate> flow,
                 std::shared_ptr<Ending> ending) {
  std::optional<int> code;
  std::optional<std::string> signal;
  int exit_fd;
  {
    std::lock_guard lock(child->mutex);
    exit_fd = child->process.exit_fd();
  }
  for (;;) {
    Result<std::optional<platform::ExitStatus>> state;
    {
      std::lock_guard lock(child->mutex);
      state = child->process.try_wait();
    }
    if (!state) break;  // the end cannot be known: no code
    if (*state) {
      code = (*state)->code;
      if ((*state)->signal) signal = (*state)->signal_name();
      break;
    }
    await_exit(exit_fd);  // without the lock: a cancel must get through
  }

  // Give the readers a bounded time to reach the end of the pipes: a
  // background process that inherited them may hold them open for ever.
  // Only time in which the readers may read counts. Then they are asked to
  // stop, and stop only once what the pipes hold has been read: however late
  // a loaded machine runs them, what the child wrote is reported before
  // its end, and nothing of the run is emitted after it.
  auto grace = std::chrono::steady_clock::duration(kOutputGrace);
  int seen = 0;
  while (seen < 2 && grace > grace.zero()) {
    auto from = std::chrono::steady_clock::now();
    auto r = done.recv_until(from + std::min(grace, std::chrono::steady_clock::duration(kWaiterPoll)));
    if (r.status == Receiver<Done>::Status::Item) {
      ++seen;
      continue;
    }
    if (r.status == Receiver<Done>::Status::Closed) break;
    if (flow->open()) grace -= std::chrono::steady_clock::now() - from;
  }
  if (seen < 2) {
    ending->asked.store(true);
    ending->wake.raise();
    while (seen < 2 && done.recv()) ++seen;
  }

  if (cancel->load()) {
    code.reset();
    signal = "SIGTERM";
  }
  std::lock_guard lock(out->emitting);
  emit_exec_exit(out->app, out->app.state<ExecState>(), out->exec_id, code, std::move(signal), std::nullopt);
}

}  // namespace

Result<LocalLaunch> spawn_local_exec(const shell::AppHandle& app, const std::string& exec_id,
                                     const std::vector<std::string>& argv, const std::string& cwd,
                                     const std::unordered_map<std::string, std::string>* env,
                                     std::optional<Receiver<Frame>> input, std::shared_ptr<FlowGate> flow,
                                     bool text, std::size_t keep_last) {
  platform::SpawnRequest request;
  request.argv = argv;
  request.cwd = cwd;
  if (env) {
    request.env.assign(env->begin(), env->end());
    std::sort(request.env.begin(), request.env.end());
  }
  request.pipe_stdin = input.has_value();
  auto spawned = platform::ChildProcess::spawn(request);
  if (!spawned) return fail("spawn " + argv[0] + ": " + spawned.error());

  auto wake = platform::PipeWake::create();
  if (!wake) return fail("spawn " + argv[0] + ": " + wake.error().text);
  auto ending = std::make_shared<Ending>(std::move(*wake));

  auto child = std::make_shared<LocalChild>();
  child->process = std::move(*spawned);
  if (input) {
    platform::spawn_detached("exec-stdin", [rx = std::move(*input), pipe = child->process.take_stdin()]() mutable {
      exec_stdin_writer(std::move(rx), std::move(pipe));
    });
  }
  auto [done_tx, done_rx] = make_channel<Done>();
  auto out = std::make_shared<RunOutput>(app, exec_id, RunOutputEvents(exec_id, text));
  out->keep_last = keep_last;
  platform::spawn_detached("exec-stdout", [out, done_tx, flow, ending, pipe = child->process.take_stdout()]() mutable {
    exec_pipe_reader(std::move(out), std::move(done_tx), std::move(pipe), Stream::Stdout, std::move(flow),
                     std::move(ending));
  });
  platform::spawn_detached("exec-stderr", [out, done_tx, flow, ending, pipe = child->process.take_stderr()]() mutable {
    exec_pipe_reader(std::move(out), std::move(done_tx), std::move(pipe), Stream::Stderr, std::move(flow),
                     std::move(ending));
  });
  done_tx.reset();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // The completion queue's receiving end, held until the waiter starts.
  auto done = std::make_shared<Receiver<Done>>(std::move(done_rx));
  auto watch_end = [done, out, child, cancel, flow, ending] {
    platform::spawn_detached("exec-waiter", [done = std::move(*done), out, child, cancel, flow, ending]() mutable {
      exec_waiter(std::move(done), std::move(out), std::move(child), std::move(cancel), std::move(flow),
                  std::move(ending));
    });
  };
  return LocalLaunch{std::move(child), std::move(cancel), std::move(watch_end)};
}

}  // namespace pelko_lib::exec
