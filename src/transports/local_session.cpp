#include "transports/local_session.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "lib/bridge.h"
#include "platform/pty.h"
#include "platform/known_folders.h"
#include "sessions/session_events.h"
#include "transports/shell_hooks.h"

namespace pelko_lib::transports {
namespace {

namespace fs = std::filesystem;
using sessions::SessionCommand;

constexpr std::size_t kReadBytes = 8192;
constexpr std::size_t kMaxTmuxNameChars = 128;

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// The program when no argument vector is given: PELKO_SHELL (even empty),
// else the user's shell; however it was chosen, a bash or zsh gets the
// working-folder hook.
platform::PtyProgram default_program() {
  platform::PtyProgram p;
  if (const char* chosen = std::getenv("PELKO_SHELL")) {
    p.program = chosen;
  } else if (const char* shell = std::getenv("SHELL"); shell && *shell) {
    p.program = shell;
  } else {
    p.program = platform::login_shell().value_or("/bin/sh");
  }
  if (auto hook = shell_hook_for(p.program)) {
    p.args = std::move(hook->args);
    p.env = std::move(hook->env);
  }
  return p;
}

// The starting folder: `cwd` with "~" and "~/" expanded, which must be an
// existing folder; the home folder when `cwd` is blank (none when unknown).
Result<std::optional<std::string>> starting_directory(const std::optional<std::string>& cwd) {
  auto home = platform::home_folder();
  if (!cwd || blank(*cwd)) return home ? std::optional<std::string>(home->string()) : std::nullopt;
  std::string path = *cwd;
  if (path == "~" || path.starts_with("~/")) {
    if (!home) return fail("no home directory");
    path = path == "~" ? home->string() : (*home / path.substr(2)).string();
  }
  auto missing = [&] { return fail("starting directory does not exist: " + path); };
  // A NUL would cut the path short as a C string; it can name no folder.
  if (path.find('\0') != std::string::npos || !path.starts_with('/')) return missing();
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return missing();
  return std::optional<std::string>(path);
}

void pty_session_reader(shell::AppHandle app, sessions::SessionLink link, std::shared_ptr<platform::Pty> pty) {
  if (!sessions::wait_for_start(link)) {
    sessions::emit_session_exit(app, link.id, std::nullopt);
    return;
  }
  std::string buffer(kReadBytes, '\0');
  for (;;) {
    // While the page is behind, the pty is not read: the program blocks in
    // its write, and input (Ctrl+C among it) still reaches it at once.
    link.flow->wait_open();
    auto n = pty->read(buffer);
    if (!n || *n == 0) break;
    sessions::emit_session_output(app, link, std::string_view(buffer.data(), *n));
  }
  sessions::emit_session_exit(app, link.id, std::nullopt);
}

void pty_session_control(Receiver<SessionCommand> commands, std::shared_ptr<sessions::ByteCounters> counters,
                         std::shared_ptr<std::atomic<bool>> closing, std::shared_ptr<sessions::ShellPid> shell_pid,
                         std::shared_ptr<FlowGate> flow, std::shared_ptr<platform::Pty> pty) {
  bool running = true;
  while (running) {
    auto command = commands.recv();
    if (!command) break;
    switch (command->kind) {
      case SessionCommand::Kind::Input:
        counters->up_bytes.fetch_add(command->data.size(), std::memory_order_relaxed);
        // A program that never reads its input must not keep a closed
        // session's process alive: the write gives up once it is closing.
        running = pty->write_all(command->data, closing.get()).has_value();
        break;
      case SessionCommand::Kind::Resize:
        (void)pty->resize({command->cols, command->rows});
        break;
      case SessionCommand::Kind::Close:
        running = false;
        break;
    }
  }
  {
    std::lock_guard lock(shell_pid->mutex);
    shell_pid->pid.reset();
  }
  pty->terminate_and_wait();
  pty->close();
  flow->close();  // a reader paused on the page reads the end and ends
}

}  // namespace

std::string sanitize_tmux_name(std::string_view name) {
  std::string out;
  std::size_t produced = 0;
  for (std::size_t i = 0; i < name.size() && produced < kMaxTmuxNameChars; ++produced) {
    unsigned char c = static_cast<unsigned char>(name[i++]);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out += keep ? static_cast<char>(c) : '_';
    // The continuation bytes of a UTF-8 sequence belong to the character just counted.
    while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
  }
  if (out.empty() || out.front() == '-') out.insert(out.begin(), 'x');
  return out;
}

std::string tmux_attach_line(std::string_view clean_name) {
  return "command -v tmux >/dev/null 2>&1 && exec tmux -u new-session -A -s '" + std::string(clean_name) +
         "' || printf 'pelko: could not start tmux; using a normal shell.\\n'\r";
}

Result<std::uint32_t> create_local_session(const shell::AppHandle& app, const LocalSessionRequest& request) {
  if (request.argv && !sessions::valid_session_argv(*request.argv)) return fail(sessions::kBadArgv);
  std::uint32_t id = app.state<sessions::AppState>().next_id();

  auto pty = platform::Pty::open({request.cols, request.rows});
  if (!pty) return fail(pty.error());
  platform::PtyProgram program;
  if (request.argv) {
    program.program = request.argv->front();
    program.args.assign(request.argv->begin() + 1, request.argv->end());
  } else {
    program = default_program();
  }
  program.env.emplace_back("TERM", "xterm-256color");
  program.env.emplace_back("COLORTERM", "truecolor");
  auto cwd = starting_directory(request.cwd);
  if (!cwd) return fail(cwd.error());
  program.cwd = *cwd;
  if (auto started = (*pty)->spawn(program); !started) return fail(started.error());

  if (request.persistent.value_or(false) && !request.argv && request.tmux_name) {
    auto line = tmux_attach_line(sanitize_tmux_name(*request.tmux_name));
    if (auto written = (*pty)->write_all(line); !written) return fail("tmux attach: " + written.error());
  }

  auto shell_pid = std::make_shared<sessions::ShellPid>();
  shell_pid->pid = (*pty)->pid();
  auto link = sessions::register_session(app, id, request.argv.has_value(), shell_pid);
  auto commands = std::move(link.commands);
  auto counters = link.counters;
  auto closing = link.closing;
  auto flow = link.flow;
  std::thread(pty_session_reader, app, std::move(link), *pty).detach();
  std::thread(pty_session_control, std::move(commands), std::move(counters), std::move(closing),
              std::move(shell_pid), std::move(flow), *pty)
      .detach();
  return id;
}

namespace {

const lib::BodyRegistration create_reg{"create_local_session", [](const lib::Call& c) -> Result<Json> {
  LocalSessionRequest request;
  request.cols = c.args.u16("cols");
  request.rows = c.args.u16("rows");
  request.cwd = c.args.opt<std::string>("cwd");
  request.argv = c.args.opt<std::vector<std::string>>("argv");
  request.persistent = c.args.opt<bool>("persistent");
  request.tmux_name = c.args.opt<std::string>("tmuxName");
  auto id = create_local_session(c.app, request);
  if (!id) return fail(id.error());
  return Json(*id);
}};

}  // namespace
}  // namespace pelko_lib::transports
