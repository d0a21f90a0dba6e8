#pragma once
// A user verifier for tests: each prompt ends as scripted (a result number
// after a delay, a failure to start, a throw), or stays open until the test
// answers it, or never ends. Counts the prompts and keeps their messages.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/user_verifier.h"
#include "support/test_app.h"

namespace pelko_test {

class FakeVerifier : public pelko_lib::platform::UserVerifier,
                     public std::enable_shared_from_this<FakeVerifier> {
 public:
  struct Script {
    bool available = true;
    // Nothing: the prompt stays open until `answer`, or for ever.
    std::optional<int> result = 0;
    std::chrono::milliseconds delay{0};
    std::optional<std::string> start_failure;
    bool throws = false;
  };

  // A verifier with `script` put in the app's place, with `prompt_limit`.
  static std::shared_ptr<FakeVerifier> install(TestApp& app, Script script,
                                               std::chrono::milliseconds prompt_limit = std::chrono::seconds(60));

  void set_script(Script script);
  // Ends every open prompt with `result`.
  void answer(int result);
  // Waits until `count` prompts have been started.
  bool wait_started(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  int started() const;
  int cancelled() const;
  std::vector<std::string> messages() const;
  bool started_on_main() const;

  bool available() override;
  pelko_lib::Result<std::unique_ptr<pelko_lib::platform::VerifierPrompt>> start(std::string_view message) override;

 private:
  struct PromptState;
  class Prompt;
  friend class Prompt;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  Script script_;
  std::vector<std::shared_ptr<PromptState>> open_;
  std::vector<std::string> messages_;
  int started_ = 0;
  int cancelled_ = 0;
  bool all_on_main_ = true;
  std::weak_ptr<TestHost> host_;  // not owned: the app holds this verifier
};

}  // namespace pelko_test
