// The generic secret commands on a real Secret Service (gnome-keyring on
// the test's own session bus), checked against `secret-tool`, the
// library's own command-line client.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "secrets/secret_store.h"
#include "support/processes.h"
#include "support/test_app.h"

using namespace pelko_lib;
using pelko_test::TestApp;

namespace {

// Gives the command's output and its exit status, in that order.
std::pair<std::string, int> run(const std::string& command) { return pelko_test::run_shell(command); }

class Secrets : public ::testing::Test {
 protected:
  TestApp app;
  // Unlike a plain error text, a returned string is dumped with its JSON quotes, so "\"x\"" is a
  // stored value. A command with nothing to return gives null.
  std::string outcome(const std::string& name, Json payload) {
    auto r = app.call(name, payload);
    return r ? r->dump() : r.error();
  }
  std::string set(const std::string& id, const std::string& secret) {
    return outcome("secret_set", {{"id", id}, {"secret", secret}});
  }
  std::string get(const std::string& id) { return outcome("secret_get", {{"id", id}}); }
  std::string has(const std::string& id) { return outcome("secret_has", {{"id", id}}); }
  std::string remove(const std::string& id) { return outcome("secret_delete", {{"id", id}}); }
};

TEST_F(Secrets, StoredUnderTheServiceWhereSecretToolSeesThem) {
  // A missing entry is not an error: reading gives null, and removing it succeeds as well.
  EXPECT_EQ(get("host:1"), "null");
  EXPECT_EQ(has("host:1"), "false");
  EXPECT_EQ(remove("host:1"), "null");
  EXPECT_EQ(set("host:1", "first"), "null");
  // The second write replaces the first. The text mixes a two-byte and a four-byte UTF-8
  // character, to show that the bytes reach the other client unchanged.
  EXPECT_EQ(set("host:1", "p\xc3\xa4ss \xf0\x9f\x94\x91"), "null");
  EXPECT_EQ(get("host:1"), "\"p\xc3\xa4ss \xf0\x9f\x94\x91\"");
  EXPECT_EQ(has("host:1"), "true");
  auto [seen, rc] = run("secret-tool lookup service com.tuvo.pelko account host:1");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(seen, "p\xc3\xa4ss \xf0\x9f\x94\x91");
  // The label is the id, a dot and the service name. The status here is that of grep, the last
  // command in the pipe.
  auto [label, rc2] = run("secret-tool search service com.tuvo.pelko account host:1 2>&1 | grep '^label'");
  EXPECT_EQ(label, "label = host:1.com.tuvo.pelko\n");

  // An entry another program stored is the same entry.
  ASSERT_EQ(run("printf 'from outside' | secret-tool store --label=x service com.tuvo.pelko account other").second, 0);
  EXPECT_EQ(get("other"), "\"from outside\"");
  EXPECT_EQ(remove("other"), "null");
  EXPECT_EQ(run("secret-tool lookup service com.tuvo.pelko account other").second, 1);

  EXPECT_EQ(set("", ""), "null");
  EXPECT_EQ(get(""), "\"\"");
  EXPECT_EQ(remove(""), "null");
  EXPECT_EQ(remove("host:1"), "null");
  EXPECT_EQ(has("host:1"), "false");
}

TEST_F(Secrets, ReservedIdsAreRefusedInEveryCommand) {
  // The prefix is matched without regard to case and needs its dot. A leading space is not
  // trimmed, so " vault.x" is an ordinary id.
  const std::pair<std::string, bool> ids[] = {
      {"vault.", true}, {"VAULT.anything", true}, {"Vault.Sync.Root", true}, {"vault.biometric.passcode", true},
      {"vault", false}, {"vaultx.y", false},      {" vault.x", false},
  };
  for (auto& [id, reserved] : ids) {
    const std::string text = "'" + id + "' is a reserved internal secret id and cannot be accessed via the generic secret API";
    // The list is evaluated from left to right, so an id that is allowed is written, read and then
    // removed again. Comparing with `reserved` also checks that such ids never get the refusal.
    for (const std::string& r : {set(id, "x"), get(id), has(id), remove(id)})
      EXPECT_EQ(r == text, reserved) << id << ": " << r;
  }
}

TEST_F(Secrets, LengthLimits) {
  const std::string user_text = "Attribute 'user' is longer than platform limit of 513 chars";
  // 513 is the longest id accepted; one more character is refused by all four commands, not just
  // on writing.
  const std::string id513(513, 'k'), id514(514, 'k');
  EXPECT_EQ(set(id513, "x"), "null");
  EXPECT_EQ(get(id513), "\"x\"");
  EXPECT_EQ(remove(id513), "null");
  for (const std::string& r : {set(id514, "x"), get(id514), has(id514), remove(id514)}) EXPECT_EQ(r, user_text);

  const std::string secret_text = "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";
  std::string astral;
  // Each of these characters takes two UTF-16 units, 4 bytes, so 641 of them make 2564 bytes.
  // Counted as characters they would seem well under the limit.
  for (int i = 0; i < 641; ++i) astral += "\xf0\x9f\x94\x91";
  // 1280 ASCII characters are exactly 2560 bytes in UTF-16; 1281 are 2562 and too long.
  EXPECT_EQ(set("long", std::string(1280, 's')), "null");
  EXPECT_EQ(set("long", std::string(1281, 't')), secret_text);
  EXPECT_EQ(set("long", astral), secret_text);
  // The refused writes leave the earlier value in place.
  EXPECT_EQ(get("long"), "\"" + std::string(1280, 's') + "\"");
  EXPECT_EQ(remove("long"), "null");
}

TEST_F(Secrets, AnEntryThatIsNotTextFailsToRead) {
  ASSERT_EQ(run("printf 'ab\\377' | secret-tool store --label=x service com.tuvo.pelko account raw").second, 0);
  EXPECT_EQ(get("raw"), "Data is not UTF-8 encoded");
  // Asking whether the entry exists fails too, so `secret_has` reads the value. Removal does not
  // depend on the text and still works.
  EXPECT_EQ(has("raw"), "Data is not UTF-8 encoded");
  EXPECT_EQ(remove("raw"), "null");
}

TEST(SecretsHex, EncodeAndDecode) {
  // Digits of either case are accepted. The length 3 is given because the expected string begins
  // with a zero byte, which would otherwise end it at once.
  EXPECT_EQ(secrets::hex_decode("00ABff").value(), std::string("\x00\xab\xff", 3));
  EXPECT_EQ(secrets::hex_decode("abc").error(), "Odd number of digits");
  EXPECT_EQ(secrets::hex_decode("0g").error(), "Invalid character 'g' at position 1");
}

// Run by CTest a second time with a session bus address that leads nowhere.
TEST(NoSessionBus, EveryCommandSaysItCannotReachTheStore) {
  // With a working bus the commands would succeed, so this test runs only when the variable is
  // set.
  if (!std::getenv("PELKO_TEST_NO_BUS")) GTEST_SKIP() << "only in the run without a bus";
  TestApp app;
  const std::string prefix = "Couldn't access platform secure storage: ";
  // The first element is spelled out as a pair so that the type of the list can be deduced; the
  // others then need only braces.
  for (auto [name, payload] : {std::pair{"secret_set", Json{{"id", "a"}, {"secret", "b"}}},
                              {"secret_get", Json{{"id", "a"}}}, {"secret_has", Json{{"id", "a"}}},
                              {"secret_delete", Json{{"id", "a"}}},
                              // The core's own entries, behind the sync, sharing and biometric commands.
                              {"sync_enable", Json{{"passphrase", "p"}}}, {"sync_status", Json::object()},
                              {"sync_encrypt", Json{{"plaintextJson", "{}"}, {"docType", "d"}}},
                              {"sync_disable", Json::object()}, {"sharing_has_identity", Json::object()},
                              {"sharing_identity_public", Json::object()}, {"sharing_rotate_identity", Json::object()},
                              {"sharing_open", Json{{"sealedB64", ""}, {"context", ""}}},
                              {"biometric_has", Json::object()}, {"biometric_disable", Json::object()}}) {
    auto r = app.call(name, payload);
    // Stops here on success, because the next line needs an error to read.
    ASSERT_FALSE(r) << name;
    // Searching backwards from position 0 can match only at the very start, so this checks the
    // prefix and leaves the rest of the message open.
    EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
  }
}

}  // namespace
