#pragma once
// The session registry and everything that shares its id counter: terminal
// sessions, SFTP connections, port forwards and the request ids of
// interactive SSH questions all draw from one 32-bit counter, so ids never
// collide. The first id handed out is 1.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "forwarding/forward_registry.h"
#include "sessions/session_registry.h"
#include "sessions/ssh_questions.h"
#include "sftp/sftp_table.h"

namespace pelko_lib::sessions {

class AppState {
 public:
  std::uint32_t next_id() { return counter_.fetch_add(1, std::memory_order_relaxed) + 1; }

  // Pending answers of interactive SSH questions (host keys, prompts).
  Questions questions;

  // Terminal sessions and their byte counters.
  SessionRegistry sessions;

  // Open SFTP connections by id.
  sftp::SftpTable sftp_connections;

  // Port forwards by id.
  forwarding::ForwardRegistry forwards;

 private:
  std::atomic<std::uint32_t> counter_{0};
};

}  // namespace pelko_lib::sessions
