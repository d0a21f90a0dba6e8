/*
 * Carries a question to the page and brings its answer back, two events that happen on separate
 * calls. The asker parks a promise under a fresh request id, emits an event with that id and
 * sleeps on the future; the respond command takes the promise out of the table and fulfils it.
 * Parking has to come before the emit, or a quick answer would find no slot and be lost. Host keys
 * and prompts follow the same path through separate tables and locks.
 */
#include "sessions/ssh_questions.h"

#include "lib/bridge.h"
#include "sessions/app_state.h"

namespace pelko_lib::sessions {
namespace {

template <class T>
std::future<T> park(std::mutex& mutex, std::unordered_map<std::uint32_t, std::promise<T>>& table, std::uint32_t id) {
  std::promise<T> slot;
  auto answer = slot.get_future();
  std::promise<T> replaced;
  {
    std::lock_guard lock(mutex);
    // With a reused id `try_emplace` leaves the old entry alone, so its promise can be moved out
    // before the new one goes in.
    auto [it, inserted] = table.try_emplace(id);
    if (!inserted) replaced = std::move(it->second);
    it->second = std::move(slot);
  }
  return answer;  // `replaced` breaks outside the lock, so its asker stops waiting
}

// Finding and erasing share one lock, so of two racing callers only one gets the promise. That
// keeps `set_value`, which throws when called twice, to a single call per slot.
template <class T>
std::optional<std::promise<T>> take(std::mutex& mutex, std::unordered_map<std::uint32_t, std::promise<T>>& table,
                                    std::uint32_t id) {
  std::lock_guard lock(mutex);
  auto it = table.find(id);
  if (it == table.end()) return std::nullopt;
  std::promise<T> slot = std::move(it->second);
  table.erase(it);
  return slot;
}

// Waits until the emit moment plus the wait; nothing when no value came.
template <class T>
std::optional<T> wait_answer(std::future<T>& answer, std::chrono::milliseconds wait) {
  const auto now = std::chrono::steady_clock::now();
  if (wait < std::chrono::steady_clock::time_point::max() - now) {
    if (answer.wait_until(now + wait) != std::future_status::ready) return std::nullopt;
  } else {
    answer.wait();  // a deadline that cannot be represented: no limit
  }
  // Ready does not yet mean answered: a promise destroyed without a value also wakes the future,
  // and `get()` then throws.
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the slot was dropped without an answer
  }
}

}  // namespace

std::future<bool> Questions::park_host_key(std::uint32_t id) { return park(host_key_mutex_, host_key_answers_, id); }
std::future<std::string> Questions::park_prompt(std::uint32_t id) { return park(prompt_mutex_, prompt_answers_, id); }
// Throwing away the returned promise is the point: it dies here. After an answer the id is already
// gone and nothing happens.
void Questions::drop_host_key(std::uint32_t id) { take(host_key_mutex_, host_key_answers_, id); }
void Questions::drop_prompt(std::uint32_t id) { take(prompt_mutex_, prompt_answers_, id); }

void Questions::answer_host_key(std::uint32_t id, bool accept) {
  // The lock is released once `take` returns, so the asker is woken without holding up others who
  // use the table.
  if (auto slot = take(host_key_mutex_, host_key_answers_, id)) slot->set_value(accept);
}
void Questions::answer_prompt(std::uint32_t id, std::string response) {
  if (auto slot = take(prompt_mutex_, prompt_answers_, id)) slot->set_value(std::move(response));
}

std::chrono::milliseconds Questions::answer_wait() const { return std::chrono::milliseconds(wait_ms_.load()); }
// A wait already begun keeps the limit it read; the new one counts from the next question.
void Questions::set_answer_wait(std::chrono::milliseconds wait) { wait_ms_.store(wait.count()); }

bool ask_host_key(const PromptContext& context, const HostKeyQuestion& q) {
  auto& state = context.app.state<AppState>();
  const std::uint32_t id = state.next_id();
  auto answer = state.questions.park_host_key(id);
  // A failed emit leaves the question unanswered; the wait then runs out.
  Json payload{{"reqId", id},
               {"host", q.host},
               {"port", q.port},
               {"fingerprint", q.fingerprint},
               {"changed", q.changed},
               {"unverifiable", q.unverifiable},
               {"keyType", q.key_type}};
  if (!q.known_key_note.empty()) payload["knownKeyNote"] = q.known_key_note;
  (void)context.app.emit("host-key-request", payload);
  auto got = wait_answer(answer, state.questions.answer_wait());
  // After a timeout the slot is still parked and would stay in the table. An answer landing just
  // before this line fulfils a promise nobody reads, and the result stays a refusal.
  state.questions.drop_host_key(id);
  return got.value_or(false);
}

std::string ask_prompt(const PromptContext& context, const std::string& name, const std::string& instruction,
                       const std::string& prompt, bool echo) {
  auto& state = context.app.state<AppState>();
  const std::uint32_t id = state.next_id();
  auto answer = state.questions.park_prompt(id);
  (void)context.app.emit("ssh-prompt", Json{{"reqId", id},
                                            {"name", name},
                                            {"instruction", instruction},
                                            {"prompt", prompt},
                                            {"echo", echo}});
  auto got = wait_answer(answer, state.questions.answer_wait());
  state.questions.drop_prompt(id);
  // The caller cannot tell an empty reply from a timeout.
  return got.value_or(std::string());
}

namespace {

// The reply is the same whether or not the id was still parked, so the page does not learn that
// its answer came too late.
const lib::BodyRegistration kRespondHostKey{"respond_host_key", [](const lib::Call& c) -> Result<Json> {
  c.app.state<AppState>().questions.answer_host_key(c.args.u32("reqId"), c.args.boolean("accept"));
  return Json();
}};

const lib::BodyRegistration kRespondSshPrompt{"respond_ssh_prompt", [](const lib::Call& c) -> Result<Json> {
  c.app.state<AppState>().questions.answer_prompt(c.args.u32("reqId"), c.args.text("response"));
  return Json();
}};

}  // namespace

}  // namespace pelko_lib::sessions
