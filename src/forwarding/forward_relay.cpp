#include "forwarding/forward_relay.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <list>
#include <optional>
#include <vector>

#include "forwarding/proxy_handshake.h"
#include "forwarding/socket_pump.h"
#include "platform/fd_budget.h"
#include "platform/tcp.h"
#include "sessions/ssh_connect.h"
#include "sessions/ssh_socket.h"
#include "util/json.h"
#include "util/os_error.h"

namespace pelko_lib::forwarding {
namespace {

using Clock = std::chrono::steady_clock;
using platform::UniqueFd;
using sessions::SshChannel;
using sessions::SshSession;

constexpr std::size_t kHandshakeReadBytes = 4096;
constexpr std::string_view kTooManyConnections =
    "Too many open connections: a new client of this forward was refused";
constexpr std::string_view kTooManyHandshakes =
    "Too many proxy clients still in their handshake: the oldest was closed";
// After an accept that failed for want of resources (no descriptor left),
// the listener is left alone this long instead of being retried in a loop.
constexpr std::chrono::milliseconds kAcceptPause{100};
// The originator reported to the server for every direct-tcpip channel.
constexpr const char* kOriginHost = "127.0.0.1";
constexpr int kOriginPort = 22;

// A proxy client still telling where it wants to go.
struct Handshake {
  UniqueFd socket;
  ProxyHandshake parser;
  Clock::time_point deadline;
};

// A connection waiting for its channel. The front of the queue is the one
// libssh2 is opening: the library opens one channel at a time per session
// and resumes that open on the next call whatever its arguments, so an open
// whose client has gone is still driven to its end, and its channel closed.
struct ChannelRequest {
  UniqueFd socket;  // empty once the client was given up
  std::string host;
  std::uint16_t port = 0;
  std::optional<ProxyKind> proxy;  // dynamic forwards: which reply is due
  std::string rest;                // bytes the client sent after its request
  Clock::time_point deadline;
};

// A remote forward's forwarded channel while its local connection is made.
struct LocalConnect {
  std::unique_ptr<SshChannel> channel;
  std::vector<platform::SocketAddress> addresses;
  std::size_t next = 0;
  UniqueFd socket;
  Clock::time_point deadline;
  std::string last_error;
};

std::chrono::milliseconds until(Clock::time_point deadline, Clock::time_point now) {
  return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
}

class Relay {
 public:
  explicit Relay(RelayStart start) : s_(std::move(start)) {}
  void run();

 private:
  bool listen_remote();
  bool accept_step();
  bool handshake_step();
  bool pump_step();
  bool remote_accept_step();
  bool connect_step();
  bool open_step();
  bool closing_step();
  void retire(std::unique_ptr<SshChannel> channel) { closing_.push_back(std::move(channel)); }
  void wait(Clock::time_point now);
  void shut_down();

  void start_connect(LocalConnect& c);
  void give_up(ChannelRequest& r);
  void emit(std::string_view state, const std::optional<std::string>& message, std::optional<std::uint16_t> port = {}) {
    emit_forward_status(s_.app, s_.id, state, message, port);
  }
  SshSession& session() { return *s_.session; }
  const StopSignal* stop() const { return s_.stop.get(); }

  RelayStart s_;
  LIBSSH2_LISTENER* remote_listener_ = nullptr;
  Clock::time_point accept_paused_until_{};
  std::list<ChannelPump> pumps_;
  // Channels whose close the server has not answered yet.
  std::vector<std::unique_ptr<SshChannel>> closing_;
  std::vector<Handshake> handshakes_;
  std::deque<ChannelRequest> requests_;
  std::vector<LocalConnect> connects_;
  std::vector<pollfd> fds_;
  // Each overload is reported once, until it is over.
  bool fds_exhausted_reported_ = false;
  bool handshakes_full_reported_ = false;
};

void Relay::run() {
  if (std::holds_alternative<RemoteTarget>(s_.kind) && !listen_remote()) return;
  session().set_blocking(false);
  if (!std::holds_alternative<RemoteTarget>(s_.kind)) emit("listening", std::nullopt);
  while (!stop()->is_set()) {
    bool moved = accept_step();
    moved |= handshake_step();
    moved |= connect_step();
    moved |= pump_step();
    // The calls that read the session come after the pumps, so what they
    // read for a pump is seen by its readiness check below; the channel
    // opens come last, so no later read can take their answer unseen.
    moved |= closing_step();
    moved |= remote_accept_step();
    moved |= open_step();
    if (!moved) wait(Clock::now());
  }
  shut_down();
}

bool Relay::listen_remote() {
  const auto& target = std::get<RemoteTarget>(s_.kind);
  int bound = 0;
  {
    auto l = session().lock();
    // The library takes the first global reply that arrives for the
    // listen's answer, so no keepalive of this session asks for one: the
    // server's refusal of a keepalive would be read as the listen refused.
    libssh2_keepalive_config(session().raw(), 0, sessions::kKeepaliveIntervalSeconds);
    // Only the server's loopback: a remote forward is never opened to the
    // server's network.
    remote_listener_ = libssh2_channel_forward_listen_ex(session().raw(), "localhost", target.remote_port, &bound, 0);
    if (!remote_listener_) {
      const std::string text = sessions::last_ssh_error(session().raw()).text();
      l.unlock();
      emit("error", text);
      return false;
    }
  }
  emit("listening", std::nullopt, static_cast<std::uint16_t>(bound));
  return true;
}

bool Relay::accept_step() {
  const auto now = Clock::now();
  if (!s_.listener || now < accept_paused_until_) return false;
  UniqueFd client(::accept4(s_.listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!client) {
    // Nothing waiting, or a failed accept: both ignored, but a listener
    // that stays readable while accepts fail would spin the relay.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
      accept_paused_until_ = now + kAcceptPause;
    return false;
  }
  // The descriptors kept for the rest of the program are never a client's.
  if (!platform::client_fd_allowed(client.get())) {
    client.reset();
    if (!fds_exhausted_reported_) emit("error", std::string(kTooManyConnections));
    fds_exhausted_reported_ = true;
    return true;
  }
  fds_exhausted_reported_ = false;
  if (const auto* local = std::get_if<LocalTarget>(&s_.kind)) {
    requests_.push_back(ChannelRequest{std::move(client), local->remote_host, local->remote_port, std::nullopt, {},
                                       now + kChannelOpenLimit});
    return true;
  }
  if (handshakes_.size() >= kPendingHandshakeLimit) {
    handshakes_.erase(handshakes_.begin());  // the oldest, closed without a reply
    if (!handshakes_full_reported_) emit("error", std::string(kTooManyHandshakes));
    handshakes_full_reported_ = true;
  } else {
    handshakes_full_reported_ = false;
  }
  handshakes_.push_back(Handshake{std::move(client), {}, now + kHandshakeLimit});
  return true;
}

bool Relay::handshake_step() {
  bool moved = false;
  const auto now = Clock::now();
  char buffer[kHandshakeReadBytes];
  for (std::size_t i = 0; i < handshakes_.size();) {
    Handshake& h = handshakes_[i];
    bool done = false;
    const ssize_t n = ::recv(h.socket.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      moved = true;
      auto step = h.parser.feed(std::string_view(buffer, std::size_t(n)));
      // The replies are a few bytes on a fresh socket; one that cannot go
      // out at once ends the handshake.
      const bool sent = step.reply.empty() || socket_write_all(h.socket.get(), step.reply).has_value();
      if (step.state == ProxyHandshake::State::Ready && sent) {
        requests_.push_back(ChannelRequest{std::move(h.socket), std::move(step.target.host), step.target.port,
                                           step.target.protocol, h.parser.take_rest(), now + kChannelOpenLimit});
        done = true;
      } else {
        done = step.state != ProxyHandshake::State::NeedMore || !sent;
      }
      if (!done && now >= h.deadline) done = true;
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || now >= h.deadline) {
      done = true;  // closed early, failed, or out of time: closed without reply
      moved = true;
    }
    if (done) {
      handshakes_.erase(handshakes_.begin() + std::ptrdiff_t(i));
    } else {
      ++i;
    }
  }
  return moved;
}

bool Relay::pump_step() {
  bool moved = false;
  for (auto it = pumps_.begin(); it != pumps_.end();) {
    const PumpProgress p = it->pump();
    moved |= p.moved || !p.alive;
    if (!p.alive) {
      retire(it->take_channel());
      it = pumps_.erase(it);
    } else {
      ++it;
    }
  }
  return moved;
}

bool Relay::closing_step() {
  const auto before = closing_.size();
  std::erase_if(closing_, [&](const auto& channel) { return close_step(*channel, stop()); });
  return closing_.size() != before;
}

bool Relay::remote_accept_step() {
  if (!remote_listener_) return false;
  LIBSSH2_CHANNEL* raw = ssh_call(session(), stop(), [&] { return libssh2_channel_forward_accept(remote_listener_); });
  if (!raw) return false;  // nothing forwarded yet, or a failure: both ignored
  const auto& target = std::get<RemoteTarget>(s_.kind);
  LocalConnect c;
  c.channel = std::make_unique<SshChannel>(s_.session, raw);
  auto addresses = platform::resolve(target.local_host, target.local_port);
  if (!addresses) {
    c.last_error = addresses.error();
  } else if (addresses->empty()) {
    c.last_error = "could not resolve to any addresses";
  } else {
    c.addresses = std::move(*addresses);
    start_connect(c);
  }
  if (c.socket) {
    connects_.push_back(std::move(c));
  } else {
    emit("error", "local connect: " + c.last_error);
    retire(std::move(c.channel));
  }
  return true;
}

// Starts connecting to the next address; leaves `socket` empty when none
// is left.
void Relay::start_connect(LocalConnect& c) {
  c.socket.reset();
  while (c.next < c.addresses.size()) {
    const auto& a = c.addresses[c.next++];
    UniqueFd fd(::socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd || !platform::client_fd_allowed(fd.get())) {
      c.last_error = os_error_text(fd ? EMFILE : errno);
      continue;
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) == 0 || errno == EINPROGRESS) {
      c.socket = std::move(fd);
      c.deadline = Clock::now() + kLocalConnectLimit;
      return;
    }
    c.last_error = os_error_text(errno);
  }
}

bool Relay::connect_step() {
  bool moved = false;
  const auto now = Clock::now();
  for (std::size_t i = 0; i < connects_.size();) {
    LocalConnect& c = connects_[i];
    pollfd p{c.socket.get(), POLLOUT, 0};
    const bool ready = ::poll(&p, 1, 0) > 0;
    if (ready) {
      int error = 0;
      socklen_t len = sizeof error;
      ::getsockopt(c.socket.get(), SOL_SOCKET, SO_ERROR, &error, &len);
      if (error == 0) {
        pumps_.emplace_back(std::move(c.socket), std::move(c.channel), stop());
        connects_.erase(connects_.begin() + std::ptrdiff_t(i));
        moved = true;
        continue;
      }
      c.last_error = os_error_text(error);
    } else if (now >= c.deadline) {
      c.last_error = os_error_text(ETIMEDOUT);
    } else {
      ++i;
      continue;
    }
    moved = true;
    start_connect(c);
    if (c.socket) {
      ++i;
      continue;
    }
    emit("error", "local connect: " + c.last_error);
    retire(std::move(c.channel));
    connects_.erase(connects_.begin() + std::ptrdiff_t(i));
  }
  return moved;
}

void Relay::give_up(ChannelRequest& r) {
  if (!r.socket) return;
  if (r.proxy) (void)socket_write_all(r.socket.get(), proxy_failure_reply(*r.proxy));
  r.socket.reset();
}

bool Relay::open_step() {
  bool moved = false;
  const auto now = Clock::now();
  // Clients behind the open in progress may give up meanwhile.
  for (std::size_t i = 1; i < requests_.size();) {
    if (now >= requests_[i].deadline) {
      give_up(requests_[i]);
      requests_.erase(requests_.begin() + std::ptrdiff_t(i));
      moved = true;
    } else {
      ++i;
    }
  }
  while (!requests_.empty()) {
    ChannelRequest& r = requests_.front();
    LIBSSH2_CHANNEL* raw = nullptr;
    std::optional<sessions::SshError> error;
    if (r.host.find('\0') != std::string::npos) {
      error = sessions::SshError{LIBSSH2_ERROR_INVAL, "host name contains a NUL character"};
    } else {
      raw = ssh_call(session(), stop(), [&] {
        return libssh2_channel_direct_tcpip_ex(session().raw(), r.host.c_str(), r.port, kOriginHost, kOriginPort);
      });
      if (!raw) {
        auto l = session().lock();
        if (libssh2_session_last_errno(session().raw()) == LIBSSH2_ERROR_EAGAIN) {
          l.unlock();
          if (now >= r.deadline && r.socket) {
            give_up(r);
            moved = true;
          }
          break;
        }
        error = sessions::last_ssh_error(session().raw());
      }
    }
    moved = true;
    ChannelRequest done = std::move(r);
    requests_.pop_front();
    std::unique_ptr<SshChannel> channel = raw ? std::make_unique<SshChannel>(s_.session, raw) : nullptr;
    if (!done.socket) {
      if (channel) retire(std::move(channel));
      continue;
    }
    if (channel) {
      std::string reply = done.proxy ? std::string(proxy_success_reply(*done.proxy)) : std::string();
      pumps_.emplace_back(std::move(done.socket), std::move(channel), stop(), std::move(reply), std::move(done.rest));
    } else if (done.proxy) {
      give_up(done);  // the client hears the failure; no event
    } else {
      emit("error", error->text());
    }
  }
  return moved;
}

void Relay::wait(Clock::time_point now) {
  fds_.clear();
  fds_.push_back(pollfd{s_.stop->fd(), POLLIN, 0});
  auto limit = kIdleWaitLimit;
  if (s_.listener && now >= accept_paused_until_) fds_.push_back(pollfd{s_.listener.get(), POLLIN, 0});
  if (s_.listener && now < accept_paused_until_) limit = std::min(limit, until(accept_paused_until_, now));
  for (const auto& h : handshakes_) {
    fds_.push_back(pollfd{h.socket.get(), POLLIN, 0});
    limit = std::min(limit, until(h.deadline, now));
  }
  for (const auto& c : connects_) {
    fds_.push_back(pollfd{c.socket.get(), POLLOUT, 0});
    limit = std::min(limit, until(c.deadline, now));
  }
  bool session_read = remote_listener_ != nullptr || !requests_.empty() || !closing_.empty();
  for (const auto& r : requests_)
    if (r.socket) limit = std::min(limit, until(r.deadline, now));
  for (const auto& p : pumps_) {
    if (p.channel_ready()) return;
    p.add_waits(fds_, session_read);
  }
  if (session_read) fds_.push_back(pollfd{session().socket(), POLLIN, 0});
  // Without a stop descriptor the flag is looked at between short waits.
  if (s_.stop->fd() < 0) limit = std::min(limit, std::chrono::milliseconds(5));
  (void)::poll(fds_.data(), fds_.size(), int(limit.count()));
}

void Relay::shut_down() {
  // Every local socket and the listener go first: the port is free and no
  // client waits while the server is told.
  handshakes_.clear();
  for (auto& c : connects_) retire(std::move(c.channel));
  connects_.clear();
  requests_.clear();
  for (auto& p : pumps_) retire(p.take_channel());
  pumps_.clear();
  s_.listener.reset();
  // A server that stopped reading cannot hold the stop for long.
  session().set_timeout(kShutdownCallLimit);
  session().set_blocking(true);
  closing_.clear();
  if (remote_listener_) {
    auto l = session().lock();
    libssh2_channel_forward_cancel(remote_listener_);
    remote_listener_ = nullptr;
  }
  s_.session.reset();
  emit("closed", std::nullopt);
}

}  // namespace

void emit_forward_status(const shell::AppHandle& app, std::uint32_t id, std::string_view state,
                         const std::optional<std::string>& message, std::optional<std::uint16_t> port) {
  Json payload = {{"id", id}, {"state", state}, {"message", message ? Json(*message) : Json()}};
  if (port) payload["port"] = *port;
  (void)app.emit("forward-status", payload);
}

void run_forward_relay(RelayStart start) {
  Relay relay(std::move(start));
  relay.run();
}

}  // namespace pelko_lib::forwarding
