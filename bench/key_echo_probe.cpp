// The key-echo benchmark's hand and eye: real key events through XTest to
// a window and the time until the typing row changes on the screen, read
// back with XGetImage, as a person sees it. The same probe serves every
// terminal measured, so their times compare.
//
//   key_echo_probe WINDOW X Y W H KEYS GAP_MS
// WINDOW is the X window id (decimal or 0x hex); X Y W H the part of it
// that holds the typing terminal, in the window's own pixels. The first key
// finds the row the echo lands in (the rows of that rectangle that change);
// each of the next KEYS keys is then timed on that row alone, from the key
// event to the first change of the row, GAP_MS apart from the previous
// echo. After every kLineKeys keys Ctrl+U empties the line again (untimed).
// Prints a line per timed key: its latency in ms and the wall-clock time
// of its key event in ms (to line it up with other records). A key not
// echoed within kTimeout counts as kTimeout (and is named on stderr); exits
// 1 only when the first key or a Ctrl+U is never echoed.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTimeout = std::chrono::seconds(30);
// Between two reads of the row: short next to any echo, long enough that
// the probe does not keep the shared X server from the terminals' drawing.
constexpr auto kPollInterval = std::chrono::microseconds(250);
// A line stays shorter than the narrowest terminal measured.
constexpr int kLineKeys = 20;
// Rows above and below the echo's changed rows (the cursor's outline).
constexpr int kRowMargin = 2;
// How long the row must stay as it is before the next key: the echo and
// the cursor are both drawn.
constexpr auto kSettled = std::chrono::milliseconds(30);

struct Area {
  int x, y, w, h;
};

std::vector<char> grab(Display* dpy, Window win, const Area& a) {
  XImage* img = XGetImage(dpy, win, a.x, a.y, unsigned(a.w), unsigned(a.h), AllPlanes, ZPixmap);
  if (!img) return {};
  std::vector<char> out(img->data, img->data + std::size_t(img->bytes_per_line) * unsigned(a.h));
  XDestroyImage(img);
  return out;
}

void press(Display* dpy, KeySym sym, bool control = false) {
  KeyCode ctrl = XKeysymToKeycode(dpy, XK_Control_L);
  KeyCode code = XKeysymToKeycode(dpy, sym);
  if (control) XTestFakeKeyEvent(dpy, ctrl, True, CurrentTime);
  XTestFakeKeyEvent(dpy, code, True, CurrentTime);
  XTestFakeKeyEvent(dpy, code, False, CurrentTime);
  if (control) XTestFakeKeyEvent(dpy, ctrl, False, CurrentTime);
  XFlush(dpy);
}

// Waits until the area differs from `before`; false on timeout.
bool wait_change(Display* dpy, Window win, const Area& a, const std::vector<char>& before) {
  auto deadline = Clock::now() + kTimeout;
  while (Clock::now() < deadline) {
    if (grab(dpy, win, a) != before) return true;
    std::this_thread::sleep_for(kPollInterval);
  }
  return false;
}

// Waits until the area has stayed the same for kSettled; returns it.
std::vector<char> wait_settled(Display* dpy, Window win, const Area& a) {
  auto last = grab(dpy, win, a);
  auto since = Clock::now();
  auto deadline = since + kTimeout;
  while (Clock::now() - since < kSettled && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto now = grab(dpy, win, a);
    if (now != last) {
      last = std::move(now);
      since = Clock::now();
    }
  }
  return last;
}

// The rows of `a` that differ between two grabs, as an area of full width.
Area changed_rows(const Area& a, const std::vector<char>& x, const std::vector<char>& y) {
  std::size_t stride = x.size() / unsigned(a.h);
  int top = -1, bottom = -1;
  for (int r = 0; r < a.h; ++r) {
    if (std::memcmp(x.data() + r * stride, y.data() + r * stride, stride) == 0) continue;
    if (top < 0) top = r;
    bottom = r;
  }
  if (top < 0) return a;
  top = std::max(0, top - kRowMargin);
  bottom = std::min(a.h - 1, bottom + kRowMargin);
  return {a.x, a.y + top, a.w, bottom - top + 1};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: key_echo_probe WINDOW X Y W H KEYS GAP_MS\n");
    return 2;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "key_echo_probe: cannot open the display\n");
    return 2;
  }
  Window win = std::strtoul(argv[1], nullptr, 0);
  Area area{std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5])};
  int keys = std::atoi(argv[6]);
  auto gap = std::chrono::milliseconds(std::atoi(argv[7]));
  XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
  XSync(dpy, False);

  // The first key shows where the echo lands.
  auto before = wait_settled(dpy, win, area);
  press(dpy, XK_a);
  if (!wait_change(dpy, win, area, before)) {
    std::fprintf(stderr, "key_echo_probe: the first key was never echoed\n");
    return 1;
  }
  auto after = wait_settled(dpy, win, area);
  Area row = changed_rows(area, before, after);
  int on_line = 1;
  for (int i = 0; i < keys; ++i) {
    if (on_line == kLineKeys) {
      auto full = wait_settled(dpy, win, row);
      press(dpy, XK_u, true);
      if (!wait_change(dpy, win, row, full)) {
        std::fprintf(stderr, "key_echo_probe: Ctrl+U was never echoed\n");
        return 1;
      }
      on_line = 0;
    }
    auto still = wait_settled(dpy, win, row);
    std::this_thread::sleep_for(gap);
    still = grab(dpy, win, row);
    auto t0 = Clock::now();
    auto wall = std::chrono::system_clock::now();
    press(dpy, KeySym(XK_a + (i + 1) % 26));
    if (!wait_change(dpy, win, row, still)) {
      // Counted as the whole wait: a key whose echo never shows is the
      // slowest of all, not one left out.
      std::fprintf(stderr, "key_echo_probe: key %d was not echoed on the screen within %llds\n", i + 1,
                   static_cast<long long>(kTimeout.count()));
    }
    std::printf("%.2f %.3f\n", std::chrono::duration<double, std::milli>(Clock::now() - t0).count(),
                std::chrono::duration<double, std::milli>(wall.time_since_epoch()).count());
    std::fflush(stdout);
    ++on_line;
  }
  XCloseDisplay(dpy);
  return 0;
}
