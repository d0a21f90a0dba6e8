#pragma once
// Asking the user verifier: whether it can be used, and one prompt with a
// time limit. `VerifierState` (a managed state) holds the verifier in use,
// the system's unless a test put another, and the prompt limit (60 s).
// `request_user_verification` blocks its caller (a pool thread, never the
// main thread) until the person answers or the limit passes.
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/user_verifier.h"
#include "shell/app_handle.h"
#include "util/result.h"

namespace pelko_lib::biometric {

inline constexpr std::chrono::milliseconds kPromptLimit = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kPromptPollInterval{50};

inline constexpr const char* kPromptTimedOutText = "Windows Hello prompt timed out";
inline constexpr const char* kWindowClosedText = "Windows Hello window is closed";
inline constexpr const char* kUnavailableText = "Windows Hello is unavailable";
inline constexpr const char* kBusyText = "Windows Hello is busy";
inline constexpr const char* kVerificationFailedText = "Windows Hello verification failed";
inline constexpr const char* kBiometricsUnavailableText = "biometrics unavailable";
inline constexpr const char* kTaskFailedText = "biometric task failed";

class VerifierState {
 public:
  struct Setup {
    std::shared_ptr<platform::UserVerifier> verifier;
    std::chrono::milliseconds prompt_limit;
  };
  Setup setup() const {
    std::lock_guard lock(mutex_);
    return setup_;
  }
  void install(std::shared_ptr<platform::UserVerifier> verifier, std::chrono::milliseconds prompt_limit = kPromptLimit) {
    std::lock_guard lock(mutex_);
    setup_ = {std::move(verifier), prompt_limit};
  }

 private:
  mutable std::mutex mutex_;
  Setup setup_{platform::system_user_verifier(), kPromptLimit};
};

bool biometric_probe(const shell::AppHandle& app);

// True: verified; false: cancelled or attempts used up; else the text. A
// verifier that throws gives "biometric task failed".
Result<bool> request_user_verification(const shell::AppHandle& app, std::string_view message);

// The verifier's result number as an outcome (pure).
Result<bool> consent_result_outcome(int result);

}  // namespace pelko_lib::biometric
