#pragma once
// The system's own check that the person at the machine is the user
// (fingerprint, face or PIN prompt). This platform has none: the system
// verifier is never available. Tests put a scripted one in its place.
// A prompt is started on the main thread and polled from any thread.
#include <memory>
#include <optional>
#include <string_view>

#include "util/result.h"

namespace pelko_lib::platform {

// How a finished prompt ended, numbered as the verifier reports it.
enum class ConsentResult : int {
  Verified = 0,
  DeviceNotPresent = 1,
  NotConfiguredForUser = 2,
  DisabledByPolicy = 3,
  DeviceBusy = 4,
  RetriesExhausted = 5,
  Canceled = 6,
};

// One open prompt. `poll` never blocks: nothing while the person has not
// answered, else the result (or the verifier's failure text). `cancel`
// closes a prompt that is still open; a finished one ignores it.
class VerifierPrompt {
 public:
  virtual ~VerifierPrompt() = default;
  virtual std::optional<Result<int>> poll() = 0;
  virtual void cancel() = 0;
};

class UserVerifier {
 public:
  virtual ~UserVerifier() = default;
  // Whether a prompt could be shown now; may block briefly, never fails.
  virtual bool available() = 0;
  // Shows the prompt with `message` as given (an empty one too). Main thread.
  virtual Result<std::unique_ptr<VerifierPrompt>> start(std::string_view message) = 0;
};

// This machine's verifier: never available.
std::shared_ptr<UserVerifier> system_user_verifier();

}  // namespace pelko_lib::platform
