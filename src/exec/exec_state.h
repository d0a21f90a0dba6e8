#pragma once
// Running command runs by execId. Three tables, each under its own lock:
// `jobs` (the run record of every live run), `idle_sessions` (one idle SSH
// session per saved host, kept between runs on it) and `stdin_queues` (the
// sending end of the input queue of runs started with standard input open).
// Lock order: `jobs`, then one run's child lock; `jobs` is always released
// before `stdin_queues` is taken; `idle_sessions` is never held with another.
// Nothing here emits events or calls out.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/child_process.h"
#include "sessions/ssh_session.h"
#include "util/channel.h"
#include "util/flow_gate.h"

namespace pelko_lib::exec {

// One standard-input frame: the bytes of one exec_write call.
using Frame = std::string;

// The local child of a run, shared by the run record and the run's thread.
struct LocalChild {
  std::mutex mutex;
  platform::ChildProcess process;
};

struct ExecJob {
  std::shared_ptr<LocalChild> child;  // absent for a run on an SSH host
  std::shared_ptr<std::atomic<bool>> cancel;
  // Output sent to the page and not yet acknowledged; the readers' gate.
  std::shared_ptr<FlowGate> flow;
};

enum class StdinOffer { Queued, NoQueue, BusyOrClosed };

class ExecState {
 public:
  // Inserts the run; an entry with the same id is replaced.
  void register_job(const std::string& exec_id, ExecJob job);
  // The end report's removal: from `jobs`, then from `stdin_queues`; the
  // run's gate opens for good, so no reader is left waiting on the page.
  void remove_run(const std::string& exec_id);
  // Sets the run's cancel flag and, for a local child still running, ends
  // its whole process group, then the child itself; the gate opens for good
  // so that what is left is read to its end. Unknown ids: nothing.
  void cancel(const std::string& exec_id);
  // The page consumed `bytes` of the run's output; unknown ids: nothing.
  void acknowledge(const std::string& exec_id, std::uint64_t bytes);
  bool has_job(const std::string& exec_id);
  // Ids of every live run, in no particular order.
  std::vector<std::string> run_ids();

  void open_stdin(const std::string& exec_id, Sender<Frame> queue);
  void close_stdin(const std::string& exec_id);
  // Offers one frame without waiting.
  StdinOffer offer_stdin(const std::string& exec_id, Frame frame);

  // Takes the idle session of `host_id` out of the table: it is returned
  // when it was made with `profile_key`, otherwise released.
  sessions::SshSessionPtr take_idle(const std::string& host_id, const std::string& profile_key);
  // Keeps `session` as the idle one of `host_id`, unless the table already
  // holds one with the same key (then `session` is released); one with
  // another key is replaced.
  void return_idle(const std::string& host_id, const std::string& profile_key, sessions::SshSessionPtr session);
  std::size_t idle_count();

 private:
  std::mutex jobs_mutex_;
  std::unordered_map<std::string, ExecJob> jobs_;
  struct IdleSession {
    std::string profile_key;
    sessions::SshSessionPtr session;
  };
  std::mutex idle_mutex_;
  std::unordered_map<std::string, IdleSession> idle_sessions_;
  std::mutex stdin_mutex_;
  std::unordered_map<std::string, Sender<Frame>> stdin_queues_;
};

}  // namespace pelko_lib::exec
