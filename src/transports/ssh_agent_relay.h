#pragma once
// A forwarded agent: the server's auth-agent@openssh.com channels of one SSH
// shell session, each relayed to a connection of its own to the local agent
// ($SSH_AUTH_SOCK). Driven by the session's reader between its own rounds,
// never blocking on either side, so the shell's channel goes on whatever the
// agent does.
#include <libssh2.h>

#include <memory>
#include <string>
#include <vector>

#include "sessions/ssh_session.h"

namespace pelko_lib::transports {

class AgentRelay {
 public:
  AgentRelay(sessions::SshSessionPtr session, std::string host);
  ~AgentRelay();
  AgentRelay(const AgentRelay&) = delete;
  AgentRelay& operator=(const AgentRelay&) = delete;

  // Called by the library (under the session's lock) for each channel the
  // server opens; the channel is taken on at the next `serve`.
  void opened(LIBSSH2_CHANNEL* channel) { arrived_.push_back(channel); }

  // Moves what each channel and its agent connection have for each other;
  // true when anything moved. The session is non-blocking.
  bool serve();

  // The local agent's socket, or empty when none is set.
  static std::string agent_socket();

 private:
  struct Link;
  void report(const std::string& what) const;
  bool serve(Link& link);

  sessions::SshSessionPtr session_;
  std::string host_;
  std::vector<LIBSSH2_CHANNEL*> arrived_;
  std::vector<std::unique_ptr<Link>> links_;
};

}  // namespace pelko_lib::transports
