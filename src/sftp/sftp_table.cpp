/*
 * Keeps shared holders of connections in a map under one mutex. Holders leaving the map are moved
 * out first, so a connection's destructor does not run under the lock.
 */
#include "sftp/sftp_table.h"

#include <vector>

#include "sftp/sftp_connection.h"

namespace pelko_lib::sftp {

void SftpTable::insert(std::uint32_t id, SftpConnectionPtr connection) {
  SftpConnectionPtr replaced;  // released after the lock (ids are never reused, so never in practice)
  std::lock_guard lock(mutex_);
  // When the id is taken, `try_emplace` leaves `connection` unmoved, so it can still be stored
  // below.
  auto [it, inserted] = entries_.try_emplace(id, std::move(connection));
  if (!inserted) {
    replaced = std::move(it->second);
    it->second = std::move(connection);
  }
}

Result<SftpConnectionPtr> SftpTable::get(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return fail(kNoSuchSftpSession);
  // The copy is made under the lock and keeps the connection alive if another thread then removes
  // the id.
  return it->second;
}

SftpConnectionPtr SftpTable::remove(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  SftpConnectionPtr held = std::move(it->second);
  entries_.erase(it);
  return held;
}

void SftpTable::forget(const SftpConnectionPtr& connection) {
  std::vector<SftpConnectionPtr> dropped;  // the caller still holds one, so none is the last
  std::lock_guard lock(mutex_);
  // The scan goes on after a match, since other ids may hold the same connection.
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second == connection) {
      dropped.push_back(std::move(it->second));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t SftpTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace pelko_lib::sftp
