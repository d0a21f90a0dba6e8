// Sync keys and document encryption through the bridge, with a Secret
// Service of its own: the root against Debian's argon2 program, the ids and
// ciphertexts against an independent implementation (@noble under Node),
// restarts, the size limits and every refusal.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "secrets/secret_store.h"
#include "support/processes.h"
#include "support/share_oracle.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "util/encoding.h"

using namespace pelko_lib;
using pelko_test::TempDir;
using pelko_test::TestApp;

namespace {

// Drives the sync commands of an app through the bridge and compares their replies with the root
// kept in the secret store and with what share_oracle computes from the same passphrase.
// sync_enable derives the root and stores it; status, encryption and decryption then depend on
// that root until sync_disable removes it. Replacing the fixture's app plays a restart, because
// the stored entry outlives the app. Errors are compared as whole strings, so a changed wording
// fails here.
const std::string kPassphrase = "orange kettle dawn";

using pelko_lib::shell_quote;
using pelko_test::share_oracle;

// The order of the members matters: the environment variable must point into the temporary
// directory before the app is built, and on the way out the app goes before both.
class Sync : public ::testing::Test {
 protected:
  TempDir root;
  pelko_test::ScopedEnv xdg{"XDG_CONFIG_HOME", (root / "xdg").string()};
  std::optional<TestApp> app{std::in_place};
  // A second handle on the entry the app uses, so that a test can read the root or damage it
  // behind the app's back.
  secrets::SecretStoreEntry entry = secrets::SecretStoreEntry::open("vault.sync.root").value();

  // Keeps a root stored by one test from enabling sync in the next. The result is dropped because
  // a test may have left nothing to remove.
  void TearDown() override { (void)entry.remove(); }

  Result<Json> call(const std::string& name, Json payload = Json::object()) { return app->call(name, payload); }
  // Folds success and failure into one comparable string. The value stays JSON, so a text result
  // keeps its quotes and an empty one reads "ok: null".
  std::string outcome(const std::string& name, Json payload = Json::object()) {
    auto r = call(name, payload);
    return r ? "ok: " + r->dump() : r.error();
  }
  // A failure is recorded and gives an empty string, so the calling test runs on.
  std::string encrypt(const std::string& text, const std::string& doc_type = "hosts") {
    auto r = call("sync_encrypt", {{"plaintextJson", text}, {"docType", doc_type}});
    EXPECT_TRUE(r) << r.error();
    return r ? r->get<std::string>() : "";
  }
  std::string decrypt(const std::string& sealed, const std::string& doc_type = "hosts") {
    return outcome("sync_decrypt", {{"ciphertextB64", sealed}, {"docType", doc_type}});
  }
};

TEST_F(Sync, ThePassphraseGivesTheSameAccountEverywhere) {
  EXPECT_EQ(outcome("sync_status"), R"(ok: {"enabled":false})");
  auto enabled = call("sync_enable", {{"passphrase", kPassphrase}});
  ASSERT_TRUE(enabled) << enabled.error();
  Json expected = share_oracle("sync-keys " + shell_quote(kPassphrase));
  EXPECT_EQ((*enabled)["syncId"], expected["syncId"]);
  EXPECT_EQ((*enabled)["authToken"], expected["authToken"]);
  // Nothing but the two values comes back; in particular the root is not in the reply.
  EXPECT_EQ(enabled->size(), 2u);
  // The stored root is the argon2 program's output with the application salt.
  auto [cli, rc] = pelko_test::run_shell("printf %s " + shell_quote(kPassphrase) +
                                         " | argon2 pelko.sync.v1.app-salt -id -v 13 -t 2 -k 19456 -p 1 -l 32 -r");
  ASSERT_EQ(rc, 0);
  // 32 bytes are 64 hex digits; the cut drops the line end that the program prints after them.
  EXPECT_EQ(entry.read().value().value(), cli.substr(0, 64));
  EXPECT_EQ(expected["root"], cli.substr(0, 64));

  EXPECT_EQ(call("sync_enable", {{"passphrase", kPassphrase}}).value(), *enabled);
  // After a restart the stored root gives the same values, with no derivation.
  app.emplace();
  Json status = *enabled;
  status["enabled"] = true;
  EXPECT_EQ(call("sync_status").value(), status);

  // Surrounding white space is part of the passphrase; white space alone is none.
  auto spaced = call("sync_enable", {{"passphrase", " " + kPassphrase + " "}});
  ASSERT_TRUE(spaced);
  EXPECT_NE((*spaced)["syncId"], (*enabled)["syncId"]);
  const std::string stored = entry.read().value().value();
  // The last of these is U+3000 and U+00A0, so blank means more than ASCII white space.
  for (const char* blank : {"", "   ", "\t\n", "\u3000\u00a0"})
    EXPECT_EQ(outcome("sync_enable", {{"passphrase", blank}}), "sync passphrase required");
  EXPECT_EQ(entry.read().value().value(), stored) << "a refused call stores nothing";
}

TEST_F(Sync, TheDerivationLeavesTheMainThreadFree) {
  std::promise<Result<Json>> enabled;
  std::atomic<bool> answered{false};
  ASSERT_TRUE(app->dispatch("sync_enable", {{"passphrase", kPassphrase}}, [&](Result<Json> r) {
    answered = true;
    enabled.set_value(std::move(r));
  }));
  std::promise<bool> probe;
  // Queued behind whatever the command put on the main loop. Had the derivation run there, the
  // probe would come after it and could find the answer already given.
  app->host->run_on_main([&] { probe.set_value(answered.load()); });
  EXPECT_FALSE(probe.get_future().get()) << "the main loop waited for the derivation";
  // Waiting for the reply also keeps the promise and the flag alive until the callback, which
  // holds references to them, has run.
  EXPECT_TRUE(enabled.get_future().get());
}

TEST_F(Sync, DocumentsOpenOnlyUnderTheirTypeAndElsewhere) {
  EXPECT_EQ(outcome("sync_encrypt", {{"plaintextJson", "{}"}, {"docType", "hosts"}}), "sync not enabled");
  EXPECT_EQ(decrypt(base64_encode(std::string(40, 'x'))), "sync not enabled");
  ASSERT_TRUE(call("sync_enable", {{"passphrase", kPassphrase}}));
  const std::string doc = R"({"hosts":[{"label":"caf\u00e9"}]})";
  const std::string a = encrypt(doc), b = encrypt(doc);
  // Sealing the same text twice must not give the same ciphertext. Each is 40 bytes longer than
  // the text once decoded: 33 bytes of document make 73.
  EXPECT_NE(a, b);
  EXPECT_EQ(base64_decode(a)->size(), doc.size() + 40);
  EXPECT_EQ(decrypt(a), "ok: " + Json(doc).dump());
  EXPECT_EQ(decrypt(b), "ok: " + Json(doc).dump());
  EXPECT_EQ(decrypt(a, "settings"), "sync decrypt failed");
  EXPECT_EQ(decrypt(" \n" + a + "\r\n\t"), "ok: " + Json(doc).dump());
  auto flipped = base64_decode(a).value();
  flipped[30] ^= 1;
  EXPECT_EQ(decrypt(base64_encode(flipped)), "sync decrypt failed");

  EXPECT_EQ(share_oracle("sync-open " + shell_quote(kPassphrase) + " hosts " + shell_quote(a)), doc);
  const auto theirs = share_oracle("sync-seal " + shell_quote(kPassphrase) + " settings " + shell_quote("not JSON at all"));
  // The plaintext need not be JSON, despite the argument's name.
  EXPECT_EQ(decrypt(theirs.get<std::string>(), "settings"), R"(ok: "not JSON at all")");
  EXPECT_EQ(decrypt(theirs.get<std::string>(), "hosts"), "sync decrypt failed");
  // Bytes that another device sealed but that are not UTF-8.
  const auto raw = share_oracle("sync-seal " + shell_quote(kPassphrase) + " x hex:61ff62");
  // The seal is intact here, so the error differs from a failed decryption.
  EXPECT_EQ(decrypt(raw.get<std::string>(), "x"), "decrypted data is not valid UTF-8");
}

TEST_F(Sync, LimitsAndBadCiphertexts) {
  ASSERT_TRUE(call("sync_enable", {{"passphrase", kPassphrase}}));
  struct Case {
    std::string text, expected;
  };
  const std::string limit(2'097'152, 'A');
  // The size is checked after trimming and before decoding: two spaces around a text at the limit
  // do no harm, while one letter more is reported as too large and not as bad padding. Below 24
  // decoded bytes the text is too short; 24 and 39 bytes get as far as the decryption and fail
  // there.
  const Case cases[] = {
      {"AAAA!AAA", "Invalid symbol 33, offset 4."},
      {"AAA", "Invalid padding"},
      {base64_encode(std::string(23, 'x')), "sync ciphertext too short"},
      {base64_encode(std::string(24, 'x')), "sync decrypt failed"},
      {base64_encode(std::string(39, 'x')), "sync decrypt failed"},
      {limit, "sync decrypt failed"},  // decoded: exactly at the limit
      {" " + limit + " ", "sync decrypt failed"},
      {limit + "A", "sync ciphertext too large"},
  };
  for (const Case& c : cases) EXPECT_EQ(decrypt(c.text), c.expected) << c.text.substr(0, 40);

  // The largest document whose ciphertext the limit still admits, and one more byte.
  const std::string largest(2'097'152 / 4 * 3 - 40, 'd');
  // 2,097,152 Base64 characters hold 1,572,864 bytes; less the 40 added by sealing, that leaves
  // 1,572,824 for the document. One byte more would need another group of four characters.
  const std::string sealed = encrypt(largest);
  EXPECT_EQ(sealed.size(), 2'097'152u);
  auto opened = call("sync_decrypt", {{"ciphertextB64", sealed}, {"docType", "hosts"}});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, largest);
  EXPECT_EQ(outcome("sync_encrypt", {{"plaintextJson", largest + "d"}, {"docType", "hosts"}}),
            "sync document too large: at most 1572824 bytes");
}

TEST_F(Sync, ADamagedStoredRootFailsEveryLoadUntilReplaced) {
  // 62 and 66 digits are whole bytes, 31 and 33 of them, so only the length is wrong. 63 digits
  // fail before any length is judged, and the last case has the right length but a bad digit.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(62, 'a'), "stored sync root has wrong length"},
      {std::string(66, 'a'), "stored sync root has wrong length"},
      {std::string(63, 'a'), "Odd number of digits"},
      {std::string(62, 'a') + "zz", "Invalid character 'z' at position 62"},
  };
  for (const auto& [stored, expected] : cases) {
    // A new app has loaded no root yet, so its answers come from the damaged entry.
    app.emplace();
    ASSERT_TRUE(entry.write(stored));
    EXPECT_EQ(outcome("sync_status"), expected);
    EXPECT_EQ(outcome("sync_encrypt", {{"plaintextJson", "{}"}, {"docType", "hosts"}}), expected);
    EXPECT_EQ(decrypt(base64_encode(std::string(40, 'x'))), expected);
    EXPECT_EQ(entry.read().value().value(), stored) << "a failing load changes nothing";
  }
  // A root with white space around it is read as without.
  app.emplace();
  ASSERT_TRUE(entry.write(" " + share_oracle("sync-keys " + shell_quote(kPassphrase))["root"].get<std::string>() + "\n"));
  auto status = call("sync_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["syncId"], share_oracle("sync-keys " + shell_quote(kPassphrase))["syncId"]);

  EXPECT_EQ(outcome("sync_disable"), "ok: null");
  // Reading succeeds and finds no entry, which is not the same as a failed read.
  EXPECT_FALSE(entry.read().value());
  EXPECT_EQ(outcome("sync_status"), R"(ok: {"enabled":false})");
  EXPECT_EQ(outcome("sync_disable"), "ok: null");
  EXPECT_EQ(outcome("sync_encrypt", {{"plaintextJson", "{}"}, {"docType", "hosts"}}), "sync not enabled");
}

}  // namespace
