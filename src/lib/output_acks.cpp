// `ack_output`: the page reports the output it has consumed, per terminal
// session, per command run and per remote desktop: {"sessions": [[id, bytes],
// ...], "runs": [[execId, bytes], ...], "desktops": [[id, bytes], ...]}. Each pair only subtracts from the stream's count
// of unacknowledged bytes and, once that falls below the low mark, wakes the
// stream's reader. It runs at once on the main thread, never behind another
// command's queue; unknown and ended streams are passed over.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "exec/exec_state.h"
#include "lib/bridge.h"
#include "remote_desktop/remote_desktop_state.h"
#include "sessions/app_state.h"

namespace pelko_lib::lib {
namespace {

constexpr std::string_view kCommand = "ack_output";

template <class Id>
using Acks = std::vector<std::pair<Id, std::uint64_t>>;

// A sequence of [id, bytes] pairs, each member read as the bridge reads an
// argument of that kind.
template <class Id>
ValueReader pairs_reader(ArgKind id_kind) {
  return [id_kind](const Json& v) -> Result<std::any> {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence of [id, bytes] pairs"));
    Acks<Id> acks;
    acks.reserve(v.size());
    for (const Json& pair : v) {
      if (!pair.is_array() || pair.size() != 2) return fail(invalid_type(pair, "a pair [id, bytes]"));
      Json id_value = pair[0], bytes_value = pair[1];  // scalars: copies are cheap
      auto id = decode_arg(kCommand, ArgSpec{"id", id_kind}, &id_value);
      if (!id) return fail(id.error());
      auto bytes = decode_arg(kCommand, ArgSpec{"bytes", ArgKind::U64}, &bytes_value);
      if (!bytes) return fail(bytes.error());
      acks.emplace_back(std::any_cast<Id>(*id), std::any_cast<std::uint64_t>(*bytes));
    }
    return std::any(std::move(acks));
  };
}

const bool readers_set = [] {
  set_record_reader(kCommand, "sessions", pairs_reader<std::uint32_t>(ArgKind::U32));
  set_record_reader(kCommand, "runs", pairs_reader<std::string>(ArgKind::Text));
  set_record_reader(kCommand, "desktops", pairs_reader<std::uint32_t>(ArgKind::U32));
  return true;
}();

const BodyRegistration ack_reg{kCommand, [](const Call& c) -> Result<Json> {
  auto& sessions = c.app.state<sessions::AppState>().sessions;
  for (const auto& [id, bytes] : c.args.get<Acks<std::uint32_t>>("sessions")) sessions.acknowledge(id, bytes);
  auto& runs = c.app.state<exec::ExecState>();
  for (const auto& [exec_id, bytes] : c.args.get<Acks<std::string>>("runs")) runs.acknowledge(exec_id, bytes);
  auto& desktops = c.app.state<remote_desktop::RemoteDesktopState>();
  for (const auto& [id, bytes] : c.args.get<Acks<std::uint32_t>>("desktops")) desktops.acknowledge(id, bytes);
  return Json();
}};

}  // namespace
}  // namespace pelko_lib::lib
