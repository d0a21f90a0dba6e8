#include "platform/user_verifier.h"

namespace pelko_lib::platform {
namespace {

// The desktop offers no user-presence check that a program may call (the
// keyring's own unlock prompt proves nothing about who sits at the machine
// now), so biometric unlock is refused here as on a machine without one.
class NoVerifier final : public UserVerifier {
 public:
  bool available() override { return false; }
  Result<std::unique_ptr<VerifierPrompt>> start(std::string_view) override {
    return fail("Windows Hello is unavailable");
  }
};

}  // namespace

std::shared_ptr<UserVerifier> system_user_verifier() {
  static const auto verifier = std::make_shared<NoVerifier>();
  return verifier;
}

}  // namespace pelko_lib::platform
