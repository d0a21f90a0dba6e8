// The quick-tunnel commands and the threads that read a tunnel program's
// output. Every body that touches the disk or a child runs off the main
// thread (its command-table lane); the readers are plain threads that meet
// the commands only in QuickTunnelState.
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <thread>

#include "config/documents.h"
#include "lib/bridge.h"
#include "platform/child_process.h"
#include "platform/known_folders.h"
#include "platform/pipe_io.h"
#include "platform/thread.h"
#include "quick_tunnel/quick_tunnel_state.h"
#include "quick_tunnel/tunnel_output.h"
#include "util/utf8.h"

namespace pelko_lib::quick_tunnel {
namespace {

using namespace std::chrono_literals;

constexpr const char* kProgram = "cloudflared";
constexpr const char* kInstallHint =
    "Install it with `sudo apt install cloudflared` from Cloudflare's package repository, or put the "
    "`cloudflared` program in ~/.local/bin, then try again.";
constexpr auto kVersionLimit = 5s;
constexpr std::size_t kVersionOutputLimitBytes = 64 * 1024;
constexpr std::size_t kVersionTextChars = 200;
constexpr std::size_t kReadBufferBytes = 8 * 1024;
constexpr const char* kSuffixSetting = "quickTunnelHostSuffix";

// The folders searched when PATH gives nothing: where this platform's
// package managers and a user's own installs put programs.
std::vector<std::string> fallback_candidates() {
  std::vector<std::string> out;
  if (auto home = platform::home_folder()) out.push_back((*home / ".local/bin" / kProgram).string());
  out.push_back(std::string("/usr/local/bin/") + kProgram);
  out.push_back(std::string("/usr/bin/") + kProgram);
  return out;
}

std::optional<std::string> find_cloudflared(QuickTunnelState& state) {
  if (auto cached = state.cached_path(); cached && platform::is_executable_file(*cached)) return cached;
  std::optional<std::string> found = platform::find_program(kProgram);
  if (!found)
    for (const auto& candidate : fallback_candidates())
      if (platform::is_executable_file(candidate)) {
        found = candidate;
        break;
      }
  if (found) state.remember_path(*found);
  return found;
}

// The program's "--version" output, or nothing when it printed nothing
// there, could not run, or did not end within the limit (it is then ended).
std::optional<std::string> version_of(const std::string& path) {
  platform::SpawnRequest request;
  request.argv = {path, "--version"};
  request.pipe_stderr = false;
  auto child = platform::ChildProcess::spawn(request);
  if (!child) return std::nullopt;
  platform::UniqueFd out = child->take_stdout();
  const auto deadline = std::chrono::steady_clock::now() + kVersionLimit;
  auto left_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return int(std::max<std::int64_t>(0, left.count()));
  };
  std::string text;
  char buffer[kReadBufferBytes];
  bool ended = false;
  while (!ended) {
    pollfd p{out.get(), POLLIN, 0};
    int r = ::poll(&p, 1, left_ms());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // the limit passed
    auto n = platform::read_some(out.get(), buffer);
    if (!n || *n == 0) {
      ended = true;
      break;
    }
    if (text.size() < kVersionOutputLimitBytes) text.append(buffer, std::min(*n, kVersionOutputLimitBytes - text.size()));
  }
  // Output closed: give the program the rest of the limit to exit.
  while (ended) {
    auto status = child->try_wait();
    if (!status || *status) break;
    if (left_ms() == 0) {
      ended = false;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (!child->exited()) {
    child->kill_tree();
    (void)child->wait();
    return std::nullopt;
  }
  const std::string repaired = utf8_repair(text);
  std::string_view trimmed = config::trim_white_space(repaired);
  if (trimmed.empty()) return std::nullopt;
  // A version is a short line; a program that prints pages here is shown
  // only their start, cut between characters.
  std::size_t end = 0;
  for (std::size_t chars = 0; end < trimmed.size() && chars < kVersionTextChars; ++chars)
    end += std::max<std::size_t>(1, utf8_sequence_length(trimmed, end));
  return std::string(config::trim_white_space(trimmed.substr(0, end)));
}

std::string configured_suffix() {
  auto settings = config::read_json_document("settings.json", Json::object());
  std::optional<std::string> configured;
  if (settings && settings->is_object())
    if (auto it = settings->find(kSuffixSetting); it != settings->end() && it->is_string())
      configured = it->get<std::string>();
  return host_suffix_or_default(configured);
}

Json status_payload(std::uint32_t id, const std::optional<std::string>& url) {
  Json p = Json::object();
  p["id"] = id;
  p["state"] = url ? "ready" : "closed";
  p["url"] = url ? Json(*url) : Json();
  p["message"] = nullptr;
  return p;
}

// What the two readers of one tunnel share: the last to reach the end of
// its stream ends the tunnel, so "closed" follows the real end of all the
// program's output.
struct ReaderShare {
  shell::AppHandle app;
  std::uint32_t id;
  std::string suffix;
  std::atomic<int> open_streams{2};
};

void output_reader(std::shared_ptr<ReaderShare> share, platform::UniqueFd pipe) {
  auto& state = share->app.state<QuickTunnelState>();
  LineSplitter lines;
  auto on_line = [&](std::string_view line) {
    auto url = extract_quick_tunnel_url(line, share->suffix);
    if (url && state.set_url_once(share->id, *url))
      (void)share->app.emit("quick-tunnel-status", status_payload(share->id, url));
  };
  char buffer[kReadBufferBytes];
  for (;;) {
    auto n = platform::read_some(pipe.get(), buffer);
    if (!n || *n == 0) break;
    lines.feed(std::string_view(buffer, *n), on_line);
  }
  lines.finish(on_line);
  pipe.reset();
  if (share->open_streams.fetch_sub(1) != 1) return;
  // Whoever removes the tunnel first owns its ending: after a stop or the
  // final exit there is nothing left here and no event.
  if (state.end(share->id)) (void)share->app.emit("quick-tunnel-status", status_payload(share->id, std::nullopt));
}

Result<Json> cloudflared_status(const lib::Call& c) {
  auto& state = c.app.state<QuickTunnelState>();
  Json out = Json::object();
  auto path = find_cloudflared(state);
  out["installed"] = path.has_value();
  out["path"] = path ? Json(*path) : Json();
  auto version = path ? version_of(*path) : std::nullopt;
  out["version"] = version ? Json(*version) : Json();
  return out;
}

Result<Json> start_quick_tunnel(const lib::Call& c) {
  const std::uint16_t port = c.args.u16("port");
  if (port == 0) return fail("Invalid port.");
  auto& state = c.app.state<QuickTunnelState>();
  auto path = find_cloudflared(state);
  if (!path) return fail(std::string("cloudflared is not installed. ") + kInstallHint);

  platform::SpawnRequest request;
  request.argv = {*path, "tunnel", "--url", "http://localhost:" + std::to_string(port), "--no-autoupdate"};
  auto child = platform::ChildProcess::spawn(request);
  if (!child) return fail("Could not start cloudflared: " + child.error());
  platform::UniqueFd err = child->take_stderr();
  platform::UniqueFd out = child->take_stdout();
  auto share = std::make_shared<ReaderShare>();
  share->app = c.app;
  share->suffix = configured_suffix();
  share->id = state.add(std::move(*child), port);
  try {
    platform::spawn_detached("tunnel-stderr", [share, fd = std::move(err)]() mutable { output_reader(share, std::move(fd)); });
    platform::spawn_detached("tunnel-stdout", [share, fd = std::move(out)]() mutable { output_reader(share, std::move(fd)); });
  } catch (const std::system_error& e) {
    // A reader that never started never ends the tunnel: end it here.
    state.end(share->id);
    return fail(std::string("Could not start cloudflared: ") + e.what());
  }
  return Json(share->id);
}

Result<Json> stop_quick_tunnel(const lib::Call& c) {
  c.app.state<QuickTunnelState>().end(c.args.u32("id"));
  return Json();
}

Result<Json> list_quick_tunnels(const lib::Call& c) {
  Json out = Json::array();
  for (const auto& t : c.app.state<QuickTunnelState>().list()) {
    Json item = Json::object();
    item["id"] = t.id;
    item["port"] = t.port;
    item["url"] = t.url ? Json(*t.url) : Json();
    out.push_back(std::move(item));
  }
  return out;
}

const lib::BodyRegistration reg_status{"cloudflared_status", cloudflared_status};
const lib::BodyRegistration reg_start{"start_quick_tunnel", start_quick_tunnel};
const lib::BodyRegistration reg_stop{"stop_quick_tunnel", stop_quick_tunnel};
const lib::BodyRegistration reg_list{"list_quick_tunnels", list_quick_tunnels};

}  // namespace
}  // namespace pelko_lib::quick_tunnel
