// The shell's page transport in a real window with the real embedded page
// (run under a virtual display: scripts/run-benchmarks wraps it).
//
// 1. Event delivery: 4 KiB Base64 payloads emitted from a native thread
//    through AppHandle::emit and the shell's outbox (batches handed to the
//    page as data), to a listener registered with the page's `listen`;
//    against a bare loop of one webkit_web_view_evaluate_javascript per
//    1 MiB batch of payloads (script text) calling the same counter for
//    each payload, in the same run.
//    The same flood once more as a terminal's output travels: the payloads'
//    bytes through AppHandle::emit_stream, joined and put in Base64 as the
//    delivery leaves, to a listener counting its `data`.
//    Goals: at least 150 MB/s, and at least 90% of the bare loop.
//    Both sides run under the same conditions:
//    - the bare loop keeps as many evaluations unfinished as the outbox
//      keeps deliveries (sent all at once, 64 MiB of script text waited in
//      the web process and its speed swung with what that left behind);
//    - before every flood the page is left a moment to settle (its engine
//      collects while idle); PELKO_BENCH_FRESH_PAGE=1 gives every flood a
//      freshly loaded page instead, which measured no steadier here;
//    - the emitters keep no more payload that the page has not acknowledged
//      than the bare loop keeps in its evaluations;
//    - each round takes the three in another order (each kind follows each
//      other kind as often), and the ratios are taken within a round, so
//      a load that comes and goes on the machine meets both sides alike.
//    Each kind's page faults and CPU time a MB, in this process and in
//    WebKit's, say where the time went: memory touched for the first time
//    costs far more here than the copies themselves.
// 2. Invoke round trip of a no-op command from the page's `invoke` to the
//    core and back: p50 and p99 over 10,000 sequential calls.
//    Goal: p50 under 0.5 ms.
//
// The page drives each step from a script this program evaluates in it once
// the page has loaded and settled; it reports back through commands of this
// program's own invoke handler. Goals are reported, never failed on: the exit
// code says only whether the measurement itself ran.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.h"
#include "shell/context.h"
#include "shell/gtk/gtk_shell.h"
#include "util/encoding.h"

using namespace pelko_lib;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kPayloadChars = 4096;  // 3072 random bytes in Base64
constexpr std::size_t kBareBatchPayloads = 256;  // 1 MiB of payload an evaluation
constexpr std::size_t kDistinctPayloads = 64;
// A flood's payload and the rounds of the three kinds: 64 MiB and 7, or
// PELKO_BENCH_FLOOD_MIB and PELKO_BENCH_ROUNDS.
int flood_events = 16384;
int flood_rounds = 7;
// The outbox's own bound of unfinished deliveries, kept by the bare loop too;
// the emitters likewise keep at most as much payload that the page has not
// acknowledged (it does so every kAckChars), as a session's reader pauses
// above its mark: a producer left to run ahead would grow the outbox by
// tens of megabytes a flood, all of it fresh memory.
constexpr int kBareInFlight = 8;
constexpr std::uint64_t kUnackedChars = kBareInFlight * kBareBatchPayloads * kPayloadChars;
constexpr int kAckChars = 1024 * 1024;
constexpr int kWarmupEvents = 2048;
constexpr int kInvokeCalls = 10000;
constexpr int kInvokeWarmupCalls = 1000;
constexpr guint kSettleMs = 1500;     // lets a loaded page finish its own start-up calls
constexpr guint kFloodSettleMs = 500;  // an idle moment before each flood on the same page
constexpr guint kDeadlineS = 600;
constexpr double kGoalMBps = 150.0;
constexpr double kGoalRatio = 0.90;
constexpr double kGoalP50Ms = 0.5;

// Runs in the page. Counts payload characters at a listener (transport) or
// at a global the bare evaluations call; reports through commands.
// Runs in the page, once a step: counts payload characters at a listener
// (transport, stream) or at a global the bare evaluations call, for the
// flood the core names (none left: the invoke round trips); reports through
// commands.
constexpr const char* kPageDriver = R"JS(
(async () => {
  const pelko = window.__PELKO_INTERNALS__;
  const call = (cmd, args) => pelko.invoke(cmd, args || {});
  try {
    if (!window.__pelkoBench) {
      const b = window.__pelkoBench = { target: 0, chars: 0, finish: null };
      b.count = (payload) => {
        b.chars += payload.length;
        if (b.chars === b.target) b.finish();
        else if (b.chars - b.acked >= @ACK@) { b.acked = b.chars; call("bench_ack", { chars: b.chars }); }
      };
      window.__pelkoBenchBare = (batch) => { for (const payload of batch) b.count(payload); };
      pelko.listen("bench-flood", (e) => b.count(e.payload));
      pelko.listen("bench-stream", (e) => b.count(e.payload.data));
    }
    const b = window.__pelkoBench;
    const next = await call("bench_ready");
    if (next) {
      b.target = next.count * @CHARS@; b.chars = 0; b.acked = 0;
      const done = new Promise((r) => { b.finish = r; });
      await Promise.all([call("bench_go"), done]);
      await call("bench_end", { kind: next.kind, chars: b.chars });
      return;
    }
    for (let i = 0; i < @IWARM@; i++) await call("bench_noop");
    await call("bench_invoke_begin");
    const t0 = performance.now();
    for (let i = 0; i < @CALLS@; i++) await call("bench_noop");
    await call("bench_done", { page_total_ms: performance.now() - t0 });
  } catch (e) {
    await call("bench_fail", { message: String(e && e.message || e) });
  }
})();
)JS";

std::string page_driver() {
  std::string s = kPageDriver;
  auto put = [&s](std::string_view key, int value) {
    for (auto pos = s.find(key); pos != std::string::npos; pos = s.find(key))
      s.replace(pos, key.size(), std::to_string(value));
  };
  put("@IWARM@", kInvokeWarmupCalls);
  put("@CALLS@", kInvokeCalls);
  put("@CHARS@", kPayloadChars);
  put("@ACK@", kAckChars);
  return s;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The value below which `q` of the sorted samples lie (nearest rank).
double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  std::size_t rank = static_cast<std::size_t>(std::ceil(q * v.size()));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

const char* met(bool ok) { return ok ? "met" : "NOT met"; }

// A process's minor page faults and CPU time so far, from /proc.
struct Usage {
  double faults = 0, cpu_s = 0;
  Usage& operator+=(const Usage& o) {
    faults += o.faults;
    cpu_s += o.cpu_s;
    return *this;
  }
};

// Fields after the command name (which may hold spaces): 3 state, 4 ppid,
// 10 minflt, 14 utime, 15 stime.
std::optional<std::pair<long, Usage>> read_stat(const std::filesystem::path& stat) {
  FILE* f = std::fopen(stat.c_str(), "r");
  if (!f) return std::nullopt;
  char buf[1024];
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');
  if (!p) return std::nullopt;
  if (std::strlen(p) < 4) return std::nullopt;
  std::vector<double> v;  // from field 4 on
  for (char* q = const_cast<char*>(p + 4); *q && v.size() < 12;) {
    char* end = q;
    v.push_back(std::strtod(q, &end));
    if (end == q) return std::nullopt;
    q = end;
  }
  if (v.size() < 12) return std::nullopt;
  const double tick = double(sysconf(_SC_CLK_TCK));
  return std::pair{long(v[0]), Usage{v[6], (v[10] + v[11]) / tick}};
}

// This process, and apart its children (WebKit's processes).
std::pair<Usage, Usage> usage_now() {
  Usage self = read_stat("/proc/self/stat").value_or(std::pair{0L, Usage{}}).second, children;
  const long me = getpid();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    auto s = read_stat(e.path() / "stat");
    if (s && s->first == me) children += s->second;
  }
  return {self, children};
}

struct Step {
  std::string kind;  // "transport", "bare" or "stream"
  int events;
  int round;  // -1: a warm-up, not counted
};

// One flood of each kind to warm its path up, then the rounds, each in the
// order of the one before shifted by one.
std::vector<Step> schedule() {
  const char* kinds[] = {"transport", "bare", "stream"};
  std::vector<Step> out;
  for (const char* k : kinds) out.push_back({k, kWarmupEvents, -1});
  for (int i = 0; i < flood_rounds; ++i)
    for (int k = 0; k < 3; ++k) out.push_back({kinds[(i + k) % 3], flood_events, i});
  return out;
}

struct Bench {
  std::vector<Json> payloads;
  std::vector<std::string> payload_bytes;  // what each payload encodes
  std::vector<Step> steps;
  std::size_t step = 0;  // the flood under way or next
  bool fresh_page = false;
  Clock::time_point flood_start;
  std::pair<Usage, Usage> usage_start;
  // Per kind, per flood: page faults and CPU milliseconds a MB, in this
  // process and in WebKit's.
  std::map<std::string, std::vector<std::array<double, 4>>> costs;
  int bare_sent = 0, bare_in_flight = 0;
  // Per round; NaN until measured.
  std::vector<double> transport_mbps, bare_mbps, stream_mbps;

  void plan() {
    steps = schedule();
    transport_mbps = bare_mbps = stream_mbps = std::vector<double>(flood_rounds, NAN);
  }
  std::vector<std::thread> emitters;
  std::mutex ack_mutex;
  std::condition_variable ack_changed;
  std::uint64_t acked_chars = 0;  // ack_mutex

  // An emitter's wait before its `i`th payload.
  void pace(int i) {
    std::unique_lock lock(ack_mutex);
    ack_changed.wait(lock, [&] { return std::uint64_t(i) * kPayloadChars - acked_chars < kUnackedChars; });
  }
  bool noops_timed = false;
  std::vector<Clock::time_point> noop_arrivals;
  std::filesystem::path data_dir;
  shell::AppHandle app;
  int exit_code = 1;
  std::string failure;

  WebKitWebView* view() const {
    GtkWidget* window = shell::find_window("main");
    return window ? WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window))) : nullptr;
  }

  void fail_run(std::string text) {
    if (failure.empty()) failure = std::move(text);
    exit_code = 1;
    (void)app.exit(1);
  }

  void drive_page() {
    std::string js = page_driver();
    webkit_web_view_evaluate_javascript(view(), js.data(), js.size(), nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void start_flood() {
    const Step& st = steps[step];
    const int n = st.events;
    {
      std::lock_guard lock(ack_mutex);
      acked_chars = 0;
    }
    usage_start = usage_now();
    flood_start = Clock::now();
    if (st.kind == "transport") {
      emitters.emplace_back([this, n] {
        for (int i = 0; i < n; ++i) {
          pace(i);
          (void)app.emit("bench-flood", payloads[i % payloads.size()]);
        }
      });
    } else if (st.kind == "stream") {
      emitters.emplace_back([this, n] {
        for (int i = 0; i < n; ++i) {
          pace(i);
          (void)app.emit_stream("bench-stream", "\"id\":1", payload_bytes[i % payload_bytes.size()]);
        }
      });
    } else {
      bare_sent = 0;
      bare_in_flight = 0;
      send_bare();
    }
  }

  // Tops the bare loop's evaluations in flight up to kBareInFlight.
  void send_bare() {
    const int n = steps[step].events;
    while (bare_sent < n && bare_in_flight < kBareInFlight) {
      std::string js = "window.__pelkoBenchBare([";
      for (std::size_t k = 0; k < kBareBatchPayloads && bare_sent < n; ++k, ++bare_sent) {
        if (k) js += ',';
        js += to_text(payloads[bare_sent % payloads.size()]);
      }
      js += "]);";
      ++bare_in_flight;
      webkit_web_view_evaluate_javascript(
          view(), js.data(), js.size(), nullptr, nullptr, nullptr,
          [](GObject* v, GAsyncResult* result, gpointer p) {
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(v), result, nullptr);
            if (value) g_object_unref(value);
            auto* b = static_cast<Bench*>(p);
            --b->bare_in_flight;
            b->send_bare();
          },
          this);
    }
  }

  void end_flood(const Json& args) {
    double s = seconds(Clock::now() - flood_start);
    for (auto& t : emitters) t.join();
    emitters.clear();
    auto [ui, web] = usage_now();
    const Step& st = steps[step++];
    std::uint64_t chars = args.value("chars", std::uint64_t{0});
    if (args.value("kind", "") != st.kind || chars != std::uint64_t(st.events) * kPayloadChars)
      fail_run("the page counted " + std::to_string(chars) + " characters of " + st.kind + " payloads");
    if (st.round < 0) return;
    double mbps = chars / s / 1e6, mb = chars / 1e6;
    costs[st.kind].push_back({(ui.faults - usage_start.first.faults) / mb, (ui.cpu_s - usage_start.first.cpu_s) * 1e3 / mb,
                              (web.faults - usage_start.second.faults) / mb,
                              (web.cpu_s - usage_start.second.cpu_s) * 1e3 / mb});
    (st.kind == "transport" ? transport_mbps : st.kind == "bare" ? bare_mbps : stream_mbps)[st.round] = mbps;
  }

  // The next step on a page of its own, or on this one after a moment.
  void next_step() {
    if (fresh_page) {
      webkit_web_view_reload(view());
      return;
    }
    g_timeout_add(kFloodSettleMs, [](gpointer p) -> gboolean {
      static_cast<Bench*>(p)->drive_page();
      return G_SOURCE_REMOVE;
    }, this);
  }

  void report(const Json& args) {
    // Call i + 1 leaves the page as soon as the answer to call i arrived, so
    // the time between two arrivals in the core is one full round trip (the
    // page's own clock ticks in whole milliseconds).
    std::vector<double> round_trip_ms;
    for (std::size_t i = 1; i < noop_arrivals.size(); ++i)
      round_trip_ms.push_back(millis(noop_arrivals[i] - noop_arrivals[i - 1]));
    auto all = [](const std::vector<double>& v) {
      return std::none_of(v.begin(), v.end(), [](double x) { return std::isnan(x); });
    };
    if (round_trip_ms.size() != kInvokeCalls || !all(transport_mbps) || !all(bare_mbps) || !all(stream_mbps)) {
      failure = "the page did not complete every measurement";
      return;
    }
    auto runs = [](const std::vector<double>& v, double scale) {
      std::string out;
      for (double x : v) out += (out.empty() ? "" : ", ") + std::to_string(static_cast<int>(std::lround(x * scale)));
      return out;
    };
    std::vector<double> t_ratio, s_ratio;
    for (int i = 0; i < flood_rounds; ++i) {
      t_ratio.push_back(transport_mbps[i] / bare_mbps[i]);
      s_ratio.push_back(stream_mbps[i] / bare_mbps[i]);
    }
    auto spread = [](const std::vector<double>& v, double scale) {
      auto [lo, hi] = std::minmax_element(v.begin(), v.end());
      return std::to_string(std::lround(*lo * scale)) + "-" + std::to_string(std::lround(*hi * scale));
    };
    double t = median(transport_mbps), b = median(bare_mbps), st = median(stream_mbps);
    double tr = median(t_ratio), sr = median(s_ratio);
    std::printf("event delivery: %d payloads of %zu Base64 characters a flood, %d rounds, %s (MB = 10^6 bytes)\n",
                flood_events, kPayloadChars, flood_rounds, fresh_page ? "a fresh page each flood" : "one page");
    std::printf("  transport (emit, outbox, batches as data):          %7.1f MB/s  (%s: %s)\n", t,
                spread(transport_mbps, 1).c_str(), runs(transport_mbps, 1).c_str());
    std::printf("  bare loop (one evaluate_javascript a 1 MiB batch):  %7.1f MB/s  (%s: %s)\n", b,
                spread(bare_mbps, 1).c_str(), runs(bare_mbps, 1).c_str());
    std::printf("  stream output (emit_stream, Base64 as it leaves):   %7.1f MB/s  (%s: %s)\n", st,
                spread(stream_mbps, 1).c_str(), runs(stream_mbps, 1).c_str());
    auto quartiles = [](const std::vector<double>& v) {
      return std::to_string(std::lround(percentile(v, 0.25) * 100)) + "-" +
             std::to_string(std::lround(percentile(v, 0.75) * 100));
    };
    std::printf("  transport / bare loop, median of the rounds: %.0f%%  (quartiles %s%%, all %s%%: %s)\n", tr * 100,
                quartiles(t_ratio).c_str(), spread(t_ratio, 100).c_str(), runs(t_ratio, 100).c_str());
    std::printf("  stream output / bare loop, median of the rounds: %.0f%%  (quartiles %s%%, all %s%%: %s)\n",
                sr * 100, quartiles(s_ratio).c_str(), spread(s_ratio, 100).c_str(), runs(s_ratio, 100).c_str());
    std::printf("  goal at least %.0f MB/s: %s; goal at least %.0f%% of the bare loop: %s (stream output: %s)\n",
                kGoalMBps, met(t >= kGoalMBps), kGoalRatio * 100, met(tr >= kGoalRatio), met(sr >= kGoalRatio));
    std::printf("  a MB costs, median of the floods: page faults / CPU ms in this process, in WebKit's\n");
    for (const auto& [kind, v] : costs) {
      auto med = [&v](std::size_t i) {
        std::vector<double> col;
        for (const auto& c : v) col.push_back(c[i]);
        return median(col);
      };
      std::printf("    %-9s %6.0f / %5.1f    %6.0f / %5.1f\n", kind.c_str(), med(0), med(1), med(2), med(3));
    }
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmRSS:", 6) == 0 || std::strncmp(line, "VmHWM:", 6) == 0)
          std::printf("  this process after the floods: %s", line);
      std::fclose(f);
    }
    double p50 = percentile(round_trip_ms, 0.50), p99 = percentile(round_trip_ms, 0.99);
    double page_mean_ms = args.value("page_total_ms", 0.0) / kInvokeCalls;
    std::printf("invoke round trip of a no-op command, %d sequential calls from the page:\n", kInvokeCalls);
    std::printf("  p50 %.3f ms, p99 %.3f ms, max %.3f ms; mean as the page timed it %.3f ms\n", p50, p99,
                percentile(round_trip_ms, 1.0), page_mean_ms);
    std::printf("  goal p50 under %.1f ms: %s\n", kGoalP50Ms, met(p50 < kGoalP50Ms));
    std::fflush(stdout);
    exit_code = 0;
  }

  bool handle(std::string_view name, const Json& args, const shell::Resolver& resolve) {
    if (name == "bench_noop") {
      if (noops_timed) noop_arrivals.push_back(Clock::now());
      resolve(Json());
    } else if (name == "bench_ready") {
      if (step < steps.size()) resolve(Json{{"kind", steps[step].kind}, {"count", steps[step].events}});
      else resolve(Json());
    } else if (name == "bench_ack") {
      {
        std::lock_guard lock(ack_mutex);
        acked_chars = std::max(acked_chars, args.value("chars", std::uint64_t{0}));
      }
      ack_changed.notify_all();
      resolve(Json());
    } else if (name == "bench_go") {
      resolve(Json());
      start_flood();
    } else if (name == "bench_end") {
      end_flood(args);
      resolve(Json());
      next_step();
    } else if (name == "bench_invoke_begin") {
      noops_timed = true;
      noop_arrivals.reserve(kInvokeCalls + 1);
      resolve(Json());
    } else if (name == "bench_done") {
      noop_arrivals.push_back(Clock::now());  // ends the last call's round trip
      resolve(Json());
      report(args);
      if (!failure.empty()) fail_run(failure);
      else (void)app.exit(0);
    } else if (name == "bench_fail") {
      resolve(Json());
      fail_run("the page failed: " + args.value("message", std::string()));
    } else {
      return false;  // the page's own start-up calls: answered "not found"
    }
    return true;
  }
};

Bench bench;

// Every load (the first, and each fresh page) runs the driver once settled;
// on one page only the first does.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  static bool driving = false;
  if (event != WEBKIT_LOAD_FINISHED || (driving && !bench.fresh_page)) return;
  driving = true;
  g_timeout_add(kSettleMs, [](gpointer) -> gboolean {
    bench.drive_page();
    return G_SOURCE_REMOVE;
  }, nullptr);
}

}  // namespace

int main() {
  // The web process as the program starts it.
  shell::prepare_webview_environment();
  // WebKit's data and caches go to a folder of this run's own.
  char tmpl[] = "/tmp/pelko-bench-shell.XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("bench: mkdtemp");
    return 1;
  }
  bench.data_dir = tmpl;
  if (const char* mib = std::getenv("PELKO_BENCH_FLOOD_MIB")) flood_events = std::max(1, std::atoi(mib)) * 256;
  if (const char* rounds = std::getenv("PELKO_BENCH_ROUNDS")) flood_rounds = std::max(1, std::atoi(rounds));
  if (const char* fresh = std::getenv("PELKO_BENCH_FRESH_PAGE")) bench.fresh_page = std::string_view(fresh) == "1";
  bench.plan();
  setenv("XDG_DATA_HOME", (bench.data_dir / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (bench.data_dir / "cache").c_str(), 1);

  for (std::size_t i = 0; i < kDistinctPayloads; ++i) {
    std::vector<std::uint8_t> raw(kPayloadChars / 4 * 3);
    random_bytes(raw);
    bench.payloads.emplace_back(base64_encode(raw));
    bench.payload_bytes.emplace_back(raw.begin(), raw.end());
  }

  auto builder = shell::App::builder();
  builder.invoke_handler([](std::string name, Json payload, shell::AppHandle, shell::Resolver resolve) {
    return bench.handle(name, payload, resolve);
  });
  builder.setup([](const shell::AppHandle& app) -> Result<void> {
    WebKitWebView* view = bench.view();
    if (!view) return fail("no main window");
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    bench.app = app;
    g_timeout_add_seconds(kDeadlineS, [](gpointer) -> gboolean {
      bench.fail_run("no result within " + std::to_string(kDeadlineS) + " s");
      return G_SOURCE_REMOVE;
    }, nullptr);
    return {};
  });
  auto app = builder.build(shell::build_generated_context());
  if (!app) {
    std::fprintf(stderr, "bench: %s\n", app.error().c_str());
    std::filesystem::remove_all(bench.data_dir);
    return 1;
  }
  app->run([](const shell::AppHandle&, shell::RunEvent& ev) {
    if (ev.kind == shell::RunEvent::Kind::ExitRequested && !ev.code && bench.failure.empty())
      bench.failure = "the window was closed";
    if (ev.kind != shell::RunEvent::Kind::Exit) return;
    if (!bench.failure.empty()) std::fprintf(stderr, "bench: %s\n", bench.failure.c_str());
    std::error_code ec;
    std::filesystem::remove_all(bench.data_dir, ec);
    std::fflush(nullptr);
    std::_Exit(bench.failure.empty() ? bench.exit_code : 1);
  });
}
