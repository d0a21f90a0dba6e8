#pragma once
// Serial ports on termios: opened for this program alone, raw 8N1 at any
// rate the driver takes, no flow control, DTR and RTS off; and the list of
// the machine's real serial ports from sysfs. A SerialPort is owned by one
// thread at a time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"
#include "util/result.h"

namespace pelko_lib::platform {

class SerialPort {
 public:
  // The failure is the system's text for the step that failed.
  static Result<SerialPort> open(const std::string& path, std::uint32_t baud);

  // Waits at most `wait` for the first byte; 0 when none came. A line that
  // has gone away (the device unplugged, the far end of a pty closed) fails.
  Result<std::size_t> read(std::span<char> buffer, std::chrono::milliseconds wait);
  // Writes every byte; fails when the line takes none for `stall_limit`.
  Result<void> write_all(std::string_view bytes, std::chrono::milliseconds stall_limit);
  // Waits until what was written has left; failures are the caller's to ignore.
  Result<void> drain();

 private:
  explicit SerialPort(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Names (as under /dev) of the serial ports present: ttys backed by a device,
// without the placeholders of UARTs that are not there. In name order.
std::vector<std::string> list_serial_ports(const std::filesystem::path& sysfs_root = "/sys");

}  // namespace pelko_lib::platform
