#include "transports/serial_session.h"

#include <chrono>

#include "lib/bridge.h"
#include "platform/serial_port.h"
#include "transports/polled_session.h"

namespace pelko_lib::transports {
namespace {

using namespace std::chrono_literals;

// The polling period of a silent line, and how long a write may find no room.
constexpr auto kReadWait = 30ms;
constexpr auto kWriteStall = 30ms;
constexpr std::size_t kReadBytes = 8192;
// A serial line has no flow control here (none is configured on the port),
// so bytes the reader leaves unread are lost in the driver once its buffer
// is full. Only a page this far behind pauses the reader.
constexpr FlowMarks kSerialFlowMarks{16 * 1024 * 1024, 4 * 1024 * 1024};

class SerialTransport : public PolledTransport {
 public:
  explicit SerialTransport(platform::SerialPort port) : port_(std::move(port)), buffer_(kReadBytes, '\0') {}

  std::expected<std::string_view, SessionEnd> read() override {
    auto n = port_.read(buffer_, kReadWait);
    if (!n) return std::unexpected(SessionEnd{n.error()});
    return std::string_view(buffer_.data(), *n);
  }

  std::chrono::milliseconds poll_period() const override { return kReadWait; }
  FlowMarks flow_marks() const override { return kSerialFlowMarks; }

  std::expected<void, SessionEnd> write(std::string_view bytes) override {
    // A failed write ends the session without a message.
    if (!port_.write_all(bytes, kWriteStall)) return std::unexpected(SessionEnd{});
    (void)port_.drain();
    return {};
  }

  void resize(std::uint16_t, std::uint16_t) override {}

 private:
  platform::SerialPort port_;
  std::string buffer_;
};

const lib::BodyRegistration create_reg{"create_serial_session", [](const lib::Call& c) -> Result<Json> {
  auto id = create_serial_session(c.app, c.args.text("port"), c.args.u32("baud"));
  if (!id) return fail(id.error());
  return Json(*id);
}};

const lib::BodyRegistration list_reg{"list_serial_ports", [](const lib::Call&) -> Result<Json> {
  return Json(platform::list_serial_ports());
}};

}  // namespace

std::string serial_device_path(const std::string& port) { return port.starts_with('/') ? port : "/dev/" + port; }

Result<std::uint32_t> create_serial_session(const shell::AppHandle& app, const std::string& port, std::uint32_t baud) {
  std::uint32_t id = app.state<sessions::AppState>().next_id();
  auto opened = platform::SerialPort::open(serial_device_path(port), baud);
  if (!opened) return fail("open " + port + ": " + opened.error());
  return start_polled_session(app, id, std::make_unique<SerialTransport>(std::move(*opened)));
}

}  // namespace pelko_lib::transports
