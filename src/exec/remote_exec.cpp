#include "exec/remote_exec.h"

#include <libssh2.h>
#include <libssh2_sftp.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <thread>

#include "exec/remote_command.h"
#include "exec/run_events.h"
#include "sessions/ssh_connect.h"
#include "sftp/sftp_error.h"
#include "util/encoding.h"

namespace pelko_lib::exec {
namespace {

using sessions::SshChannel;
using sessions::SshSessionPtr;

struct End {
  std::optional<int> code;
  std::optional<std::string> signal;
  std::optional<std::string> error;
  bool keep_session = false;
};
End failed(std::string text) { return End{std::nullopt, std::nullopt, std::move(text)}; }
End cancelled() { return End{std::nullopt, "SIGTERM", std::nullopt}; }

Result<SshSessionPtr> connect(const RemoteRun& run) {
  std::optional<sessions::PromptContext> context;
  if (run.interactive) context = sessions::PromptContext{run.app};
  return sessions::ssh_connect(run.profile, context);
}

std::unique_ptr<SshChannel> open_channel(const SshSessionPtr& session) {
  auto l = session->lock();
  LIBSSH2_CHANNEL* ch = libssh2_channel_open_session(session->raw());
  l.unlock();
  if (!ch) return nullptr;
  return std::make_unique<SshChannel>(session, ch);
}

// Writes the environment file over SFTP; the failure text when it fails.
std::optional<std::string> stage_env(const SshSessionPtr& session, const std::string& path,
                                     const std::string& content) {
  auto l = session->lock();
  LIBSSH2_SESSION* raw = session->raw();
  LIBSSH2_SFTP* sftp = libssh2_sftp_init(raw);
  if (!sftp) return "stage env: sftp subsystem: " + sftp::sftp_error_text(raw, nullptr);
  std::optional<std::string> error;
  LIBSSH2_SFTP_HANDLE* file =
      libssh2_sftp_open_ex(sftp, path.data(), static_cast<unsigned>(path.size()),
                           LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL, 0600, LIBSSH2_SFTP_OPENFILE);
  if (!file) {
    error = "stage env: open: " + sftp::sftp_error_text(raw, sftp);
  } else {
    std::size_t done = 0;
    while (done < content.size()) {
      ssize_t n = libssh2_sftp_write(file, content.data() + done, content.size() - done);
      if (n < 0) {
        error = "stage env: write: " + sftp::sftp_error_text(raw, sftp);
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    libssh2_sftp_close_handle(file);
  }
  libssh2_sftp_shutdown(sftp);
  return error;
}

// Removes a staged file the command never sourced; every failure ignored.
void unstage_env(const SshSessionPtr& session, const std::optional<std::string>& path) {
  if (!path) return;
  auto l = session->lock();
  LIBSSH2_SFTP* sftp = libssh2_sftp_init(session->raw());
  if (!sftp) return;
  libssh2_sftp_unlink_ex(sftp, path->data(), static_cast<unsigned>(path->size()));
  libssh2_sftp_shutdown(sftp);
}

// Gives up a run's channel and, with it, the connection: end-of-file and
// close go to the server without waiting for its answer (a command that
// goes on running would hold that answer back), then the connection is cut,
// so freeing the channel and the session cannot wait for the server either.
void close_and_drop(SshChannel& channel) {
  channel.session().set_blocking(false);
  auto l = channel.session().lock();
  libssh2_channel_send_eof(channel.raw());
  libssh2_channel_close(channel.raw());
  ::shutdown(channel.session().socket(), SHUT_RDWR);
}

// A round that moved nothing waits for the server instead of a fixed pause,
// so output and the command's end are read as soon as they arrive (a short
// command's end used to wait out the rest of a pause). Input frames and a
// cancel are still looked at after at most `period`.
void await_socket(int socket, int directions, std::chrono::milliseconds period) {
  short events = 0;
  if (directions & LIBSSH2_SESSION_BLOCK_INBOUND) events |= POLLIN;
  if (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) events |= POLLOUT;
  pollfd ready{socket, events ? events : short(POLLIN), 0};
  (void)::poll(&ready, 1, static_cast<int>(period.count()));
}

std::string ssh_text(const SshSessionPtr& session, int code) {
  return sessions::ssh_error(session->raw(), code).text();
}

// Everything between a connected session and the run's end report.
End run_on(RemoteRun& run, SshSessionPtr& session, RunOutputEvents& events) {
  auto channel = open_channel(session);
  if (!channel) {
    // An idle session may have died while it waited: one fresh connection.
    auto fresh = connect(run);
    if (!fresh) return failed(fresh.error());
    session = std::move(*fresh);
    channel = open_channel(session);
    if (!channel) {
      auto l = session->lock();
      return failed("channel: " + sessions::last_ssh_error(session->raw()).text());
    }
  }

  std::optional<std::string> staged;
  if (run.env && !run.env->empty()) {
    std::string path = "/tmp/.pelko-env-" + uuid_v4();
    if (auto error = stage_env(session, path, staged_env_content(*run.env, path))) return failed(*error);
    staged = path;
  }
  const std::string command = remote_run_command(staged, run.cwd, run.argv);

  if (run.cancel->load()) {
    unstage_env(session, staged);
    close_and_drop(*channel);
    return cancelled();
  }
  {
    auto l = session->lock();
    int rc = libssh2_channel_exec(channel->raw(), command.c_str());
    if (rc != 0) {
      std::string text = ssh_text(session, rc);
      l.unlock();
      unstage_env(session, staged);
      return failed("exec: " + text);
    }
    if (!run.input) libssh2_channel_send_eof(channel->raw());
  }

  session->set_blocking(false);
  std::array<char, kReadChunkBytes> buffer;
  std::optional<Frame> frame;
  std::size_t written = 0;
  for (;;) {
    if (run.cancel->load()) {
      session->set_blocking(true);
      unstage_env(session, staged);
      close_and_drop(*channel);
      return cancelled();
    }
    bool active = false;

    if (run.input) {
      if (!frame || written == frame->size()) {
        frame.reset();
        written = 0;
        if (auto next = run.input->try_recv(); next.item) frame = std::move(next.item);
      }
      if (frame && written < frame->size()) {
        auto l = session->lock();
        ssize_t n = libssh2_channel_write(channel->raw(), frame->data() + written, frame->size() - written);
        if (n == LIBSSH2_ERROR_EAGAIN) {
        } else if (n == 0) {
          return failed("SSH stdin closed");
        } else if (n < 0) {
          return failed("SSH stdin: " + ssh_text(session, static_cast<int>(n)));
        } else {
          written += static_cast<std::size_t>(n);
          active = true;
        }
      }
    }

    // While the page is behind the channel is not read: its window closes
    // and the command waits in its writes; input and cancel still work.
    for (int stream_id : {0, SSH_EXTENDED_DATA_STDERR}) {
      if (!run.flow->open()) break;
      auto l = session->lock();
      ssize_t n = libssh2_channel_read_ex(channel->raw(), stream_id, buffer.data(), buffer.size());
      if (n == LIBSSH2_ERROR_EAGAIN) continue;
      if (n < 0) return failed("read: " + ssh_text(session, static_cast<int>(n)));
      l.unlock();
      if (n > 0) {
        run.flow->sent(static_cast<std::uint64_t>(n));
        events.emit(run.app, stream_id == 0 ? Stream::Stdout : Stream::Stderr,
                    std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        active = true;
      }
    }

    if (!active) {
      int eof;
      bool queued;
      int directions;
      {
        auto l = session->lock();
        eof = libssh2_channel_eof(channel->raw());
        queued = libssh2_poll_channel_read(channel->raw(), 0) > 0 || libssh2_poll_channel_read(channel->raw(), 1) > 0;
        directions = libssh2_session_block_directions(session->raw());
      }
      if (eof) break;
      if (!run.flow->open()) {
        // Output stays queued while the page is behind: it is no reason to
        // go round again, which would spin until the page caught up.
        run.flow->idle(kRemoteIdleSleep);
        continue;
      }
      if (queued) continue;  // read while the other stream was: no need to wait for the socket
      await_socket(session->socket(), directions, kRemoteIdleSleep);
    }
  }

  session->set_blocking(true);
  auto l = session->lock();
  if (int rc = libssh2_channel_close(channel->raw()); rc != 0) return failed("close: " + ssh_text(session, rc));
  if (int rc = libssh2_channel_wait_closed(channel->raw()); rc != 0)
    return failed("wait_closed: " + ssh_text(session, rc));

  // A status of 0 also comes back when the server sent none, so the signal
  // is asked first: a killed command never reads as a success.
  char* signal_name = nullptr;
  std::size_t signal_len = 0;
  if (libssh2_channel_get_exit_signal(channel->raw(), &signal_name, &signal_len, nullptr, nullptr, nullptr,
                                      nullptr) == 0 &&
      signal_name) {
    std::string name(signal_name, signal_len);
    libssh2_free(session->raw(), signal_name);
    return End{std::nullopt, std::move(name), std::nullopt, true};
  }
  int status = libssh2_channel_get_exit_status(channel->raw());
  return End{status, std::nullopt, std::nullopt, true};
}

}  // namespace

void remote_exec(RemoteRun run) {
  const std::string key = profile_key(run.profile);
  auto& state = run.app.state<ExecState>();
  SshSessionPtr session = state.take_idle(run.host_id, key);
  End end;
  if (!session) {
    auto connected = connect(run);
    if (connected) session = std::move(*connected);
    else end = failed(connected.error());
  }
  RunOutputEvents events(run.exec_id, run.text);
  if (session) end = run_on(run, session, events);
  if (session && end.keep_session) state.return_idle(run.host_id, key, std::move(session));
  session.reset();
  run.input.reset();
  events.end(run.app, Stream::Stdout);
  events.end(run.app, Stream::Stderr);
  emit_exec_exit(run.app, state, run.exec_id, end.code, std::move(end.signal), std::move(end.error));
}

}  // namespace pelko_lib::exec
