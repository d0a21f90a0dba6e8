#pragma once
// The host-key algorithms a server offers, read from its first key-exchange
// message as it arrives. libssh2 tells which key the server presented but
// not what else it could have presented, and host-key checking needs that to
// know which key the OpenSSH client would have been shown.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sessions/ssh_session.h"

namespace pelko_lib::sessions {

// Reads the server's side of a connection from its first byte: the lines
// before and including the version line, then clear-text packets up to the
// first SSH_MSG_KEXINIT. Pure; one connection per reader; not thread-safe.
class KexInitReader {
 public:
  void feed(std::span<const unsigned char> bytes);
  // True once the offer was read or the stream cannot hold one.
  bool done() const { return stage_ == Stage::Done; }
  // The server's host-key algorithms in its order; none until read, or when
  // the stream did not look like SSH.
  const std::optional<std::vector<std::string>>& host_key_algorithms() const { return algorithms_; }

 private:
  enum class Stage { Lines, Packets, Done };
  void feed_line_byte(unsigned char c);
  bool take_packet();  // false while the packet is incomplete
  void parse_kexinit(std::span<const unsigned char> payload);

  Stage stage_ = Stage::Lines;
  std::string line_;
  std::size_t line_bytes_ = 0;
  std::vector<unsigned char> packet_;
  int packets_ = 0;
  std::optional<std::vector<std::string>> algorithms_;
};

// Watches the server's offer while the handshake runs: from construction it
// reads every byte libssh2 receives on `session`, until `finish` (or
// destruction) puts libssh2's own receiving back. Make it before the
// handshake and finish it before anything else uses the session's abstract
// pointer (keyboard-interactive authentication does).
class HostKeyOfferWatch {
 public:
  explicit HostKeyOfferWatch(SshSession& session);
  ~HostKeyOfferWatch() { finish(); }
  HostKeyOfferWatch(const HostKeyOfferWatch&) = delete;
  HostKeyOfferWatch& operator=(const HostKeyOfferWatch&) = delete;

  // Stops watching (takes the session's lock); the offer seen so far.
  std::optional<std::vector<std::string>> finish();

 private:
  SshSession* session_;
  libssh2_cb_generic* previous_recv_ = nullptr;
  void* previous_abstract_ = nullptr;
  KexInitReader reader_;
};

}  // namespace pelko_lib::sessions
