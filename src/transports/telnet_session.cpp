/*
 * Connects to a Telnet server and runs the connection as a polled session. `connect_telnet`
 * prepares the socket with short time limits, and `TelnetTransport` then owns it. Its `read`
 * passes received bytes through the protocol parser, sends the negotiation answers itself and
 * hands back only terminal data. `resize` shares the parser's state with `read` without a lock, so
 * the two must not run at the same time.
 */
#include "transports/telnet_session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "forwarding/socket_pump.h"
#include "lib/bridge.h"
#include "platform/tcp.h"
#include "platform/unique_fd.h"
#include "transports/polled_session.h"
#include "transports/telnet_protocol.h"
#include "util/os_error.h"

namespace pelko_lib::transports {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectLimit = 10s;
constexpr auto kReceiveWait = 20ms;
constexpr auto kSendLimit = 2s;
constexpr std::size_t kReadBytes = 8192;

// Splits the limit into whole seconds and microseconds: 20 ms becomes 0 s and 20000 us, 2 s
// becomes 2 s and 0 us. A limit of zero would mean waiting without end.
bool set_time_limit(int fd, int option, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

using forwarding::socket_write_all;

Result<platform::UniqueFd> connect_telnet(const std::string& host, std::uint16_t port) {
  auto addresses = platform::resolve(host, port);
  if (!addresses) return fail("resolve " + host + ": " + addresses.error());
  if (addresses->empty()) return fail("no address found for " + host);
  // Only the first address is tried, as the user named one server.
  const auto& address = addresses->front();
  auto fd = platform::connect_with_timeout(address, kConnectLimit);
  if (!fd) return fail("connect " + address.text() + ": " + fd.error());
  platform::UniqueFd socket(*fd);
  // Without TCP_NODELAY the kernel may hold back single keystrokes to batch them. A failure costs
  // only latency, so it is ignored.
  int one = 1;
  (void)setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!set_time_limit(socket.get(), SO_RCVTIMEO, kReceiveWait) ||
      !set_time_limit(socket.get(), SO_SNDTIMEO, kSendLimit))
    return fail(os_error_text(errno));
  return socket;
}

class TelnetTransport : public PolledTransport {
 public:
  TelnetTransport(platform::UniqueFd socket, std::uint16_t cols, std::uint16_t rows)
      : socket_(std::move(socket)), state_(cols, rows), buffer_(kReadBytes, '\0') {}

  // The view points into `data_` and holds only until the next call that receives bytes. An empty
  // view is not the end: the wait ran out, or the chunk held nothing but negotiation.
  std::expected<std::string_view, SessionEnd> read() override {
    ssize_t n = ::recv(socket_.get(), buffer_.data(), buffer_.size(), 0);
    // The server closed its side in order, so the end carries no error text.
    if (n == 0) return std::unexpected(SessionEnd{});
    if (n < 0) {
      // A receive that reaches its 20 ms limit fails with EAGAIN or EWOULDBLOCK, which is the
      // normal case on a quiet link.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::string_view();
      if (errno == ESHUTDOWN) return std::unexpected(SessionEnd{});
      return std::unexpected(SessionEnd{os_error_text(errno)});
    }
    data_.clear();
    std::string replies;
    telnet::feed(state_, std::string_view(buffer_.data(), static_cast<std::size_t>(n)), data_, replies);
    if (!replies.empty()) (void)socket_write_all(socket_.get(), replies);  // a broken link shows at the next read
    return std::string_view(data_);
  }

  // Matches the socket's receive limit, the longest `read` waits for bytes.
  std::chrono::milliseconds poll_period() const override { return kReceiveWait; }

  std::expected<void, SessionEnd> write(std::string_view bytes) override {
    // Lost input ends the session, whereas a failed reply or size report is dropped.
    if (auto sent = socket_write_all(socket_.get(), bytes); !sent) return std::unexpected(SessionEnd{sent.error()});
    return {};
  }

  void resize(std::uint16_t cols, std::uint16_t rows) override {
    // Stored even while NAWS is off, so a later DO NAWS reports the current size and not the one
    // at connect.
    state_.cols = cols;
    state_.rows = rows;
    if (state_.naws_enabled) (void)socket_write_all(socket_.get(), telnet::naws(cols, rows));
  }

 private:
  platform::UniqueFd socket_;
  telnet::TelnetState state_;
  std::string buffer_;
  std::string data_;
};

const lib::BodyRegistration create_reg{"create_telnet_session", [](const lib::Call& c) -> Result<Json> {
  auto id = create_telnet_session(c.app, c.args.text("host"), c.args.u16("port"), c.args.u16("cols"),
                                  c.args.u16("rows"));
  if (!id) return fail(id.error());
  return Json(*id);
}};

}  // namespace

Result<std::uint32_t> create_telnet_session(const shell::AppHandle& app, const std::string& host, std::uint16_t port,
                                            std::uint16_t cols, std::uint16_t rows) {
  // Drawn before connecting; a failed connect returns without starting a session under this id.
  std::uint32_t id = app.state<sessions::AppState>().next_id();
  auto socket = connect_telnet(host, port);
  if (!socket) return fail(socket.error());
  return start_polled_session(app, id, std::make_unique<TelnetTransport>(std::move(*socket), cols, rows));
}

}  // namespace pelko_lib::transports
