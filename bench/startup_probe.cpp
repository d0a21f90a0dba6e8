// Starts a terminal program on the current X display and reports, in ms
// from the moment it was started, when its first window is mapped and when
// its prompt is drawn. The prompt the benchmark gives every shell is a row
// of full blocks in a light colour, so "drawn" means: a light rectangle at
// least kMinRunPx wide and kMinRows tall is on the screen inside that
// window. Glyphs drawn as text (not as cell-sized blocks) may leave a
// column of blended pixels where two blocks meet, so a row's run may have
// gaps of up to kMaxGapPx. The same test serves every terminal measured, so
// their times compare.
//
// Only a strip of the window's top left (kStripWidth by kStripHeight, where
// every program measured draws its first line) is read, every kPollInterval:
// reading whole windows at a short interval loaded the shared display server
// during the very start being measured.
//
// The program is left running (its pid is printed); whoever started the
// probe ends it. A program that opens no shell by itself (`--open-tab`) gets
// a click on its first screen's "New local terminal" button every
// kClickInterval from the moment its window is mapped until a tab is open
// (the active pane's accent line is across the window), as a person clicks
// it as soon as it is there. Once it has opened the tab the button is gone,
// so exactly one tab opens.
//
//   startup_probe [--dump file.ppm] [--open-tab] -- program args...
// Prints "pid N", "mapped MS" and "drawn MS"; exits 1 when nothing was
// drawn within kTimeout.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTimeout = std::chrono::seconds(60);
constexpr auto kPollInterval = std::chrono::milliseconds(8);
constexpr int kStripWidth = 640;
constexpr int kStripHeight = 240;
constexpr auto kClickInterval = std::chrono::milliseconds(100);
constexpr auto kPressHold = std::chrono::milliseconds(30);
// The button, in the middle of the first screen, as fractions of the window.
constexpr double kButtonX = 0.5, kButtonY = 0.557;
// The prompt is 16 blocks, about 130 px wide; a wider run is a blank window
// or a bar of the interface, not text.
constexpr int kMinRunPx = 96;
constexpr int kMaxRunPx = 320;
constexpr int kMinRows = 8;      // half a line of text
constexpr int kMinLuma = 170;    // of 255: the prompt's light blocks
constexpr int kMaxGapPx = 2;     // blended columns between two blocks
constexpr int kSlackPx = 2;      // the run's edges from one row to the next
constexpr int kMinAccentChroma = 60;

std::set<Window> top_windows(Display* dpy) {
  std::set<Window> out;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n; ++i) out.insert(children[i]);
    if (children) XFree(children);
  }
  return out;
}

bool viewable(Display* dpy, Window w, XWindowAttributes* attrs) {
  return XGetWindowAttributes(dpy, w, attrs) && attrs->map_state == IsViewable && attrs->width > 100 &&
         attrs->height > 100;
}

int luma(unsigned long px) {
  int r = (px >> 16) & 0xff, g = (px >> 8) & 0xff, b = px & 0xff;
  return (299 * r + 587 * g + 114 * b) / 1000;
}

bool light(unsigned long px) { return luma(px) >= kMinLuma; }

// A light rectangle, kMinRunPx to kMaxRunPx wide and kMinRows tall,
// anywhere in the image: on each of kMinRows rows in a row, a run of light
// pixels (gaps of at most kMaxGapPx) with the same edges within kSlackPx.
bool has_prompt_block(XImage* img) {
  struct Run {
    int x0, x1, rows;
  };
  std::vector<Run> above;
  for (int y = 0; y < img->height; ++y) {
    std::vector<Run> here;
    int x = 0;
    while (x < img->width) {
      if (!light(XGetPixel(img, x, y))) {
        ++x;
        continue;
      }
      int end = x + 1, gap = 0;
      for (int e = x + 1; e < img->width && gap <= kMaxGapPx; ++e) {
        if (light(XGetPixel(img, e, y))) {
          end = e + 1;
          gap = 0;
        } else {
          ++gap;
        }
      }
      if (end - x >= kMinRunPx && end - x <= kMaxRunPx) {
        Run r{x, end, 1};
        for (const Run& a : above)
          if (std::abs(a.x0 - x) <= kSlackPx && std::abs(a.x1 - end) <= kSlackPx) r.rows = std::max(r.rows, a.rows + 1);
        if (r.rows >= kMinRows) return true;
        here.push_back(r);
      }
      x = end;
    }
    above.swap(here);
  }
  return false;
}

void dump(XImage* img, const char* file) {
  FILE* f = std::fopen(file, "wb");
  if (!f) return;
  std::fprintf(f, "P6\n%d %d\n255\n", img->width, img->height);
  for (int y = 0; y < img->height; ++y)
    for (int x = 0; x < img->width; ++x) {
      unsigned long px = XGetPixel(img, x, y);
      unsigned char rgb[3] = {static_cast<unsigned char>(px >> 16), static_cast<unsigned char>(px >> 8),
                              static_cast<unsigned char>(px)};
      std::fwrite(rgb, 1, 3, f);
    }
  std::fclose(f);
}

// The pointer is put there once; WebKit takes a press only after it has
// seen the pointer arrive.
void point_at_button(Display* dpy, Window w, const XWindowAttributes& attrs) {
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), int(attrs.width * kButtonX), int(attrs.height * kButtonY),
                        &x, &y, &child);
  XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
  XFlush(dpy);
}

void click(Display* dpy) {
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XFlush(dpy);
  std::this_thread::sleep_for(kPressHold);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XFlush(dpy);
}

// A row of one saturated colour across at least half the window (the image
// is as wide as it): the line under the title bar that marks an open tab's
// active pane.
bool has_accent_line(XImage* img) {
  for (int y = 0; y < img->height; ++y) {
    int x = 0;
    while (x < img->width) {
      unsigned long px = XGetPixel(img, x, y);
      int end = x + 1;
      while (end < img->width && XGetPixel(img, end, y) == px) ++end;
      int r = (px >> 16) & 0xff, g = (px >> 8) & 0xff, b = px & 0xff;
      if (2 * (end - x) >= img->width && std::max({r, g, b}) - std::min({r, g, b}) >= kMinAccentChroma) return true;
      x = end;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dump_file = nullptr;
  bool open_tab = false;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--dump") == 0 && i + 1 < argc) dump_file = argv[++i];
    else if (std::strcmp(argv[i], "--open-tab") == 0) open_tab = true;
  }
  if (i + 1 >= argc) {
    std::fprintf(stderr, "usage: startup_probe [--dump file.ppm] [--open-tab] -- program args...\n");
    return 2;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "startup_probe: no display\n");
    return 2;
  }
  // Windows come and go while they are looked at (GTK's short-lived ones):
  // a request about one that is gone is no failure here.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  std::set<Window> before = top_windows(dpy);
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    execvp(argv[i + 1], argv + i + 1);
    _exit(127);
  }
  std::printf("pid %d\n", pid);
  std::fflush(stdout);
  auto ms = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); };
  Window found = 0;
  XWindowAttributes attrs{};
  auto last_click = t0;
  int clicks = 0;
  while (Clock::now() - t0 < kTimeout) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      std::fprintf(stderr, "startup_probe: the program ended\n");
      return 1;
    }
    if (!found) {
      for (Window w : top_windows(dpy))
        if (!before.count(w) && viewable(dpy, w, &attrs)) {
          found = w;
          std::printf("mapped %.0f\n", ms());
          std::fflush(stdout);
          break;
        }
    } else if (viewable(dpy, found, &attrs)) {
      if (open_tab) {
        // The accent line lies in the window's top quarter, across it.
        if (XImage* top = XGetImage(dpy, found, 0, 0, attrs.width, attrs.height / 4, AllPlanes, ZPixmap)) {
          if (has_accent_line(top)) {
            open_tab = false;
            std::printf("tab %.0f after %d clicks\n", ms(), clicks);
            std::fflush(stdout);
          } else if (Clock::now() - last_click >= kClickInterval) {
            if (clicks == 0) point_at_button(dpy, found, attrs);
            else click(dpy);
            last_click = Clock::now();
            ++clicks;
          }
          XDestroyImage(top);
        }
      }
      XImage* img = XGetImage(dpy, found, 0, 0, std::min(attrs.width, kStripWidth), std::min(attrs.height, kStripHeight),
                              AllPlanes, ZPixmap);
      if (img) {
        bool drawn = has_prompt_block(img);
        double at = ms();
        // The last look is kept: what was drawn, or what was there instead.
        if (dump_file && (drawn || Clock::now() - t0 + kPollInterval * 50 >= kTimeout)) dump(img, dump_file);
        XDestroyImage(img);
        if (drawn) {
          std::printf("drawn %.0f\n", at);
          return 0;
        }
      }
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  std::fprintf(stderr, "startup_probe: nothing drawn within %lld s\n", static_cast<long long>(kTimeout.count()));
  return 1;
}
