#include "remote_desktop/desktop_relay.h"

#include <poll.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/encoding.h"

namespace pelko_lib::remote_desktop {
namespace {

class Relay {
 public:
  explicit Relay(RelayStart start) : s_(std::move(start)), buffer_(kReadBufferBytes) {}

  void run() {
    (void)s_.app.emit("rd-status", rd_status(s_.id, "open", nullptr));
    while (!reason_) {
      if (s_.stop->load()) {
        reason_ = "closed by client";
        break;
      }
      bool idle = true;
      // Emptied before the queue is looked at: input queued after this
      // rings it again, so the wait below cannot miss it.
      s_.wake->drain();
      while (!reason_) {
        auto got = s_.input.try_recv();
        if (got.status != Receiver<InputChunk>::Status::Item) break;
        idle = false;
        write_all(*got.item);
      }
      if (reason_) break;
      if (read_once()) idle = false;
      if (!reason_ && idle) wait(false);
    }
    finish();
  }

 private:
  LIBSSH2_CHANNEL* raw() const { return s_.channel->raw(); }
  sessions::SshSession& session() const { return s_.channel->session(); }

  // Writes the chunk whole, in order. While the server takes nothing, its
  // output is still read and delivered: a server that echoes (as VNC peers
  // and `cat` do) stops reading once its own output is not taken, and the
  // two would otherwise wait on each other for ever.
  void write_all(const InputChunk& chunk) {
    std::size_t done = 0;
    while (done < chunk.size()) {
      ssize_t n;
      {
        auto l = session().lock();
        n = libssh2_channel_write_ex(raw(), 0, reinterpret_cast<const char*>(chunk.data()) + done,
                                     chunk.size() - done);
      }
      if (n > 0) {
        done += std::size_t(n);
        continue;
      }
      // In non-blocking mode the library answers 0 as well as would-block
      // while the server's window is shut: both mean "not yet".
      if (n != 0 && n != LIBSSH2_ERROR_EAGAIN) {
        reason_ = "input write failed: " + error_text(int(n));
        return;
      }
      if (s_.stop->load()) {
        reason_ = "closed by client";
        return;
      }
      const bool moved = read_once();
      if (reason_) return;
      if (!moved) wait(true);
    }
  }

  // Waits until the session's socket has something to read (while the gate
  // is open, or while a write waits for the server's window, which comes in
  // on the socket as well) or can take what the session holds, or the wake
  // rang (input, an acknowledgement, the stop).
  void wait(bool writing) {
    int directions;
    {
      auto l = session().lock();
      directions = libssh2_session_block_directions(session().raw());
    }
    short events = 0;
    if (writing || s_.flow->open()) events |= POLLIN;
    if (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) events |= POLLOUT;
    // A negative descriptor is skipped by poll.
    pollfd fds[2] = {{s_.wake->fd(), POLLIN, 0}, {events ? session().socket() : -1, events, 0}};
    const auto limit = s_.wake->fd() < 0 ? kWakelessStep : kWaitLimit;
    (void)::poll(fds, 2, int(limit.count()));
  }

  // One read of at most one buffer; true when bytes were delivered. Sets
  // the end reason at the end of the stream or on a failure. While the page
  // is behind, nothing is read: the bytes wait in the channel, whose window
  // then stops the server. The end of the stream is noticed only after all
  // that came before it has been read, so it never overtakes data.
  bool read_once() {
    if (!s_.flow->open()) return false;
    ssize_t n;
    bool eof;
    {
      auto l = session().lock();
      n = libssh2_channel_read_ex(raw(), 0, buffer_.data(), buffer_.size());
      eof = libssh2_channel_eof(raw()) == 1;
    }
    if (n > 0) {
      emit_data(std::size_t(n));
      if (eof) reason_ = "server sent EOF";
      return true;
    }
    if (n == 0 || n == LIBSSH2_ERROR_EAGAIN) {
      if (eof) reason_ = n == 0 ? "server closed the connection" : "server sent EOF";
      return false;
    }
    reason_ = "read failed: " + error_text(int(n));
    return false;
  }

  void emit_data(std::size_t n) {
    // The hot path: Base64 and a number need no escaping, so the payload is
    // written directly, members in key order as the bridge writes objects.
    std::string payload;
    payload.reserve((n + 2) / 3 * 4 + 32);
    payload += "{\"data\":\"";
    payload += base64_encode(std::string_view(buffer_.data(), n));
    payload += "\",\"id\":";
    payload += std::to_string(s_.id);
    payload += '}';
    s_.flow->sent(n);
    (void)s_.app.emit_text("rd-data", std::move(payload));
  }

  std::string error_text(int code) const {
    auto l = session().lock();
    return sessions::ssh_error(session().raw(), code).text();
  }

  void finish() {
    sessions::SshSessionPtr session_ref = s_.channel->session_ptr();
    {
      auto l = session_ref->lock();
      (void)libssh2_channel_close(raw());  // sends EOF and close; the outcome does not matter
    }
    // Freeing the channel and the session must not stop half way (a
    // non-blocking free gives up at the first would-block): blocking, with
    // a short limit for a server that no longer answers.
    session_ref->set_timeout(kCloseLimit);
    session_ref->set_blocking(true);
    s_.channel.reset();
    session_ref.reset();
    // From now on sends fail: the queue has no reader.
    s_.input.reset();
    (void)s_.app.emit("rd-status", rd_status(s_.id, "closed", reason_->c_str()));
  }

  RelayStart s_;
  std::vector<char> buffer_;
  std::optional<std::string> reason_;
};

}  // namespace

Json rd_status(std::uint32_t id, const char* state, const char* message) {
  return Json{{"id", id}, {"state", state}, {"message", message ? Json(message) : Json()}};
}

void run_desktop_relay(RelayStart start) { Relay(std::move(start)).run(); }

}  // namespace pelko_lib::remote_desktop
