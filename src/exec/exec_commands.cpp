// The command-run commands: exec_run starts a run and returns its execId at
// once; exec_write offers one standard-input frame; exec_cancel stops a run.
#include <cctype>
#include <optional>
#include <string>

#include "exec/exec_state.h"
#include "exec/local_launch.h"
#include "exec/remote_exec.h"
#include "exec/run_events.h"
#include "lib/bridge.h"
#include "platform/child_process.h"
#include "platform/thread.h"
#include "sessions/ssh_profile.h"
#include "util/encoding.h"

namespace pelko_lib::exec {
namespace {

inline constexpr std::size_t kStdinFrameLimitBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kStdinQueueFrames = 2;
// What a page may ask a run to keep of each stream while it is behind.
inline constexpr std::size_t kMaxKeepLastBytes = 64 * 1024 * 1024;

bool valid_env_name(const std::string& name) {
  if (name.empty()) return false;
  auto ascii_letter = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto first = static_cast<unsigned char>(name[0]);
  if (first != '_' && !ascii_letter(first)) return false;
  for (unsigned char c : name)
    if (c != '_' && !ascii_letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

Result<Json> exec_run(const lib::Call& c) {
  const auto& location = c.args.location("location");
  const auto& argv = c.args.text_list("argv");
  const auto& cwd = c.args.text("cwd");
  auto env = c.args.opt<lib::TextMap>("env");
  const bool stdin_open = c.args.opt<bool>("stdinOpen").value_or(false);
  // The page reads the output as text only: it comes as text (no Base64 to
  // undo, no decoding in the page).
  const bool text = c.args.opt<bool>("text").value_or(false);
  // The page keeps only what the last this many bytes of each stream make:
  // a local run drops older output while the page is behind instead of
  // pausing the command. A remote run pauses as ever (its channel's window
  // holds the command).
  const std::uint64_t keep_last = c.args.opt<std::uint64_t>("keepLast").value_or(0);
  if (keep_last > kMaxKeepLastBytes)
    return fail("keepLast must be at most " + std::to_string(kMaxKeepLastBytes) + " bytes");

  if (argv.empty()) return fail("argv must not be empty");
  if (env)
    for (auto& [name, value] : *env)
      if (!valid_env_name(name)) return fail("invalid environment variable name: " + name);

  auto& state = c.app.state<ExecState>();
  const std::string exec_id = uuid_v4();
  auto flow = std::make_shared<FlowGate>();
  std::optional<Receiver<Frame>> input;
  if (stdin_open) {
    auto [tx, rx] = make_channel<Frame>(kStdinQueueFrames);
    state.open_stdin(exec_id, std::move(tx));
    input = std::move(rx);
  }

  if (location.kind == lib::Location::Kind::Ssh) {
    auto profile = sessions::opt_profile_arg(c.args);
    if (!profile) {
      state.close_stdin(exec_id);
      return fail("ssh location requires a host profile");
    }
    // The exec request carries a C string: a NUL would cut the command short.
    platform::SpawnRequest as_spawned{argv, cwd};
    if (env) as_spawned.env.assign(env->begin(), env->end());
    if (auto nul = platform::nul_refusal(as_spawned)) {
      state.close_stdin(exec_id);
      return fail(*nul);
    }
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    state.register_job(exec_id, ExecJob{nullptr, cancel, flow});
    RemoteRun run{c.app, exec_id, location.host_id, std::move(*profile), argv, cwd, std::move(env), cancel,
                  c.args.opt<bool>("interactive").value_or(true), std::move(input), flow, text};
    platform::spawn_detached("exec-remote", [run = std::move(run)]() mutable { remote_exec(std::move(run)); });
    return Json(exec_id);
  }

  auto launch = spawn_local_exec(c.app, exec_id, argv, cwd, env ? &*env : nullptr, std::move(input), flow, text,
                                 static_cast<std::size_t>(keep_last));
  if (!launch) {
    state.close_stdin(exec_id);
    return fail(launch.error());
  }
  state.register_job(exec_id, ExecJob{launch->child, launch->cancel, flow});
  launch->watch_end();
  return Json(exec_id);
}

Result<Json> exec_write(const lib::Call& c) {
  const auto& exec_id = c.args.text("execId");
  const auto& data = c.args.text("data");
  if (data.size() > kStdinFrameLimitBytes) return fail("exec stdin frame exceeds 8 MiB");
  switch (c.app.state<ExecState>().offer_stdin(exec_id, data)) {
    case StdinOffer::Queued: return Json();
    case StdinOffer::NoQueue: return fail("exec stdin is closed");
    case StdinOffer::BusyOrClosed: break;
  }
  return fail("exec stdin is busy or closed");
}

Result<Json> exec_cancel(const lib::Call& c) {
  c.app.state<ExecState>().cancel(c.args.text("execId"));
  return Json();
}

const lib::BodyRegistration reg_run{"exec_run", exec_run};
const lib::BodyRegistration reg_write{"exec_write", exec_write};
const lib::BodyRegistration reg_cancel{"exec_cancel", exec_cancel};

}  // namespace
}  // namespace pelko_lib::exec
