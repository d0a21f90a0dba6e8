#include "transports/ssh_shell.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "lib/bridge.h"
#include "sessions/session_events.h"
#include "sessions/ssh_connect.h"
#include "transports/local_session.h"
#include "transports/ssh_agent_relay.h"
#include "transports/ssh_liveness.h"
#include "util/shell_quote.h"

namespace pelko_lib::transports {
namespace {

using namespace std::chrono_literals;
using sessions::SessionCommand;
using sessions::SshChannel;
using sessions::SshSessionPtr;

constexpr unsigned kWindowBytes = 2 * 1024 * 1024;
constexpr unsigned kPacketBytes = 32768;
constexpr std::size_t kReadBytes = 8192;
constexpr auto kIdleSleep = 8ms;
// Reads of one round before input and commands get their turn, so that a
// program flooding the terminal cannot keep typing, resizes or close out.
constexpr int kMaxReadsPerRound = 16;
// A window change that the socket cannot take at once is retried this long.
constexpr auto kResizeLimit = 2s;
// How long the end of a session waits for the server to confirm the close.
constexpr auto kCloseAnswerLimit = 1s;
// How long a command whose output has ended may take to send its status.
constexpr auto kStatusLimit = 5s;
constexpr std::string_view kTerminalType = "xterm-256color";

// What the session's callbacks reach through its abstract pointer.
struct SessionHooks {
  bool heard = false;  // set by the receive callback, on the session's thread
  AgentRelay* agent = nullptr;
};

// The hooks outlive the session (declared first), the relay ends before it.
struct SshShellStart {
  std::unique_ptr<SessionHooks> hooks = std::make_unique<SessionHooks>();
  SshSessionPtr session;
  std::unique_ptr<SshChannel> channel;
  std::unique_ptr<AgentRelay> agent;
};

// The server opened an auth-agent@openssh.com channel (the library has
// confirmed it). Without a relay it stays unserved and goes with the session.
LIBSSH2_AUTHAGENT_FUNC(agent_channel_opened) {
  (void)session;
  if (abstract && *abstract)
    if (AgentRelay* agent = static_cast<SessionHooks*>(*abstract)->agent) agent->opened(channel);
}

void decline_agent_forwarding(const std::string& host, const std::string& why) {
  std::fprintf(stderr, "agent forwarding request declined for %s: %s\n", host.c_str(), why.c_str());
}

std::string error_text(const SshSessionPtr& session, int code) {
  return sessions::ssh_error(session->raw(), code).text();
}

// Writes all of `bytes` on a blocking channel.
Result<void> write_blocking(const SshSessionPtr& session, LIBSSH2_CHANNEL* channel, std::string_view bytes) {
  auto lock = session->lock();
  while (!bytes.empty()) {
    ssize_t n = libssh2_channel_write_ex(channel, 0, bytes.data(), bytes.size());
    if (n < 0) return fail(error_text(session, static_cast<int>(n)));
    if (n == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<SshShellStart> start_ssh_shell(const shell::AppHandle& app, const SshSessionRequest& request) {
  auto session = sessions::ssh_connect(request.profile, sessions::PromptContext{app});
  if (!session) return fail(session.error());
  SshShellStart start;
  start.session = *session;
  auto lock = start.session->lock();
  LIBSSH2_SESSION* raw = start.session->raw();
  // The reader judges the link by what the server sends, so its keepalives
  // ask for an answer. This session makes no global request of its own that
  // a queued answer could be taken for.
  libssh2_keepalive_config(raw, 1, sessions::kKeepaliveIntervalSeconds);
  LIBSSH2_CHANNEL* channel = libssh2_channel_open_ex(raw, "session", 7, kWindowBytes, kPacketBytes, nullptr, 0);
  if (!channel) return fail(sessions::last_ssh_error(raw).text());
  start.channel = std::make_unique<SshChannel>(start.session, channel);
  int rc = libssh2_channel_request_pty_ex(channel, kTerminalType.data(), kTerminalType.size(), nullptr, 0,
                                          request.cols, request.rows, 0, 0);
  if (rc) return fail("pty: " + error_text(start.session, rc));
  if (request.profile.forward_agent.value_or(false)) {
    // Served before the remote side starts: a command may ask the agent at once.
    if (AgentRelay::agent_socket().empty()) {
      decline_agent_forwarding(request.profile.host, "no local ssh agent (SSH_AUTH_SOCK is not set)");
    } else {
      start.agent = std::make_unique<AgentRelay>(start.session, request.profile.host);
      start.hooks->agent = start.agent.get();
      *libssh2_session_abstract(raw) = start.hooks.get();
      libssh2_session_callback_set2(raw, LIBSSH2_CALLBACK_AUTHAGENT,
                                    reinterpret_cast<libssh2_cb_generic*>(&agent_channel_opened));
      rc = libssh2_channel_request_auth_agent(channel);
      if (rc) decline_agent_forwarding(request.profile.host, error_text(start.session, rc));
    }
  }
  if (request.argv) {
    rc = libssh2_channel_handle_extended_data2(channel, LIBSSH2_CHANNEL_EXTENDED_DATA_MERGE);
    if (rc) return fail(error_text(start.session, rc));
    std::string command = build_remote_command(request.cwd.value_or(""), *request.argv);
    rc = libssh2_channel_process_startup(channel, "exec", 4, command.data(), static_cast<unsigned>(command.size()));
    if (rc) return fail("exec: " + error_text(start.session, rc));
    return start;
  }
  rc = libssh2_channel_process_startup(channel, "shell", 5, nullptr, 0);
  if (rc) return fail("shell: " + error_text(start.session, rc));
  lock.unlock();
  if (request.profile.persistent.value_or(false)) {
    auto written = write_blocking(start.session, channel, tmux_attach_line(ssh_tmux_session_name(request.profile)));
    if (!written) return fail("tmux attach: " + written.error());
  }
  return start;
}

// The one worker of an SSH session: drains output before it writes input,
// keeps input that the channel could not take for later rounds (so input
// stays in order), and sleeps briefly only when a round moved nothing.
class SshReader {
 public:
  SshReader(shell::AppHandle app, sessions::SessionLink link, SshShellStart start, bool runs_command)
      : app_(std::move(app)), link_(std::move(link)), hooks_(std::move(start.hooks)),
        session_(std::move(start.session)), channel_(std::move(start.channel)), agent_(std::move(start.agent)),
        runs_command_(runs_command) {}

  void run() {
    session_->set_blocking(false);
    if (!sessions::wait_for_start(link_)) {
      finish(std::nullopt, false);
      return;
    }
    finish(rounds(), true);
  }

 private:
  LIBSSH2_CHANNEL* ch() const { return channel_->raw(); }

  // Runs rounds until the session ends; the end's message.
  std::optional<std::string> rounds() {
    std::string buffer(kReadBytes, '\0');
    hear_the_server();
    for (;;) {
      if (link_.closing->load()) return std::nullopt;
      if (auto dead = check_link()) return dead;
      bool idle = true;
      // While the page is behind the channel is not read, so its window
      // closes and the server stops reading the remote program's output;
      // input, resizes and the close request are still served.
      for (int reads = 0; reads < kMaxReadsPerRound && link_.flow->open(); ++reads) {
        ssize_t n;
        {
          auto lock = session_->lock();
          n = libssh2_channel_read_ex(ch(), 0, buffer.data(), buffer.size());
        }
        if (n == LIBSSH2_ERROR_EAGAIN) break;
        if (n == 0) return output_end();
        if (n < 0) return error(n);
        sessions::emit_session_output(app_, link_, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        idle = false;
      }
      if (agent_ && agent_->serve()) idle = false;
      {
        auto lock = session_->lock();
        if (libssh2_channel_eof(ch())) return output_end();
      }
      if (!pending_.empty()) {
        auto written = write_some();
        if (!written) return written.error();
        if (*written > 0) idle = false;
        if (offset_ < pending_.size()) {
          if (idle) idle_wait();
          continue;  // no commands while earlier input is still going out
        }
        pending_.clear();
        offset_ = 0;
      }
      auto taken = take_commands(idle);
      if (!taken) return taken.error();
      if (*taken == Next::End) return std::nullopt;
      if (*taken == Next::Wait && idle) idle_wait();
    }
  }

  // The server ended the output: the program's status follows it.
  std::optional<std::string> output_end() {
    output_ended_ = true;
    return std::nullopt;
  }

  // An idle round's pause; while the page is behind it ends as soon as the
  // page has caught up.
  void idle_wait() { link_.flow->idle(kIdleSleep); }

  // Every byte the library receives from the server proves the link alive.
  static LIBSSH2_RECV_FUNC(counting_recv) {
    ssize_t n = ::recv(socket, buffer, length, flags);
    if (n < 0) return -errno;  // as the library's own receive reports failures
    if (n > 0 && abstract && *abstract) static_cast<SessionHooks*>(*abstract)->heard = true;
    return n;
  }

  void hear_the_server() {
    auto lock = session_->lock();
    *libssh2_session_abstract(session_->raw()) = hooks_.get();
    libssh2_session_callback_set2(session_->raw(), LIBSSH2_CALLBACK_RECV,
                                  reinterpret_cast<libssh2_cb_generic*>(&counting_recv));
  }

  void stop_hearing() {
    auto lock = session_->lock();
    *libssh2_session_abstract(session_->raw()) = nullptr;
  }

  // Sends the keepalive when it is due and tells whether the server has
  // stayed silent too long; the end's message then.
  std::optional<std::string> check_link() {
    auto now = LinkWatch::Clock::now();
    if (hooks_->heard || !link_.flow->open()) watch_.heard(now);
    hooks_->heard = false;
    if (watch_.dead(now)) return dead_link_message(watch_.limit());
    // Only with nothing of ours half sent: the library would finish that
    // packet in place of the keepalive and report the keepalive as sent, or
    // finish the keepalive in place of the next write.
    if (!pending_.empty()) return std::nullopt;
    auto lock = session_->lock();
    if (libssh2_session_block_directions(session_->raw()) & LIBSSH2_SESSION_BLOCK_OUTBOUND) return std::nullopt;
    pollfd out{session_->socket(), POLLOUT, 0};
    if (::poll(&out, 1, 0) != 1 || !(out.revents & POLLOUT)) return std::nullopt;
    int next = 0;
    (void)libssh2_keepalive_send(session_->raw(), &next);
    return std::nullopt;
  }

  enum class Next { Round, Wait, End };

  // Takes commands without waiting; Round when input is left pending (the
  // next round starts at once), Wait when the queue is empty.
  std::expected<Next, std::optional<std::string>> take_commands(bool& idle) {
    for (;;) {
      auto got = link_.commands.try_recv();
      if (got.status == Receiver<SessionCommand>::Status::Empty) return Next::Wait;
      if (got.status == Receiver<SessionCommand>::Status::Closed) return Next::End;
      auto& command = *got.item;
      switch (command.kind) {
        case SessionCommand::Kind::Input: {
          link_.counters->up_bytes.fetch_add(command.data.size(), std::memory_order_relaxed);
          pending_ = std::move(command.data);
          offset_ = 0;
          while (offset_ < pending_.size()) {
            auto written = write_some();
            if (!written) return std::unexpected(written.error());
            if (*written == 0) return Next::Round;
          }
          pending_.clear();
          offset_ = 0;
          idle = false;
          break;
        }
        case SessionCommand::Kind::Resize:
          resize(command.cols, command.rows);
          break;
        case SessionCommand::Kind::Close:
          return Next::End;
      }
    }
  }

  // One write of the unwritten input; the bytes it took (0 when the channel
  // would block), or the end's message.
  std::expected<std::size_t, std::optional<std::string>> write_some() {
    ssize_t n;
    {
      auto lock = session_->lock();
      n = libssh2_channel_write_ex(ch(), 0, pending_.data() + offset_, pending_.size() - offset_);
    }
    if (n == LIBSSH2_ERROR_EAGAIN) return 0;
    if (n < 0) return std::unexpected(error(n));
    offset_ += static_cast<std::size_t>(n);
    return static_cast<std::size_t>(n);
  }

  void resize(std::uint16_t cols, std::uint16_t rows) {
    // A request the socket could not take whole must be finished before
    // anything else is sent; a failure is ignored.
    auto deadline = std::chrono::steady_clock::now() + kResizeLimit;
    for (;;) {
      int rc;
      {
        auto lock = session_->lock();
        rc = libssh2_channel_request_pty_size_ex(ch(), cols, rows, 0, 0);
      }
      if (rc != LIBSSH2_ERROR_EAGAIN || std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(1ms);
    }
  }

  std::optional<std::string> error(ssize_t code) {
    auto lock = session_->lock();
    return error_text(session_, static_cast<int>(code));
  }

  // The end is reported before anything waits on a server that may be gone:
  // the close goes out without waiting for its answer, then the connection is
  // cut, so a dead link or a server that does not answer cannot hold the end
  // back for the library's blocking-call limit, nor the release of the
  // channel. A command whose output ended is the exception: the server sends
  // its status after the output's end and before its close, and on a busy
  // link the status may still be on its way; reading it at once would report
  // a killed or failed command as a clean end. So its close is waited for
  // first, within a bound. A session the user closed ends at once as before.
  void finish(std::optional<std::string> message, bool started) {
    stop_hearing();
    {
      auto lock = session_->lock();
      libssh2_session_set_blocking(session_->raw(), 0);
      (void)libssh2_channel_close(ch());
    }
    bool wants_status = started && runs_command_ && !message;
    bool status_follows = wants_status && output_ended_;
    if (status_follows) wait_for_close_answer(kStatusLimit);
    if (wants_status) {
      auto lock = session_->lock();
      message = exit_message();
    }
    sessions::emit_session_exit(app_, link_.id, std::move(message));
    pending_.clear();
    if (!status_follows) wait_for_close_answer(kCloseAnswerLimit);
    ::shutdown(session_->socket(), SHUT_RDWR);
    agent_.reset();
    channel_.reset();
    session_.reset();
  }

  // A server that answers gets its close handshake, within a short bound.
  void wait_for_close_answer(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int rc;
      {
        auto lock = session_->lock();
        rc = libssh2_channel_close(ch());
        if (rc == 0) rc = libssh2_channel_wait_closed(ch());
      }
      if (rc != LIBSSH2_ERROR_EAGAIN || std::chrono::steady_clock::now() >= deadline) return;
      pollfd in{session_->socket(), POLLIN, 0};
      (void)::poll(&in, 1, 10);
    }
  }

  // A failed command's end; a signal counts as failure even though the
  // library then reports status 0.
  std::optional<std::string> exit_message() {
    char* signal = nullptr;
    std::size_t signal_len = 0;
    if (libssh2_channel_get_exit_signal(ch(), &signal, &signal_len, nullptr, nullptr, nullptr, nullptr) == 0 &&
        signal && signal_len > 0) {
      std::string name(signal, signal_len);
      libssh2_free(session_->raw(), signal);
      if (name.starts_with("SIG")) name.erase(0, 3);
      return "process killed by signal " + name;
    }
    int status = libssh2_channel_get_exit_status(ch());
    if (status != 0) return "process exited with code " + std::to_string(status);
    return std::nullopt;
  }

  shell::AppHandle app_;
  sessions::SessionLink link_;
  std::unique_ptr<SessionHooks> hooks_;  // outlives the session
  SshSessionPtr session_;
  std::unique_ptr<SshChannel> channel_;
  std::unique_ptr<AgentRelay> agent_;
  bool runs_command_;
  std::string pending_;
  std::size_t offset_ = 0;
  LinkWatch watch_{std::chrono::seconds(sessions::kKeepaliveIntervalSeconds), LinkWatch::Clock::now()};
  bool output_ended_ = false;  // the server ended the output (not the user the session)
};

const lib::BodyRegistration create_reg{"create_ssh_session", [](const lib::Call& c) -> Result<Json> {
  SshSessionRequest request;
  request.profile = sessions::profile_arg(c.args);
  request.cols = c.args.u16("cols");
  request.rows = c.args.u16("rows");
  request.argv = c.args.opt<std::vector<std::string>>("argv");
  request.cwd = c.args.opt<std::string>("cwd");
  auto id = create_ssh_session(c.app, request);
  if (!id) return fail(id.error());
  return Json(*id);
}};

}  // namespace

std::string dead_link_message(std::chrono::seconds silence) {
  return "connection lost: the server did not answer for " + std::to_string(silence.count()) + " seconds";
}

std::string ssh_tmux_session_name(const sessions::SshProfile& profile) {
  std::string port = std::to_string(profile.port);
  std::string readable = profile.username + "-" + profile.host + "-" + port;
  std::string clean;
  for (std::size_t i = 0; i < readable.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(readable[i]);
    if ((c & 0xC0) == 0x80) continue;  // the rest of a character already replaced
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    clean += keep ? static_cast<char>(c) : '-';
  }
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  std::string key = profile.username + '\0' + profile.host + '\0' + port;
  for (unsigned char c : key) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<std::uint32_t>((hash >> 32) ^ (hash & 0xFFFFFFFFULL)));
  return "pelko-" + clean + "-" + hex;
}

Result<std::uint32_t> create_ssh_session(const shell::AppHandle& app, const SshSessionRequest& request) {
  if (request.argv && !sessions::valid_session_argv(*request.argv)) return fail(sessions::kBadArgv);
  if (request.cwd && request.cwd->find('\0') != std::string::npos) return fail("starting directory contains NUL");
  std::uint32_t id = app.state<sessions::AppState>().next_id();
  auto start = start_ssh_shell(app, request);
  if (!start) return fail(start.error());
  auto link = sessions::register_session(app, id, request.argv.has_value());
  auto reader = std::make_shared<SshReader>(app, std::move(link), std::move(*start), request.argv.has_value());
  std::thread([reader] { reader->run(); }).detach();
  return id;
}

}  // namespace pelko_lib::transports
