// Biometric unlock through the bridge, with a Secret Service of its own and
// a scripted verifier in place of the system's (which is never available
// here): enrolment keeps a random unlock key and the vault key sealed under
// it, never the passcode; every prompt outcome; the guard against two
// unlocks; a vault change during the prompt; stale and unreadable
// enrolments; the prompt's time limit.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "secrets/secret_store.h"
#include "support/fake_verifier.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "util/encoding.h"
#include "vault/vault_crypto.h"

using namespace pelko_lib;
using pelko_test::FakeVerifier;
using pelko_test::TempDir;
using pelko_test::TestApp;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kPasscode = "correct horse";
constexpr const char* kEntry = "vault.biometric.passcode";
constexpr const char* kStale = "stored passcode is stale \u2014 re-enable Windows Hello";

class Biometric : public ::testing::Test {
 protected:
  TempDir root;
  fs::path cfg = root / "xdg" / "pelko";
  pelko_test::ScopedEnv xdg{"XDG_CONFIG_HOME", (root / "xdg").string()};
  TestApp app;
  std::optional<secrets::SecretStoreEntry> entry = secrets::SecretStoreEntry::open(kEntry).value();

  void TearDown() override { (void)entry->remove(); }

  std::string outcome(const std::string& name, Json payload = Json::object()) {
    auto r = app.call(name, payload);
    return r ? "ok: " + r->dump() : r.error();
  }
  std::future<std::string> later(const std::string& name, Json payload = Json::object()) {
    return std::async(std::launch::async, [this, name, payload] { return outcome(name, payload); });
  }
  void enable_locked_vault() {
    ASSERT_EQ(outcome("vault_enable", {{"passcode", kPasscode}, {"hosts", Json::array()}}), "ok: null");
    ASSERT_EQ(outcome("vault_lock"), "ok: null");
  }
  std::shared_ptr<FakeVerifier> verifier(FakeVerifier::Script script = {}) {
    return FakeVerifier::install(app, std::move(script));
  }
  void enrol() {
    ASSERT_EQ(outcome("biometric_enroll", {{"passcode", kPasscode}}), "ok: null");
  }
  bool unlocked() { return outcome("vault_status") == R"(ok: {"enabled":true,"unlocked":true})"; }
  bool nothing_enrolled() {
    return outcome("biometric_has") == "ok: false" && !entry->read().value() && !fs::exists(cfg / "vault.biometric.bin");
  }
};

TEST_F(Biometric, ThisMachineHasNoVerifier) {
  EXPECT_EQ(outcome("biometric_available"), "ok: false");
  EXPECT_EQ(outcome("biometric_has"), "ok: false");
  enable_locked_vault();
  EXPECT_EQ(outcome("biometric_enroll", {{"passcode", kPasscode}}), "biometrics unavailable");
  EXPECT_EQ(outcome("biometric_authenticate", {{"reason", "Confirm"}}), "biometrics unavailable");
  // The pending unlock ends with the refusal: the second call is refused the same way.
  EXPECT_EQ(outcome("vault_biometric_unlock"), "biometrics unavailable");
  EXPECT_EQ(outcome("vault_biometric_unlock"), "biometrics unavailable");
  EXPECT_TRUE(nothing_enrolled());
}

TEST_F(Biometric, EnrolmentKeepsAnUnlockKeyThatWrapsTheVaultKeyNeverThePasscode) {
  auto fake = verifier();
  EXPECT_EQ(outcome("biometric_enroll", {{"passcode", kPasscode}}), "vault not enabled");
  enable_locked_vault();
  EXPECT_EQ(outcome("biometric_enroll", {{"passcode", "wrong passcode"}}), "incorrect passcode");
  EXPECT_TRUE(nothing_enrolled());
  enrol();
  EXPECT_EQ(outcome("biometric_has"), "ok: true");
  EXPECT_FALSE(unlocked());
  EXPECT_EQ(fake->started(), 0) << "enrolment shows no prompt";

  // The stored text is a random 32-byte key; it opens the file beside the
  // vault, which holds the key derived from the passcode and the vault's salt.
  const std::string stored = entry->read().value().value();
  ASSERT_EQ(stored.size(), 64u);
  EXPECT_EQ(stored.find(kPasscode), std::string::npos);
  auto unlock_key_bytes = secrets::hex_decode(stored);
  vault::SecretKey unlock_key;
  std::copy_n(unlock_key_bytes->data(), 32, reinterpret_cast<char*>(unlock_key.bytes().data()));
  const std::string wrapped = pelko_test::read_bytes(cfg / "vault.biometric.bin");
  EXPECT_EQ(wrapped.size(), 24u + 32u + 16u);
  EXPECT_EQ(pelko_test::mode_of(cfg / "vault.biometric.bin"), 0600u);
  auto vault_key = vault::open_blob(unlock_key, wrapped, "pelko-biometric-unlock-v1");
  ASSERT_TRUE(vault_key);
  // The vault's salt is random bytes, which no command line can carry whole
  // (a NUL, a quote): the derivation itself is checked against the argon2
  // program in the vault's tests.
  const std::string salt = pelko_test::read_bytes(cfg / "vault.bin").substr(0, 16);
  auto derived = vault::derive_vault_key(kPasscode, {reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()});
  ASSERT_TRUE(derived) << derived.error();
  EXPECT_EQ(vault_key->view(), std::string_view(reinterpret_cast<const char*>(derived->bytes().data()), derived->bytes().size()));

  // Enrolling again replaces the unlock key.
  enrol();
  EXPECT_NE(entry->read().value().value(), stored);
  EXPECT_EQ(outcome("biometric_disable"), "ok: null");
  EXPECT_TRUE(nothing_enrolled());
  EXPECT_EQ(outcome("biometric_disable"), "ok: null");
}

TEST_F(Biometric, EveryPromptOutcome) {
  enable_locked_vault();
  auto fake = verifier();
  enrol();
  struct Case {
    FakeVerifier::Script script;
    std::string expected;
  };
  const Case cases[] = {
      {{.result = 6}, "ok: false"},  // cancelled
      {{.result = 5}, "ok: false"},  // attempts used up
      {{.result = 4}, "Windows Hello is busy"},
      {{.result = 1}, "Windows Hello is unavailable"},
      {{.result = 2}, "Windows Hello is unavailable"},
      {{.result = 3}, "Windows Hello is unavailable"},
      {{.result = 7}, "Windows Hello verification failed"},
      {{.start_failure = "prompt refused (0x80070005)"}, "prompt refused (0x80070005)"},
      {{.throws = true}, "biometric task failed"},
      {{.available = false}, "biometrics unavailable"},
      {{.result = 0, .delay = 300ms}, "ok: true"},  // verified after a while
  };
  for (const Case& c : cases) {
    fake->set_script(c.script);
    EXPECT_EQ(outcome("vault_biometric_unlock"), c.expected) << c.expected;
    EXPECT_EQ(unlocked(), c.expected == "ok: true") << c.expected;
    EXPECT_EQ(outcome("biometric_has"), "ok: true") << "no outcome of the prompt touches the enrolment";
  }
  EXPECT_TRUE(fake->started_on_main());
  for (const auto& m : fake->messages()) EXPECT_EQ(m, "Unlock your pelko vault");
  // An unlocked vault is unlocked again by a verified person.
  fake->set_script({});
  EXPECT_EQ(outcome("vault_biometric_unlock"), "ok: true");
  EXPECT_EQ(outcome("vault_load_hosts"), "ok: []");
}

TEST_F(Biometric, APromptWithoutAnswerEndsAtTheLimitAndIsClosed) {
  enable_locked_vault();
  auto fake = FakeVerifier::install(app, {.result = std::nullopt}, 400ms);
  enrol();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome("vault_biometric_unlock"), "Windows Hello prompt timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
  EXPECT_EQ(fake->cancelled(), 1);
  EXPECT_EQ(outcome("biometric_authenticate", {{"reason", "x"}}), "Windows Hello prompt timed out");
  EXPECT_EQ(fake->cancelled(), 2);
  // The window is gone: the main thread says so instead of prompting.
  app.host->window_exists = false;
  EXPECT_EQ(outcome("vault_biometric_unlock"), "Windows Hello window is closed");
  EXPECT_EQ(fake->started(), 2);
}

TEST_F(Biometric, OneUnlockAtATimeAndAVaultChangeDuringThePromptWins) {
  enable_locked_vault();
  auto fake = verifier({.result = std::nullopt});
  enrol();
  const std::pair<std::string, Json> changes[] = {
      {"vault_lock", Json::object()},
      {"vault_unlock", {{"passcode", "not the passcode"}}},
      {"biometric_disable", Json::object()},
  };
  int prompts = 0;
  for (const auto& [command, args] : changes) {
    auto first = later("vault_biometric_unlock");
    ASSERT_TRUE(fake->wait_started(++prompts));
    EXPECT_EQ(outcome("vault_biometric_unlock"), "biometric unlock already in progress");
    ASSERT_TRUE(app.call(command, args)) << command;
    fake->answer(0);
    EXPECT_EQ(first.get(), "biometric unlock was superseded by a vault change") << command;
    EXPECT_FALSE(unlocked()) << command;
  }
  // Disabled above: verified with nothing enrolled.
  fake->set_script({});
  EXPECT_EQ(outcome("vault_biometric_unlock"), "Windows Hello unlock is not set up");
  EXPECT_FALSE(unlocked());
  enrol();
  EXPECT_EQ(outcome("vault_biometric_unlock"), "ok: true");
}

TEST_F(Biometric, StaleEnrolmentsGoUnreadableOnesStay) {
  enable_locked_vault();
  auto fake = verifier();
  // The key file replaced by one that its unlock key cannot open, the entry
  // overwritten with garbage or with a key of the wrong length, and a key
  // file from before a change of passcode (it unwraps the old vault key).
  const std::function<void()> spoilers[] = {
      [&] { pelko_test::write_bytes(cfg / "vault.biometric.bin", std::string(72, 'x')); },
      [&] { ASSERT_TRUE(entry->write("garbage!")); },
      [&] { ASSERT_TRUE(entry->write(std::string(62, 'a'))); },
      [&] {
        const std::string before = pelko_test::read_bytes(cfg / "vault.biometric.bin");
        ASSERT_EQ(outcome("vault_change_passcode", {{"old", kPasscode}, {"new", "new passcode!"}}), "ok: true");
        ASSERT_EQ(outcome("vault_change_passcode", {{"old", "new passcode!"}, {"new", kPasscode}}), "ok: true");
        ASSERT_EQ(outcome("vault_lock"), "ok: null");
        pelko_test::write_bytes(cfg / "vault.biometric.bin", before);
      },
  };
  for (const auto& spoil : spoilers) {
    enrol();
    spoil();
    EXPECT_EQ(outcome("vault_biometric_unlock"), kStale);
    EXPECT_FALSE(unlocked());
    EXPECT_TRUE(nothing_enrolled());
  }
  // A key file that cannot be read is not stale: the enrolment stays.
  enrol();
  fs::remove(cfg / "vault.biometric.bin");
  fs::create_directory(cfg / "vault.biometric.bin");
  EXPECT_EQ(outcome("vault_biometric_unlock"), "Unsafe private storage path");
  EXPECT_TRUE(entry->read().value());
  fs::remove(cfg / "vault.biometric.bin");
  // Half an enrolment is none.
  EXPECT_EQ(outcome("biometric_has"), "ok: false");
  EXPECT_EQ(outcome("vault_biometric_unlock"), "Windows Hello unlock is not set up");
}

TEST_F(Biometric, AChangeOfPasscodeKeepsTheEnrolmentAndDisablingTheVaultEndsIt) {
  enable_locked_vault();
  auto fake = verifier();
  enrol();
  const std::string unlock_key = entry->read().value().value();
  ASSERT_EQ(outcome("vault_change_passcode", {{"old", kPasscode}, {"new", "battery staple"}}), "ok: true");
  EXPECT_EQ(entry->read().value().value(), unlock_key);
  ASSERT_EQ(outcome("vault_lock"), "ok: null");
  EXPECT_EQ(outcome("vault_biometric_unlock"), "ok: true");
  EXPECT_EQ(outcome("vault_load_hosts"), "ok: []");

  // A key file that cannot be replaced: the change is made, the enrolment goes.
  fs::create_directory(cfg / "vault.biometric.tmp");
  EXPECT_EQ(outcome("vault_change_passcode", {{"old", "battery staple"}, {"new", kPasscode}}),
            "passcode changed, but Windows Hello could not be updated (could not write " +
                (cfg / "vault.biometric.tmp").string() + ": File exists (os error 17)) \u2014 re-enable Windows Hello");
  EXPECT_TRUE(nothing_enrolled());
  fs::remove(cfg / "vault.biometric.tmp");

  enrol();
  ASSERT_TRUE(app.call("vault_disable", {{"passcode", kPasscode}}));
  EXPECT_TRUE(nothing_enrolled());
}

TEST_F(Biometric, AuthenticateAsksWithTheReasonAsGiven) {
  auto fake = verifier({.result = 0, .delay = 200ms});
  // No vault needed, and prompts may overlap.
  auto a = later("biometric_authenticate", {{"reason", ""}});
  auto b = later("biometric_authenticate", {{"reason", "Reveal the password of db1"}});
  EXPECT_EQ(a.get(), "ok: true");
  EXPECT_EQ(b.get(), "ok: true");
  auto messages = fake->messages();
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"", "Reveal the password of db1"}));
  fake->set_script({.result = 6});
  EXPECT_EQ(outcome("biometric_authenticate", {{"reason", "x"}}), "ok: false");
  EXPECT_EQ(outcome("biometric_available"), "ok: true");
}

}  // namespace
