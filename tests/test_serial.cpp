// Serial sessions over a socat pseudo-terminal pair, and the port list from
// a fake sysfs tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/serial_port.h"
#include "sessions/app_state.h"
#include "support/session_watch.h"
#include "transports/serial_session.h"

using namespace pelko_lib;
using namespace pelko_test;
namespace fs = std::filesystem;

// Checks serial sessions end to end: page commands open one of two linked pseudo terminals as the
// port, the test plays the device on the other, and the session's output and exit events are
// compared with what was sent. The pair object owns the socat process and the far-end descriptor,
// and its ok() must be checked before use. Tests that close a session also wait for its exit
// event. The filter and order of the port list are checked on a temporary directory tree.
extern char** environ;

namespace {

// Two linked pseudo terminals made by socat: what is written on one end is
// read on the other. `a` is the session's port, `b` the far end.
class SocatPair {
 public:
  // The spawn returns before socat has made its links, so the constructor polls until both exist.
  // If the spawn fails, pid_ is -1 and the wait is skipped.
  SocatPair() {
    a_ = (dir_.path() / "a").string();
    b_ = (dir_.path() / "b").string();
    // Raw mode without echo keeps the terminals from rewriting line ends or sending input back,
    // which the exact byte comparisons rely on.
    std::string left = "pty,raw,echo=0,link=" + a_, right = "pty,raw,echo=0,link=" + b_;
    const char* argv[] = {"socat", left.c_str(), right.c_str(), nullptr};
    if (posix_spawnp(&pid_, "socat", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    ok_ = pid_ > 0 && eventually([&] { return fs::exists(a_) && fs::exists(b_); });
  }
  ~SocatPair() {
    close_far_end();
    stop();
  }
  bool ok() const { return ok_; }
  const std::string& a() const { return a_; }

  // Opens the far end on first use and keeps the descriptor for later calls; O_NOCTTY keeps it
  // from becoming the test process's controlling terminal.
  int far_end() {
    if (far_ >= 0) return far_;
    far_ = ::open(b_.c_str(), O_RDWR | O_NOCTTY);
    termios tio{};
    tcgetattr(far_, &tio);
    cfmakeraw(&tio);
    tcsetattr(far_, TCSANOW, &tio);
    return far_;
  }
  // Reads what the session wrote until `count` bytes came.
  std::string read_far(std::size_t count) {
    std::string got;
    int fd = far_end();
    eventually([&] {
      char buf[256];
      // Without O_NONBLOCK a read on a quiet line would block inside the condition, and the
      // polling could never give up.
      fcntl(fd, F_SETFL, O_NONBLOCK);
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      return got.size() >= count;
    });
    // May be shorter than count if the wait gave up, or longer if more bytes came, so callers
    // compare the whole string.
    return got;
  }
  void write_far(const std::string& bytes) { (void)!::write(far_end(), bytes.data(), bytes.size()); }
  void close_far_end() {
    if (far_ >= 0) ::close(far_);
    far_ = -1;
  }
  void stop() {
    // The guard matters: kill with -1 would signal every process this user may signal. Reaping the
    // child and resetting pid_ make a second call, such as the destructor's, do nothing.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  TempDir dir_;
  std::string a_, b_;
  pid_t pid_ = -1;
  int far_ = -1;
  bool ok_ = false;
};

Result<Json> open_port(TestApp& app, const std::string& port, std::uint32_t baud = 115200) {
  return page_call(app, "create_serial_session", {{"port", port}, {"baud", baud}, {"cols", 80}, {"rows", 24}});
}

TEST(SerialSession, BytesPassUnchangedBothWays) {
  SocatPair pair;
  ASSERT_TRUE(pair.ok()) << "socat did not start";
  TestApp app;
  auto created = open_port(app, pair.a(), 12345);  // any rate the driver takes
  ASSERT_TRUE(created.has_value()) << created.error();
  auto id = created->get<std::uint32_t>();
  // Streams from creation; start and resize succeed and change nothing.
  ASSERT_TRUE(page_call(app, "start_session", {{"id", id}}).has_value());
  ASSERT_TRUE(page_call(app, "resize_session", {{"id", id}, {"cols", 120}, {"rows", 40}}).has_value());

  // The explicit length keeps the leading NUL from ending the string, and the literal is split
  // because \xffa would be read as one longer hex escape.
  std::string binary("\x00\x11\x13\x1a\xff" "a\r\n", 8);
  pair.write_far(binary);
  ASSERT_TRUE(wait_output(app, id, binary));
  EXPECT_EQ(session_output(app, id), binary);

  std::string typed("\x00\x11\x13\x1a" "ls\r\n", 8);
  ASSERT_TRUE(page_call(app, "write_session", {{"id", id}, {"data", typed}}).has_value());
  EXPECT_EQ(pair.read_far(typed.size()), typed);

  ASSERT_TRUE(page_call(app, "close_session", {{"id", id}}).has_value());
  auto exit = wait_exit(app, id);
  ASSERT_TRUE(exit);
  EXPECT_TRUE((*exit)["message"].is_null());
  // Closed after its exit: the port opens again.
  auto again = open_port(app, pair.a());
  ASSERT_TRUE(again.has_value()) << again.error();
  ASSERT_TRUE(page_call(app, "close_session", {{"id", *again}}).has_value());
  ASSERT_TRUE(wait_exit(app, again->get<std::uint32_t>()));
}

TEST(SerialSession, PortIsOpenedForOneSessionOnly) {
  SocatPair pair;
  ASSERT_TRUE(pair.ok()) << "socat did not start";
  TestApp app;
  auto first = open_port(app, pair.a());
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = open_port(app, pair.a());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "open " + pair.a() + ": Resource temporarily unavailable (os error 11)");
  ASSERT_TRUE(page_call(app, "close_session", {{"id", *first}}).has_value());
  ASSERT_TRUE(wait_exit(app, first->get<std::uint32_t>()));
}

TEST(SerialSession, AFarEndThatGoesAwayEndsTheSessionWithTheError) {
  SocatPair pair;
  ASSERT_TRUE(pair.ok()) << "socat did not start";
  TestApp app;
  auto created = open_port(app, pair.a());
  ASSERT_TRUE(created.has_value()) << created.error();
  // Nothing opened the far end in this test, so it is stop() that takes the terminal away; the
  // session then ends without a close command.
  pair.close_far_end();
  pair.stop();
  auto exit = wait_exit(app, created->get<std::uint32_t>());
  ASSERT_TRUE(exit);
  EXPECT_EQ((*exit)["message"], "Input/output error (os error 5)");
}

TEST(SerialSession, PortsThatCannotBeOpened) {
  TestApp app;
  TempDir dir;
  std::ofstream(dir.path() / "plain");
  struct Case {
    // Errors quote the port as it was given, not the device path made from it: ttyPelkoNone
    // appears without /dev/. The plain file exists and still fails, since it is not a terminal.
    std::string port, error;
  } cases[] = {
      {"ttyPelkoNone", "open ttyPelkoNone: No such file or directory (os error 2)"},
      {"/no/such/port", "open /no/such/port: No such file or directory (os error 2)"},
      {"", "open : Is a directory (os error 21)"},
      {(dir.path() / "plain").string(),
       "open " + (dir.path() / "plain").string() + ": Inappropriate ioctl for device (os error 25)"},
  };
  std::uint32_t used = 0;
  for (auto& c : cases) {
    auto r = open_port(app, c.port);
    ASSERT_FALSE(r.has_value()) << c.port;
    EXPECT_EQ(r.error(), c.error);
    ++used;
  }
  // Every failed open used up its id.
  EXPECT_EQ(app.handle.state<sessions::AppState>().next_id(), used + 1);
}

TEST(SerialSession, DevicePaths) {
  // A name without a leading slash gets /dev/ in front, even with a slash inside it; an absolute
  // path stays as it is.
  EXPECT_EQ(transports::serial_device_path("ttyUSB0"), "/dev/ttyUSB0");
  EXPECT_EQ(transports::serial_device_path("pts/3"), "/dev/pts/3");
  EXPECT_EQ(transports::serial_device_path("/dev/ttyS1"), "/dev/ttyS1");
  EXPECT_EQ(transports::serial_device_path(""), "/dev/");
}

// A sysfs tree as the kernel lays it out for ttys: a device link for ports
// with hardware behind them, a type file for serial-core UART slots.
TEST(SerialPortList, RealPortsOnlyInNameOrder) {
  TempDir root;
  fs::path tty = root.path() / "class" / "tty";
  fs::path devices = root.path() / "devices";
  auto add = [&](const std::string& name, bool device, const char* type) {
    fs::create_directories(tty / name);
    fs::create_directories(devices / name);
    if (device) fs::create_directory_symlink(devices / name, tty / name / "device");
    if (type) std::ofstream(tty / name / "type") << type << "\n";
  };
  add("ttyUSB0", true, nullptr);
  add("ttyS0", true, "0");   // a UART slot with nothing in it
  add("ttyS1", true, "4");   // a real 16550A
  add("ttyACM0", true, nullptr);  // a modem
  add("tty0", false, nullptr);
  add("console", false, nullptr);
  add("ptmx", false, nullptr);
  // ttyS0 drops out for its type 0 despite its device link, while ports with no type file stay.
  // Byte order puts A before S before U, unlike the order of the add calls.
  EXPECT_EQ(platform::list_serial_ports(root.path()), (std::vector<std::string>{"ttyACM0", "ttyS1", "ttyUSB0"}));
  EXPECT_EQ(platform::list_serial_ports(root.path() / "missing"), std::vector<std::string>{});
}

TEST(SerialPortList, TheCommandAnswersAList) {
  TestApp app;
  auto r = page_call(app, "list_serial_ports", Json::object());
  ASSERT_TRUE(r.has_value()) << r.error();
  // The ports of the machine running the test are unknown, so only the shape of the answer is
  // checked.
  EXPECT_TRUE(r->is_array());
}

}  // namespace
