#include "transports/polled_session.h"

#include <thread>

namespace pelko_lib::transports {

using sessions::SessionCommand;

namespace {

// Takes every queued command; the end, when one of them ends the session.
std::optional<SessionEnd> take_commands(sessions::SessionLink& link, PolledTransport& transport) {
  for (;;) {
    auto got = link.commands.try_recv();
    if (got.status == Receiver<SessionCommand>::Status::Empty) return std::nullopt;
    if (got.status == Receiver<SessionCommand>::Status::Closed) return SessionEnd{};
    auto& command = *got.item;
    switch (command.kind) {
      case SessionCommand::Kind::Input:
        link.counters->up_bytes.fetch_add(command.data.size(), std::memory_order_relaxed);
        if (auto written = transport.write(command.data); !written) return written.error();
        break;
      case SessionCommand::Kind::Resize:
        transport.resize(command.cols, command.rows);
        break;
      case SessionCommand::Kind::Close:
        return SessionEnd{};
    }
  }
}

}  // namespace

void run_polled_session(shell::AppHandle app, sessions::SessionLink link, std::unique_ptr<PolledTransport> transport) {
  SessionEnd end;
  for (;;) {
    if (link.flow->open()) {
      auto got = transport->read();
      if (!got) {
        end = got.error();
        break;
      }
      if (!got->empty()) sessions::emit_session_output(app, link, *got);
    } else {
      // The page is behind: leave the data with the peer (Telnet: TCP's
      // window closes) and only serve commands until it catches up.
      link.flow->idle(transport->poll_period());
    }
    if (auto ended = take_commands(link, *transport)) {
      end = std::move(*ended);
      break;
    }
  }
  // The line or socket is let go before the end is told: a page that opens
  // the same serial port again on the end event must find it free.
  transport.reset();
  sessions::emit_session_exit(app, link.id, std::move(end.message));
}

std::uint32_t start_polled_session(const shell::AppHandle& app, std::uint32_t id,
                                   std::unique_ptr<PolledTransport> transport) {
  auto link = sessions::register_session(app, id, false, nullptr, transport->flow_marks());
  std::thread(run_polled_session, app, std::move(link), std::move(transport)).detach();
  return id;
}

}  // namespace pelko_lib::transports
