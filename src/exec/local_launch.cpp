#include "exec/local_launch.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "platform/pipe_io.h"
#include "platform/thread.h"

namespace pelko_lib::exec {
namespace {

using Clock = std::chrono::steady_clock;

// Once the grace after the child's end is over, each pipe still gives what
// it holds, but no more than this: a background writer that never pauses
// must not keep the run.
inline constexpr std::size_t kDrainAfterEndBytes = 1024 * 1024;

void exec_stdin_writer(Receiver<Frame> input, platform::UniqueFd pipe) {
  while (auto frame = input.recv()) {
    if (!platform::write_to_pipe(pipe.get(), *frame)) return;  // the child closed its input or ended
  }
  // The queue closed: the run's end was reported. The pipe closes here.
}

// While output is kept for a page that is behind, the run's thread looks
// this often whether the page has caught up, while the pipes are quiet.
inline constexpr int kKeptOutputIdleMs = 2;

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

// One output pipe of a run as its thread reads it.
struct OutputPipe {
  platform::UniqueFd fd;
  Stream stream;
  std::size_t drained = 0;         // read since the grace ran out
  std::optional<KeptOutput> kept;  // with keep_last only
  bool ended = false;              // its end went to the page
};

// Everything of one local run that its thread watches: both output pipes
// and the child's end, in one wait. One thread, woken by whatever happens
// first, reads, emits and reports the end itself: a short run's end leaves
// as soon as that thread sees it, with no thread per pipe to start, wake
// and hear back from first.
class RunWatch {
 public:
  RunWatch(shell::AppHandle app, std::string exec_id, bool text, std::size_t keep_last,
           std::shared_ptr<LocalChild> child, std::shared_ptr<std::atomic<bool>> cancel,
           std::shared_ptr<FlowGate> flow, platform::UniqueFd out, platform::UniqueFd err)
      : app_(std::move(app)),
        exec_id_(std::move(exec_id)),
        events_(exec_id_, text),
        child_(std::move(child)),
        cancel_(std::move(cancel)),
        flow_(std::move(flow)),
        pipes_{OutputPipe{std::move(out), Stream::Stdout}, OutputPipe{std::move(err), Stream::Stderr}} {
    if (keep_last)
      for (auto& p : pipes_) p.kept = KeptOutput{keep_last, {}, 0};
    std::lock_guard lock(child_->mutex);
    exit_fd_ = child_->process.exit_fd();
  }

  void run() {
    // One buffer for the run's life: a read costs no allocation, and its
    // bytes are copied once, into the event on its way to the page. Left
    // unfilled: a short run that writes little touches only what it wrote.
    std::unique_ptr<char[]> buffer(new char[kPipeReadBytes]);
    // After the child has ended, the time the pipes still get to reach
    // their end. Only time in which the page keeps up counts: what the
    // child wrote before it ended is always reported before the end.
    auto grace = Clock::duration(kOutputGrace);
    auto since = Clock::now();
    bool draining = false;
    while (any_open()) {
      if (keeping()) {
        send_kept_if_caught_up();
      } else if (!flow_->open()) {
        flow_->wait_open();  // the page is behind: the child waits in its write
        since = Clock::now();
      }
      if (draining) {
        drain_once(buffer.get());
        continue;
      }
      std::array<pollfd, 3> fds{};
      for (std::size_t i = 0; i < pipes_.size(); ++i) fds[i] = pollfd{pipes_[i].fd ? pipes_[i].fd.get() : -1, POLLIN, 0};
      const bool watch_exit = !ended_ && exit_fd_ >= 0;
      fds[2] = pollfd{watch_exit ? exit_fd_ : -1, POLLIN, 0};
      // Without an exit descriptor the child's end is looked for this often.
      int timeout = -1;
      if (ended_) timeout = int(std::chrono::ceil<std::chrono::milliseconds>(grace).count());
      else if (exit_fd_ < 0) timeout = int(kExitPoll.count());
      // Output kept for the page goes once it has caught up: looked at
      // while the pipes are quiet.
      if (kept_waiting() && (timeout < 0 || timeout > kKeptOutputIdleMs)) timeout = kKeptOutputIdleMs;
      int r = ::poll(fds.data(), fds.size(), timeout);
      if (r < 0 && errno != EINTR) break;
      for (std::size_t i = 0; i < pipes_.size(); ++i)
        if (r > 0 && fds[i].revents != 0) read_once(pipes_[i], buffer.get());
      if (!ended_) {
        if (!watch_exit || (r > 0 && fds[2].revents != 0)) look_for_end();
        if (ended_) since = Clock::now();
        continue;
      }
      const auto now = Clock::now();
      if (flow_->open()) grace -= now - since;
      since = now;
      // A background process that inherited the pipes may hold them open
      // for ever: what they hold now is still read, then no more.
      if (grace <= grace.zero()) {
        draining = true;
        for (auto& p : pipes_) p.drained = 0;
      }
    }
    // What is still kept for the page waits for it, as the output does.
    for (auto& p : pipes_) {
      if (p.ended) continue;
      if (p.kept && !p.kept->bytes.empty()) {
        flow_->wait_open();
        send_kept(p);
      }
      end_stream(p);
    }
    if (!ended_) wait_for_end();
    report_end();
  }

 private:
  bool any_open() const { return pipes_[0].fd || pipes_[1].fd; }
  bool keeping() const { return pipes_[0].kept.has_value(); }
  // Some pipe holds kept output the page has not had yet.
  bool kept_waiting() const {
    for (auto& p : pipes_)
      if (p.kept && !p.kept->bytes.empty()) return true;
    return false;
  }
  // The page has taken all it was sent. Only then does a page that keeps
  // the end get more: what comes meanwhile gathers (its last `keep` bytes),
  // and each delivery carries the latest, so a flood costs the page a
  // window per round trip rather than every byte, and the child the pipe's
  // speed.
  bool caught_up() const { return flow_->outstanding() == 0; }

  void emit(OutputPipe& p, std::string_view bytes) {
    flow_->sent(bytes.size());
    events_.emit(app_, p.stream, bytes);
  }

  // What was kept while the page was behind goes, after word of the drop.
  void send_kept(OutputPipe& p) {
    auto& kept = *p.kept;
    kept.trim();
    if (kept.dropped) {
      if (std::size_t forgotten = events_.dropped(app_, p.stream, kept.dropped)) flow_->acknowledge(forgotten);
      kept.dropped = 0;
    }
    emit(p, kept.bytes);
    kept.bytes.clear();
  }

  void send_kept_if_caught_up() {
    for (auto& p : pipes_) {
      if (!p.kept || p.kept->bytes.empty() || !caught_up()) continue;
      send_kept(p);
      if (!p.fd) end_stream(p);  // its pipe ended while it was kept
    }
  }

  // The stream's last output has left: what it held back follows.
  void end_stream(OutputPipe& p) {
    if (p.ended) return;
    p.ended = true;
    events_.end(app_, p.stream);
  }

  void close_pipe(OutputPipe& p) {
    p.fd.reset();
    // Output still kept goes first, once the page has caught up.
    if (!p.kept || p.kept->bytes.empty()) end_stream(p);
  }

  void read_once(OutputPipe& p, char* buffer) {
    auto n = platform::read_some(p.fd.get(), std::span<char>(buffer, kPipeReadBytes));
    if (!n || *n == 0) {
      close_pipe(p);
      return;
    }
    const std::string_view bytes(buffer, *n);
    if (p.kept && (!p.kept->bytes.empty() || !caught_up())) p.kept->add(bytes);
    else emit(p, bytes);
    p.drained += *n;
  }

  // Past the grace: each pipe is read while it holds something, up to its
  // bound, and then closed.
  void drain_once(char* buffer) {
    for (auto& p : pipes_) {
      if (!p.fd) continue;
      pollfd ready{p.fd.get(), POLLIN, 0};
      int r;
      do r = ::poll(&ready, 1, 0);
      while (r < 0 && errno == EINTR);
      if (r <= 0 || p.drained >= kDrainAfterEndBytes) {
        close_pipe(p);
        continue;
      }
      read_once(p, buffer);
      return;  // the gate is looked at again before the next read
    }
  }

  // Without waiting; an end that cannot be known ends the watch without a code.
  void look_for_end() {
    Result<std::optional<platform::ExitStatus>> state;
    {
      std::lock_guard lock(child_->mutex);
      state = child_->process.try_wait();
    }
    if (state && !*state) return;
    ended_ = true;
    if (state) {
      code_ = (*state)->code;
      if ((*state)->signal) signal_ = (*state)->signal_name();
    }
  }

  // The pipes ended before the child: it closed them, or it is ending.
  void wait_for_end() {
    while (!ended_) {
      if (exit_fd_ >= 0) {
        pollfd ready{exit_fd_, POLLIN, 0};
        int r;
        do r = ::poll(&ready, 1, -1);
        while (r < 0 && errno == EINTR);
        if (r < 0) std::this_thread::sleep_for(kExitPoll);
      } else {
        std::this_thread::sleep_for(kExitPoll);
      }
      look_for_end();  // without the lock while waiting: a cancel must get through
    }
  }

  void report_end() {
    if (cancel_->load()) {
      code_.reset();
      signal_ = "SIGTERM";
    }
    emit_exec_exit(app_, app_.state<ExecState>(), exec_id_, code_, std::move(signal_), std::nullopt);
  }

  shell::AppHandle app_;
  std::string exec_id_;
  RunOutputEvents events_;
  std::shared_ptr<LocalChild> child_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  std::shared_ptr<FlowGate> flow_;
  std::array<OutputPipe, 2> pipes_;
  int exit_fd_ = -1;
  bool ended_ = false;
  std::optional<int> code_;
  std::optional<std::string> signal_;
};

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

  auto child = std::make_shared<LocalChild>();
  child->process = std::move(*spawned);
  if (input) {
    platform::spawn_detached("exec-stdin", [rx = std::move(*input), pipe = child->process.take_stdin()]() mutable {
      exec_stdin_writer(std::move(rx), std::move(pipe));
    });
  }
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Made now, started once the run is registered.
  auto watch = std::make_shared<RunWatch>(app, exec_id, text, keep_last, child, cancel, std::move(flow),
                                          child->process.take_stdout(), child->process.take_stderr());
  auto watch_end = [watch] {
    platform::spawn_detached("exec-run", [watch] { watch->run(); });
  };
  return LocalLaunch{std::move(child), std::move(cancel), std::move(watch_end)};
}

}  // namespace pelko_lib::exec
