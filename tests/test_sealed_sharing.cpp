// Sealed sharing through the bridge, with a Secret Service of its own: the
// device identity and its record, shares that an independent implementation
// (@noble's X25519, SHA-256 and XChaCha20-Poly1305 under Node) opens and
// seals, low-order points, the share limit at both ends, damaged identities.
#include <gtest/gtest.h>
#include <sodium.h>

#include "secrets/secret_store.h"
#include "support/processes.h"
#include "support/share_oracle.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "util/encoding.h"

using namespace pelko_lib;
using pelko_test::TestApp;

namespace {

using pelko_lib::shell_quote;
using pelko_test::share_oracle;

// What `outcome` gives for a share that opens.
std::string opened_as(const std::string& plaintext, const std::string& sender) {
  // The comparison is on the dumped JSON behind the same "ok: " prefix that `outcome` adds, so
  // both the plaintext and the sender's key have to match.
  Json answer = {{"plaintext", plaintext}, {"senderPublicKey", sender}};
  return "ok: " + answer.dump();
}

// Iterators in the braces pick the string's range constructor, so every byte is kept, zeros
// included, and the result can be cut with substr.
std::string bytes_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// `entry` reaches the same stored secret as the sharing commands, so a test can read what they
// stored or put a value in its place. It is removed before and after each test, so each one starts
// without an identity.
class Sharing : public ::testing::Test {
 protected:
  TestApp app;
  secrets::SecretStoreEntry entry = secrets::SecretStoreEntry::open("vault.sharing.identity").value();

  void SetUp() override { (void)entry.remove(); }
  void TearDown() override { (void)entry.remove(); }

  // Folds success and failure into one string, so a single EXPECT_EQ covers either. The prefix
  // keeps a returned value from passing for an error text.
  std::string outcome(const std::string& name, Json payload = Json::object()) {
    auto r = app.call(name, payload);
    return r ? "ok: " + r->dump() : r.error();
  }
  // The first call makes the identity when none is stored; later calls return that same record
  // until a rotation.
  Json identity() { return app.call("sharing_identity_public").value(); }
  // A failure is recorded but does not stop the test: the caller goes on with an empty string, so
  // later checks may fail as a consequence.
  std::string seal(const std::string& recipient, const std::string& plaintext, const std::string& context = "grant") {
    auto r = app.call("sharing_seal", {{"recipientPublicKey", recipient}, {"plaintextJson", plaintext}, {"context", context}});
    EXPECT_TRUE(r) << r.error();
    return r ? r->get<std::string>() : "";
  }
  std::string open(const std::string& sealed, const std::string& context = "grant") {
    return outcome("sharing_open", {{"sealedB64", sealed}, {"context", context}});
  }
};

TEST_F(Sharing, OneIdentityPerDeviceWithItsRecord) {
  EXPECT_EQ(outcome("sharing_has_identity"), "ok: false");
  // 104 bytes is the smallest size a share can have, so the answer is about the missing identity
  // and not about the length.
  EXPECT_EQ(open(base64_encode(std::string(104, 'x'))), "no sharing identity on this device");
  EXPECT_EQ(outcome("sharing_has_identity"), "ok: false") << "opening never makes one";
  const Json record = identity();
  EXPECT_EQ(outcome("sharing_has_identity"), "ok: true");
  EXPECT_EQ(identity(), record);

  const std::string member_id = record["memberId"], fingerprint = record["fingerprint"];
  auto public_key = base64_decode(record["publicKey"].get<std::string>()).value();
  ASSERT_EQ(public_key.size(), 32u);
  std::uint8_t digest[32];
  crypto_hash_sha256(digest, public_key.data(), public_key.size());
  // The member id is the SHA-256 of the 32 raw key bytes, not of their base64 text, written as 64
  // hex digits.
  EXPECT_EQ(member_id, hex_encode(digest));
  // The fingerprint is the first 20 of those digits in five groups of four, 24 characters with the
  // spaces.
  EXPECT_EQ(fingerprint, member_id.substr(0, 4) + " " + member_id.substr(4, 4) + " " + member_id.substr(8, 4) + " " +
                             member_id.substr(12, 4) + " " + member_id.substr(16, 4));
  // The stored secret gives that public key.
  auto secret = secrets::hex_decode(entry.read().value().value()).value();
  std::uint8_t derived[32];
  crypto_scalarmult_base(derived, reinterpret_cast<const unsigned char*>(secret.data()));
  EXPECT_EQ(hex_encode(derived), hex_encode(public_key));

  const Json rotated = app.call("sharing_rotate_identity").value();
  EXPECT_NE(rotated["publicKey"], record["publicKey"]);
  EXPECT_EQ(identity(), rotated);
}

TEST_F(Sharing, SharesOpenHereAndElsewhere) {
  const std::string own = identity()["publicKey"];
  const std::string sealed = seal(own, R"({"host":"db1"})");
  // Sealing the same text twice must give different shares, so a share can't be checked against a
  // fixed expected value.
  EXPECT_NE(seal(own, R"({"host":"db1"})"), sealed);
  EXPECT_EQ(open(sealed), opened_as(R"({"host":"db1"})", own));
  // The context is bound into the share: opening under another one fails just as a changed byte
  // does.
  EXPECT_EQ(open(sealed, "other grant"), "seal open failed");
  auto flipped = base64_decode(sealed).value();
  flipped[100] ^= 1;
  EXPECT_EQ(open(base64_encode(flipped)), "seal open failed");

  const std::string empty = seal(own, "");
  // An empty plaintext leaves only the fixed 104 bytes of a share, and base64 turns those into 35
  // groups of 4, so 140 characters. Cutting off one byte, to 103, falls below the minimum.
  EXPECT_EQ(empty.size(), 140u);
  EXPECT_EQ(open(empty), opened_as("", own));
  EXPECT_EQ(open(base64_encode(bytes_text(base64_decode(empty).value()).substr(0, 103))), "sealed blob too short");

  // To a key pair of another implementation, and from it.
  const Json peer = share_oracle("share-keypair");
  const std::string to_peer = seal(peer["publicKey"], "caf\u00e9 grant", "team:7");
  const Json opened = share_oracle("share-open " + peer["secret"].get<std::string>() + " team:7 " + shell_quote(to_peer));
  EXPECT_EQ(opened["plaintext"], "caf\u00e9 grant");
  EXPECT_EQ(opened["senderPublicKey"], own);
  const Json from_peer = share_oracle("share-seal " + shell_quote(own) + " team:7 " + shell_quote("from afar"));
  EXPECT_EQ(open(from_peer["share"].get<std::string>(), "team:7"),
            opened_as("from afar", from_peer["senderPublicKey"].get<std::string>()));
  // The byte 0xff never occurs in UTF-8. The share itself is properly sealed, so this reaches the
  // check on the text that follows decryption.
  const Json not_utf8 = share_oracle("share-seal " + shell_quote(own) + " c hex:ff");
  EXPECT_EQ(open(not_utf8["share"].get<std::string>(), "c"), "opened data is not valid UTF-8");

  ASSERT_TRUE(app.call("sharing_rotate_identity"));
  // Rotation gives up the old secret, so a share sealed to the previous public key no longer
  // opens.
  EXPECT_EQ(open(sealed), "seal open failed");
}

TEST_F(Sharing, BadKeysAndSharesAreRefused) {
  const std::string own = identity()["publicKey"];
  std::string low_order(32, '\0');
  // X25519 reads the coordinate with its lowest byte first, so setting byte 0 gives 1. With such a
  // point the shared secret would be the same whatever the private key.
  low_order[0] = 1;  // u = 1, a point of small order
  struct Case {
    std::string recipient, expected;
  };
  // The first case shows that white space around a key is ignored. In the fourth, '!' is character
  // code 33 at offset 4.
  const Case cases[] = {
      {" \n" + own + " ", ""},
      {base64_encode(std::string(31, 'k')), "public key must be 32 bytes"},
      {base64_encode(std::string(33, 'k')), "public key must be 32 bytes"},
      {"AAAA!AAA", "Invalid symbol 33, offset 4."},
      {base64_encode(std::string(32, '\0')), "non-contributory X25519 point rejected"},
      {base64_encode(low_order), "non-contributory X25519 point rejected"},
  };
  for (const Case& c : cases) {
    auto r = app.call("sharing_seal", {{"recipientPublicKey", c.recipient}, {"plaintextJson", "x"}, {"context", ""}});
    EXPECT_EQ(r ? std::string() : r.error(), c.expected) << c.recipient;
  }

  // Shares whose ephemeral or sender key is a low-order point.
  auto share = base64_decode(seal(own, "x")).value();
  // The ephemeral key takes bytes 0 to 31 and the sender's key bytes 32 to 63. Each is overwritten
  // alone in a fresh copy, so each must be refused by itself.
  for (std::size_t offset : {0u, 32u}) {
    auto bad = share;
    std::fill(bad.begin() + offset, bad.begin() + offset + 32, 0);
    EXPECT_EQ(open(base64_encode(bad)), "non-contributory X25519 point rejected") << offset;
  }

  // The share limit, from both ends: the largest plaintext still opens.
  const std::string largest(262'144 / 4 * 3 - 104, 'p');
  const std::string big = seal(own, largest);
  EXPECT_EQ(big.size(), 262'144u);
  // With the added white space the text is 262146 characters long and still opens, so trimming
  // comes before the length check.
  EXPECT_EQ(open(" " + big + "\n"), opened_as(largest, own));
  EXPECT_EQ(outcome("sharing_seal", {{"recipientPublicKey", own}, {"plaintextJson", largest + "p"}, {"context", "grant"}}),
            "plaintext too large to share: at most 196504 bytes");
  EXPECT_EQ(open(big + "A"), "sealed blob too large");
}

TEST_F(Sharing, ADamagedIdentityIsAFailureNotANewOne) {
  // 62 digits decode to 31 bytes, one short of a key. "garbage!" has an even length, so it gets
  // past the digit count and fails on its first character.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(62, 'a'), "stored sharing identity has wrong length"},
      {std::string(63, 'a'), "Odd number of digits"},
      {"garbage!", "Invalid character 'g' at position 0"},
  };
  for (const auto& [stored, expected] : cases) {
    ASSERT_TRUE(entry.write(stored));
    EXPECT_EQ(outcome("sharing_has_identity"), expected);
    EXPECT_EQ(outcome("sharing_identity_public"), expected);
    // The recipient key has the right length, so the error comes from the stored identity.
    EXPECT_EQ(outcome("sharing_seal", {{"recipientPublicKey", base64_encode(std::string(32, 'k'))},
                                       {"plaintextJson", "x"},
                                       {"context", ""}}),
              expected);
    EXPECT_EQ(open(base64_encode(std::string(104, 'x'))), expected);
    // None of the failed commands may overwrite the damaged entry, since a new identity would make
    // shares sealed to the old one unreadable.
    EXPECT_EQ(entry.read().value().value(), stored);
  }
  // Rotation replaces whatever was stored.
  ASSERT_TRUE(app.call("sharing_rotate_identity"));
  EXPECT_EQ(outcome("sharing_has_identity"), "ok: true");
}

}  // namespace
