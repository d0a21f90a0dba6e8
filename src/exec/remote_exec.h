#pragma once
// A command run on an SSH host: one thread does all of its work (session,
// channel, staged environment, standard input, both output streams, the
// cancel flag) and reports through the run's events.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "exec/exec_state.h"
#include "sessions/ssh_profile.h"
#include "shell/app_handle.h"
#include "util/channel.h"

namespace pelko_lib::exec {

inline constexpr auto kRemoteIdleSleep = std::chrono::milliseconds(8);

struct RemoteRun {
  shell::AppHandle app;
  std::string exec_id;
  std::string host_id;
  sessions::SshProfile profile;
  std::vector<std::string> argv;
  std::string cwd;
  std::optional<std::unordered_map<std::string, std::string>> env;
  std::shared_ptr<std::atomic<bool>> cancel;
  bool interactive = true;
  std::optional<Receiver<Frame>> input;
  // The run's output is read only while the page keeps up.
  std::shared_ptr<FlowGate> flow;
  // The page takes the output as text (see RunOutputEvents).
  bool text = false;
};

// Thread body; ends with exactly one exec-exit for the run.
void remote_exec(RemoteRun run);

}  // namespace pelko_lib::exec
