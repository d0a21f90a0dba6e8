#pragma once
// The table of open SFTP connections by id, part of `AppState`. Several ids
// may name one connection (the remote editor keeps its own). Its lock is
// held for one lookup, insertion or removal only, never while remote work
// runs, and never together with a connection's lock. Thread-safe.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "util/result.h"

namespace pelko_lib::sftp {

class SftpConnection;
using SftpConnectionPtr = std::shared_ptr<SftpConnection>;

inline constexpr const char* kNoSuchSftpSession = "no such sftp session";

class SftpTable {
 public:
  void insert(std::uint32_t id, SftpConnectionPtr connection);
  // A new holder of the connection, or "no such sftp session".
  Result<SftpConnectionPtr> get(std::uint32_t id) const;
  // The table's holder under `id`, handed to the caller (empty when none),
  // so the caller decides where a last release (network traffic) happens.
  SftpConnectionPtr remove(std::uint32_t id);
  // Every id that names `connection` (a connection whose transport failed).
  void forget(const SftpConnectionPtr& connection);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, SftpConnectionPtr> entries_;
};

}  // namespace pelko_lib::sftp
