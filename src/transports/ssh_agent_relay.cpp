/*
 * Carries bytes between channels of an SSH session and the local agent's Unix socket, one agent
 * connection per channel. Each pass of `serve` takes in newly arrived channels, moves what it can
 * in both directions and drops the links that are finished. A side that would block ends its step,
 * and the bytes stay in the link's two buffers for a later pass. Closing and freeing a channel are
 * likewise retried over passes, so `serve` has to be called repeatedly.
 */
#include "transports/ssh_agent_relay.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pelko_lib::transports {
namespace {

// An agent message is at most 256 KiB; a side that sends more than that
// unanswered waits until the other has taken some.
constexpr std::size_t kBufferLimit = 256 * 1024;
constexpr std::size_t kChunk = 16 * 1024;

}  // namespace

struct AgentRelay::Link {
  LIBSSH2_CHANNEL* channel = nullptr;
  int fd = -1;
  // Set before the attempt, so a failed connection is not tried again.
  bool connected = false;  // the agent connection was tried
  std::string to_agent, to_server;
  bool agent_ended = false, server_ended = false;
  // Moves forward only. Closing and Freeing are kept between passes because libssh2 may answer
  // EAGAIN to either step.
  enum class State { Open, Closing, Freeing, Gone } state = State::Open;

  ~Link() {
    if (fd >= 0) ::close(fd);
  }
  void close_agent() {
    if (fd >= 0) ::close(fd);
    // Keeps a repeated call or the destructor from closing a descriptor number that may by then
    // belong to something else.
    fd = -1;
  }
};

AgentRelay::AgentRelay(sessions::SshSessionPtr session, std::string host)
    : session_(std::move(session)), host_(std::move(host)) {}

// Channels still open go with the session, which frees them.
AgentRelay::~AgentRelay() = default;

std::string AgentRelay::agent_socket() {
  const char* path = std::getenv("SSH_AUTH_SOCK");
  return path ? std::string(path) : std::string();
}

void AgentRelay::report(const std::string& what) const {
  std::fprintf(stderr, "agent forwarding for %s: %s\n", host_.c_str(), what.c_str());
}

// True when bytes moved, a channel arrived or one got further in closing. The session lock is held
// throughout, since libssh2 allows one thread at a time on a session.
bool AgentRelay::serve() {
  auto lock = session_->lock();
  for (LIBSSH2_CHANNEL* channel : arrived_) {
    auto link = std::make_unique<Link>();
    link->channel = channel;
    links_.push_back(std::move(link));
  }
  bool moved = !arrived_.empty();
  arrived_.clear();
  // The call stands left of `||` so that earlier movement can't short-circuit it and leave later
  // links unserved.
  for (auto& link : links_) moved = serve(*link) || moved;
  std::erase_if(links_, [](const auto& link) { return link->state == Link::State::Gone; });
  return moved;
}

bool AgentRelay::serve(Link& link) {
  bool moved = false;
  if (link.state == Link::State::Open && !link.connected) {
    link.connected = true;
    const std::string path = agent_socket();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string why;
    if (path.empty()) {
      why = "no local ssh agent (SSH_AUTH_SOCK is not set)";
    } else if (path.size() >= sizeof address.sun_path) {
      why = "the local agent's socket path is too long";
    } else {
      std::memcpy(address.sun_path, path.data(), path.size());
      link.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (link.fd < 0 || ::connect(link.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        why = "the local agent could not be reached at " + path + ": " + std::strerror(errno);
        link.close_agent();
      }
    }
    if (!why.empty()) {
      report(why);
      link.state = Link::State::Closing;
    }
  }

  if (link.state == Link::State::Open) {
    char buffer[kChunk];
    // The limit is checked before each read, so the buffer can pass it by almost one chunk: 262143
    // bytes held plus 16384 read gives 278527.
    while (!link.server_ended && link.to_agent.size() < kBufferLimit) {
      ssize_t n = libssh2_channel_read_ex(link.channel, 0, buffer, sizeof buffer);
      if (n == LIBSSH2_ERROR_EAGAIN) break;
      if (n <= 0) {
        link.server_ended = true;
        break;
      }
      link.to_agent.append(buffer, std::size_t(n));
      moved = true;
    }
    if (libssh2_channel_eof(link.channel)) link.server_ended = true;
    while (!link.agent_ended && !link.to_agent.empty()) {
      // MSG_NOSIGNAL turns a write to a closed agent into an error here instead of a SIGPIPE that
      // could end the process.
      ssize_t n = ::send(link.fd, link.to_agent.data(), link.to_agent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
      if (n <= 0) {
        link.agent_ended = true;
        break;
      }
      link.to_agent.erase(0, std::size_t(n));
      moved = true;
    }
    while (!link.agent_ended && link.to_server.size() < kBufferLimit) {
      ssize_t n = ::recv(link.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
      if (n <= 0) {
        link.agent_ended = true;
        break;
      }
      link.to_server.append(buffer, std::size_t(n));
      moved = true;
    }
    while (!link.to_server.empty()) {
      ssize_t n = libssh2_channel_write_ex(link.channel, 0, link.to_server.data(), link.to_server.size());
      if (n == LIBSSH2_ERROR_EAGAIN || n == 0) break;
      if (n < 0) {
        link.server_ended = true;
        // These bytes can't be delivered any more; left in place, they would keep both closing
        // conditions below from holding.
        link.to_server.clear();
        break;
      }
      link.to_server.erase(0, std::size_t(n));
      moved = true;
    }
    // The server's side ends a request's connection; an agent that goes
    // first has died or refused, which the client on the server then sees
    // as a failed agent request.
    if (link.agent_ended && link.to_server.empty()) {
      if (!link.server_ended) report("the local agent closed the connection before answering");
      link.state = Link::State::Closing;
    } else if (link.server_ended && link.to_agent.empty() && link.to_server.empty()) {
      link.state = Link::State::Closing;
    }
  }

  if (link.state == Link::State::Closing) {
    link.close_agent();
    int rc = libssh2_channel_close(link.channel);
    // Any result but EAGAIN moves on, errors included, so a broken channel still gets freed.
    if (rc != LIBSSH2_ERROR_EAGAIN) {
      link.state = Link::State::Freeing;
      moved = true;
    }
  }
  if (link.state == Link::State::Freeing) {
    int rc = libssh2_channel_free(link.channel);
    if (rc != LIBSSH2_ERROR_EAGAIN) {
      link.state = Link::State::Gone;
      moved = true;
    }
  }
  return moved;
}

}  // namespace pelko_lib::transports
