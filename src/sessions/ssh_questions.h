#pragma once
// Questions an SSH connect puts to the person at the screen: whether to
// trust a host key (`host-key-request`, answered by `respond_host_key`) and
// keyboard-interactive prompts (`ssh-prompt`, answered by
// `respond_ssh_prompt`). The asker parks an answer slot under a request id
// from the shared id counter, emits the event and waits up to 120 seconds;
// no answer is a refusal (host key) or the empty answer (prompt).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "shell/app_handle.h"

namespace pelko_lib::sessions {

class AppState;

// The interactive context of a connect: the application handle through
// which questions are emitted and `AppState` is found. A connect given none
// never asks.
struct PromptContext {
  shell::AppHandle app;
};

inline constexpr std::chrono::seconds kAnswerWait{120};

// The two tables of pending answers, each behind its own lock; part of
// `AppState`. Thread-safe. Answering never blocks.
class Questions {
 public:
  // Parks a slot under `id` (replacing, and so breaking, any slot already
  // there); the asker waits on the returned end.
  std::future<bool> park_host_key(std::uint32_t id);
  std::future<std::string> park_prompt(std::uint32_t id);
  // Removes a slot if still parked (after the wait, whatever it gave).
  void drop_host_key(std::uint32_t id);
  void drop_prompt(std::uint32_t id);
  // Delivers an answer; unknown, repeated and late ids change nothing.
  void answer_host_key(std::uint32_t id, bool accept);
  void answer_prompt(std::uint32_t id, std::string response);

  // How long an asker waits; tests shorten it.
  std::chrono::milliseconds answer_wait() const;
  void set_answer_wait(std::chrono::milliseconds wait);

 private:
  std::mutex host_key_mutex_;
  std::unordered_map<std::uint32_t, std::promise<bool>> host_key_answers_;
  std::mutex prompt_mutex_;
  std::unordered_map<std::uint32_t, std::promise<std::string>> prompt_answers_;
  std::atomic<std::int64_t> wait_ms_{std::chrono::milliseconds(kAnswerWait).count()};
};

// What `host-key-request` carries besides its request id.
struct HostKeyQuestion {
  std::string host;
  std::uint16_t port = 22;
  std::string fingerprint;
  bool changed = false;
  bool unverifiable = false;
  std::string key_type;
  // When known_hosts holds this host only by a key that cannot be checked
  // here: which key, and why (sent as `knownKeyNote`; left out when empty).
  std::string known_key_note;
};

// True only when the person trusted the key within the wait.
bool ask_host_key(const PromptContext& context, const HostKeyQuestion& question);

// The person's answer, or the empty text when none came within the wait.
std::string ask_prompt(const PromptContext& context, const std::string& name, const std::string& instruction,
                       const std::string& prompt, bool echo);

}  // namespace pelko_lib::sessions
