/*
 * Stands in for the platform's user verifier inside a TestApp. `install` puts the fake in the
 * app's verifier state; from then on `start` turns the current script into a prompt, and that
 * prompt's `poll` works out the outcome. Each prompt's state is shared between the prompt object
 * and `open_`, which is how `answer` reaches prompts the program holds. The verifier's one mutex
 * guards the script, the counters and the prompt states alike.
 */
#include "support/fake_verifier.h"

#include <stdexcept>

#include "biometric/user_verification.h"

namespace pelko_test {

using pelko_lib::Result;
using Clock = std::chrono::steady_clock;

// Holds its own copy of the script, so `set_script` changes later prompts only.
struct FakeVerifier::PromptState {
  Clock::time_point started;
  Script script;
  std::optional<int> answered;
  bool cancelled = false;
};

class FakeVerifier::Prompt final : public pelko_lib::platform::VerifierPrompt {
 public:
  // Sharing ownership of the verifier keeps its mutex alive as long as the prompt.
  Prompt(std::shared_ptr<FakeVerifier> owner, std::shared_ptr<PromptState> state)
      : owner_(std::move(owner)), state_(std::move(state)) {}
  std::optional<Result<int>> poll() override {
    std::lock_guard lock(owner_->mutex_);
    // The order decides: a cancelled prompt reports 6 even if it was answered, and an answer beats
    // the script.
    if (state_->cancelled) return Result<int>(6);
    if (state_->answered) return Result<int>(*state_->answered);
    // No timer runs; the delay is measured at each poll. With a delay of 50 ms, a poll at 20 ms
    // gives nothing and one at 60 ms the result.
    if (state_->script.result && Clock::now() - state_->started >= state_->script.delay)
      return Result<int>(*state_->script.result);
    return std::nullopt;
  }
  void cancel() override {
    std::lock_guard lock(owner_->mutex_);
    // Repeated cancels of one prompt count once.
    if (!state_->cancelled) ++owner_->cancelled_;
    state_->cancelled = true;
  }

 private:
  std::shared_ptr<FakeVerifier> owner_;
  std::shared_ptr<PromptState> state_;
};

std::shared_ptr<FakeVerifier> FakeVerifier::install(TestApp& app, Script script, std::chrono::milliseconds prompt_limit) {
  auto fake = std::make_shared<FakeVerifier>();
  fake->script_ = std::move(script);
  fake->host_ = app.host;
  app.handle.state<pelko_lib::biometric::VerifierState>().install(fake, prompt_limit);
  return fake;
}

void FakeVerifier::set_script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void FakeVerifier::answer(int result) {
  std::lock_guard lock(mutex_);
  for (auto& p : open_) p->answered = result;
}

bool FakeVerifier::wait_started(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // `count` is the total since the verifier was made: after two prompts, waiting for the next one
  // takes 3.
  return cv_.wait_for(lock, timeout, [&] { return started_ >= count; });
}

int FakeVerifier::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

int FakeVerifier::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

std::vector<std::string> FakeVerifier::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

bool FakeVerifier::started_on_main() const {
  std::lock_guard lock(mutex_);
  return all_on_main_;
}

bool FakeVerifier::available() {
  std::lock_guard lock(mutex_);
  return script_.available;
}

Result<std::unique_ptr<pelko_lib::platform::VerifierPrompt>> FakeVerifier::start(std::string_view message) {
  std::lock_guard lock(mutex_);
  // A throw or a scripted failure leaves before anything is recorded, so such starts neither count
  // nor wake `wait_started`.
  if (script_.throws) throw std::runtime_error("verifier crashed");
  if (script_.start_failure) return pelko_lib::fail(*script_.start_failure);
  auto state = std::make_shared<PromptState>(PromptState{Clock::now(), script_, std::nullopt, false});
  open_.push_back(state);
  messages_.emplace_back(message);
  ++started_;
  // Once false, this stays false; a host that is already gone counts as off the main thread.
  if (auto host = host_.lock(); !host || !host->on_main_thread()) all_on_main_ = false;
  cv_.notify_all();
  return std::make_unique<Prompt>(shared_from_this(), state);
}

}  // namespace pelko_test
