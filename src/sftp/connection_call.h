#pragma once
// The way every SFTP command that is given a connection id runs: look the
// id up ("no such sftp session"), do the remote work under the connection's
// lock, forget a connection whose transport failed (its ids then answer "no
// such sftp session", so the page connects again), and make the answer once
// the lock is released. Used by the command bodies only.
#include <type_traits>
#include <variant>

#include "lib/bridge.h"
#include "sessions/app_state.h"
#include "sftp/sftp_connection.h"

namespace pelko_lib::sftp {

inline SftpTable& table_of(const lib::Call& c) { return c.app.state<sessions::AppState>().sftp_connections; }

namespace detail {
template <class T>
struct Unwrap {
  using Type = T;
};
template <>
struct Unwrap<void> {
  using Type = std::monostate;
};
}  // namespace detail

// How the work holds the connection: for its whole length, or call by call
// on a pooled channel of its own (`SftpConnection::begin_shared`), for the
// many small requests of which several run at once.
enum class Hold { Whole, PerCall };

// `work(SftpWork&)` gives a Result<T>; `shape(T)` (std::monostate for void)
// turns its value into the answer.
template <class Work, class Shape>
Result<Json> on_connection(const lib::Call& c, Work&& work, Shape&& shape, Hold hold = Hold::Whole) {
  auto& table = table_of(c);
  auto connection = table.get(c.args.u32("id"));
  if (!connection) return std::unexpected(connection.error());
  using Value = typename std::invoke_result_t<Work, SftpWork&>::value_type;
  Result<typename detail::Unwrap<Value>::Type> result;
  {
    auto held = hold == Hold::Whole ? (*connection)->begin() : (*connection)->begin_shared();
    if (!held) {
      result = std::unexpected(held.error());
    } else if constexpr (std::is_void_v<Value>) {
      auto r = work(*held);
      result = r ? Result<std::monostate>() : std::unexpected(r.error());
    } else {
      result = work(*held);
    }
  }
  if ((*connection)->broken()) table.forget(*connection);
  if (!result) return std::unexpected(result.error());
  return shape(std::move(*result));
}

}  // namespace pelko_lib::sftp
