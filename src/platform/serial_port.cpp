#include "platform/serial_port.h"

// termios2 (any rate) lives in the kernel's headers, which clash with glibc's
// <termios.h>; this file uses only the former.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "util/os_error.h"

namespace pelko_lib::platform {
namespace {

std::unexpected<std::string> os_fail(int error_number) { return fail(os_error_text(error_number)); }

}  // namespace

Result<SerialPort> SerialPort::open(const std::string& path, std::uint32_t baud) {
  if (path.find('\0') != std::string::npos) return fail(std::string(kNulInPathText));
  // Without O_NONBLOCK the open could wait for a carrier that never comes.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return os_fail(errno);
  // Not shared: no second open by others, and none by another session of ours.
  if (::ioctl(fd.get(), TIOCEXCL) != 0) return os_fail(errno);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return os_fail(errno);

  termios2 tio{};
  if (::ioctl(fd.get(), TCGETS2, &tio) != 0) return os_fail(errno);
  tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
  tio.c_oflag &= ~OPOST;
  tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS | CBAUD | CIBAUD | HUPCL);
  tio.c_cflag |= CS8 | CREAD | CLOCAL | BOTHER;
  tio.c_ispeed = baud;
  tio.c_ospeed = baud;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  tio.c_cc[VSTART] = 0x11;
  tio.c_cc[VSTOP] = 0x13;
  if (::ioctl(fd.get(), TCSETS2, &tio) != 0) return os_fail(errno);
  // DTR and RTS stay low; a line without modem control (a pty) has none to lower.
  int lines = TIOCM_DTR | TIOCM_RTS;
  (void)::ioctl(fd.get(), TIOCMBIC, &lines);
  return SerialPort(std::move(fd));
}

Result<std::size_t> SerialPort::read(std::span<char> buffer, std::chrono::milliseconds wait) {
  pollfd p{fd_.get(), POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (ready < 0) return errno == EINTR ? Result<std::size_t>(0) : os_fail(errno);
  if (ready == 0) return 0;
  ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
  if (n > 0) return static_cast<std::size_t>(n);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  if (n < 0) return os_fail(errno);
  // Readable yet nothing to read: the line was hung up. Reading on would
  // only spin, so it counts as the device's input failing.
  if (p.revents & (POLLHUP | POLLERR)) return os_fail(EIO);
  return 0;
}

Result<void> SerialPort::write_all(std::string_view bytes, std::chrono::milliseconds stall_limit) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return os_fail(errno);
    pollfd p{fd_.get(), POLLOUT, 0};
    int ready = ::poll(&p, 1, static_cast<int>(stall_limit.count()));
    if (ready < 0 && errno != EINTR) return os_fail(errno);
    if (ready == 0) return os_fail(ETIMEDOUT);
  }
  return {};
}

Result<void> SerialPort::drain() {
  if (::ioctl(fd_.get(), TCSBRK, 1) != 0) return os_fail(errno);
  return {};
}

std::vector<std::string> list_serial_ports(const std::filesystem::path& sysfs_root) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(sysfs_root / "class" / "tty", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    // Virtual terminals, ptys and the console have no device behind them.
    if (!fs::exists(fs::symlink_status(entry / "device", ec))) continue;
    // UART slots the serial core reserves without hardware report type 0.
    std::ifstream type(entry / "type");
    std::string value;
    if (type && (type >> value) && value == "0") continue;
    names.push_back(entry.filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace pelko_lib::platform
