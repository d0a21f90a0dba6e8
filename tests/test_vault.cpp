// The passcode vault end to end: key derivation against Debian's argon2
// program, the sealed blob's edges, the files against an independent
// reader and writer (@noble's Argon2id and XChaCha20-Poly1305 under Node),
// and the twelve commands through the bridge on real files in a temporary
// configuration folder. Runs with a Secret Service of its own (the stored
// biometric enrolment follows a change of passcode).
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <filesystem>
#include <map>

#include "secrets/secret_store.h"
#include "support/fake_verifier.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "util/encoding.h"
#include "vault/vault_crypto.h"
#include "vault/vault_files.h"

using namespace pelko_lib;
using namespace pelko_lib::vault;
using pelko_test::TempDir;
using pelko_test::TestApp;
namespace fs = std::filesystem;

namespace {

const std::string kPasscode = "correct horse";
const std::string kOtherPasscode = "battery staple";

std::pair<std::string, int> run(const std::string& command) { return pelko_test::run_shell(command); }

std::string quoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string sha256_of(const fs::path& path) {
  const std::string bytes = pelko_test::read_bytes(path);
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hex_encode(digest);
}

std::string key_hex(const SecretKey& key) { return hex_encode(key.bytes()); }

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(VaultCrypto, DerivationMatchesTheArgon2Program) {
  struct Case {
    std::string secret, salt;
  };
  const Case cases[] = {
      {"correct horse", "0123456789abcdef"},
      {"  spaces kept  ", "0123456789abcdef"},
      {"\xc3\xa9t\xc3\xa9", "saltsaltsaltsalt"},     // precomposed é
      {"e\xcc\x81te\xcc\x81", "saltsaltsaltsalt"},  // e + combining acute
      {"another salt length", "eight888"},          // not 16 bytes: the libargon2 path
      {"another salt length", "a salt of twenty b"},
  };
  std::map<std::string, std::string> seen;
  for (const Case& c : cases) {
    auto key = derive_vault_key(c.secret, bytes_of(c.salt));
    ASSERT_TRUE(key) << key.error();
    auto [cli, rc] = run("printf %s " + quoted(c.secret) + " | argon2 " + quoted(c.salt) +
                         " -id -v 13 -t 2 -k 19456 -p 1 -l 32 -r");
    ASSERT_EQ(rc, 0) << c.secret;
    EXPECT_EQ(key_hex(*key), cli.substr(0, cli.find('\n'))) << c.secret;
    seen[key_hex(*key)] = c.secret;
    auto again = derive_vault_key(c.secret, bytes_of(c.salt));
    EXPECT_EQ(key_hex(*again), key_hex(*key));
  }
  EXPECT_EQ(seen.size(), std::size(cases)) << "normalisation forms or salts that collide";
}

TEST(VaultCrypto, SealedBlobLayoutAndEdges) {
  SecretKey key;
  fill_random(key.bytes());
  auto empty = seal_vault_blob(key, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 40u);
  EXPECT_EQ(open_vault_blob(key, *empty)->view(), "");

  auto a = seal_vault_blob(key, "same text");
  auto b = seal_vault_blob(key, "same text");
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 9u + 40u);
  EXPECT_EQ(open_vault_blob(key, *b)->view(), "same text");

  for (std::size_t n = 0; n < 40; ++n)
    EXPECT_EQ(open_vault_blob(key, std::string(n, 'x')).error(), n < 24 ? kVaultDataTooShortText : kDecryptFailedText)
        << n;
  for (std::size_t bit = 0; bit < a->size() * 8; ++bit) {
    std::string flipped = *a;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    ASSERT_EQ(open_vault_blob(key, flipped).error(), kDecryptFailedText) << bit;
  }
  SecretKey other;
  fill_random(other.bytes());
  EXPECT_EQ(open_vault_blob(other, *a).error(), kDecryptFailedText);

  auto with_ad = seal_blob(key, "doc", "pelko-sync-v1:settings");
  ASSERT_TRUE(with_ad);
  EXPECT_FALSE(open_blob(key, *with_ad, "pelko-sync-v1:hosts"));
  EXPECT_FALSE(open_blob(key, *with_ad, ""));
  EXPECT_EQ(open_blob(key, *with_ad, "pelko-sync-v1:settings")->view(), "doc");
  EXPECT_FALSE(open_blob(key, *a, "pelko-sync-v1:settings"));
}

TEST(VaultCrypto, KeysAreWipedWhenMovedFrom) {
  SecretKey key;
  fill_random(key.bytes());
  const std::string before = key_hex(key);
  SecretKey moved(std::move(key));
  EXPECT_EQ(key_hex(moved), before);
  EXPECT_EQ(key_hex(key), std::string(64, '0'));
}

TEST(VaultFiles, TemporaryNamesReplaceTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/c/vault.bin", "/c/vault.tmp"},
      {"/c/vault.secrets.bin", "/c/vault.secrets.tmp"},
      {"/c/vault.meta.json", "/c/vault.meta.tmp"},
      {"/c/hosts.json", "/c/hosts.tmp"},
      {"/c/plain", "/c/plain.tmp"},
      {"/c/.hidden", "/c/.hidden.tmp"},
  };
  for (auto [target, temporary] : cases) EXPECT_EQ(temporary_path_for(target), fs::path(temporary)) << target;
}

class Vault : public ::testing::Test {
 protected:
  TempDir root;
  fs::path cfg = root / "xdg" / "pelko";
  pelko_test::ScopedEnv xdg{"XDG_CONFIG_HOME", (root / "xdg").string()};
  TestApp app;
  const Json hosts = Json::parse(R"([{"id":"h1","host":"example.org","port":22,"label":"Ex"}])");

  Result<Json> call(const std::string& name, Json payload = Json::object()) { return app.call(name, payload); }
  std::string outcome(const std::string& name, Json payload = Json::object()) {
    auto r = call(name, payload);
    return r ? "ok: " + r->dump() : r.error();
  }
  void enable(const std::string& passcode = kPasscode) {
    auto r = call("vault_enable", {{"passcode", passcode}, {"hosts", hosts}});
    ASSERT_TRUE(r) << r.error();
  }
  std::map<std::string, std::string> digests() {
    std::map<std::string, std::string> out;
    if (!fs::exists(cfg)) return out;
    for (auto& e : fs::directory_iterator(cfg))
      out[e.path().filename().string()] = e.is_regular_file() ? sha256_of(e.path()) : "folder";
    return out;
  }
  // What the independent reader finds in the folder with `passcode`.
  Json oracle_open(const std::string& passcode) {
    const std::string script = std::string(std::getenv("PELKO_SOURCE_DIR")) + "/tests/e2e/vault_oracle.mjs";
    auto [out, rc] = run("node " + quoted(script) + " open " + quoted(cfg.string()) + " " + quoted(passcode) + " 2>&1");
    EXPECT_EQ(rc, 0) << out;
    return rc == 0 ? Json::parse(out) : Json();
  }
};

TEST_F(Vault, EnableWritesTheThreeLayoutsAndAnotherImplementationOpensThem) {
  fs::create_directories(cfg);
  pelko_test::write_bytes(cfg / "hosts.json", hosts.dump(2));
  enable();
  EXPECT_FALSE(fs::exists(cfg / "hosts.json"));
  EXPECT_EQ(outcome("vault_status"), R"(ok: {"enabled":true,"unlocked":true})");
  ASSERT_TRUE(call("vault_set_secret", {{"name", "TOKEN"}, {"value", "s3cr\xc3\xa9t"}}));

  const std::string bin = pelko_test::read_bytes(cfg / "vault.bin");
  const std::string compact = hosts.dump();
  EXPECT_EQ(bin.size(), 16 + 40 + compact.size());
  const std::string meta = pelko_test::read_bytes(cfg / "vault.meta.json");
  EXPECT_EQ(meta.size(), 73u);
  EXPECT_EQ(meta, "{\n  \"salt\": \"" + base64_encode(bin.substr(0, 16)) + "\",\n  \"kdf\": \"argon2id\",\n  \"ver\": 1\n}");
  for (const char* f : {"vault.bin", "vault.meta.json", "vault.secrets.bin"}) EXPECT_EQ(pelko_test::mode_of(cfg / f), 0600u) << f;

  Json opened = oracle_open(kPasscode);
  EXPECT_EQ(opened["hosts"], compact);
  EXPECT_EQ(opened["secrets"], "{\"TOKEN\":\"s3cr\xc3\xa9t\"}");
}

TEST_F(Vault, APlainHostListThatCannotBeRemovedIsAWarningNotAFailure) {
  fs::create_directories(cfg / "hosts.json" / "inside");
  auto r = call("vault_enable", {{"passcode", kPasscode}, {"hosts", hosts}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["warning"].get<std::string>().rfind("vault enabled, but the plain host list ", 0), 0u) << r->dump();
  EXPECT_EQ(outcome("vault_status"), R"(ok: {"enabled":true,"unlocked":true})");
}

TEST_F(Vault, AVaultSealedByAnotherImplementationUnlocksHere) {
  fs::create_directories(cfg);
  const std::string script = std::string(std::getenv("PELKO_SOURCE_DIR")) + "/tests/e2e/vault_oracle.mjs";
  auto [out, rc] = run("node " + quoted(script) + " seal " + quoted(cfg.string()) + " " + quoted(kPasscode) + " " +
                       quoted(hosts.dump()) + " 2>&1");
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(outcome("vault_status"), R"(ok: {"enabled":true,"unlocked":false})");
  EXPECT_EQ(outcome("vault_unlock", {{"passcode", kOtherPasscode}}), "ok: false");
  EXPECT_EQ(outcome("vault_unlock", {{"passcode", kPasscode}}), "ok: true");
  EXPECT_EQ(call("vault_load_hosts").value(), hosts);
}

TEST_F(Vault, KeyDerivationLeavesTheMainThreadFree) {
  enable();
  ASSERT_TRUE(call("vault_lock"));
  std::promise<bool> unlocked;
  std::atomic<bool> answered{false};
  ASSERT_TRUE(app.dispatch("vault_unlock", {{"passcode", kPasscode}}, [&](Result<Json> r) {
    answered = true;
    unlocked.set_value(r && *r == true);
  }));
  // The main loop runs this while the derivation is still under way.
  std::promise<bool> probe;
  app.host->run_on_main([&] { probe.set_value(answered.load()); });
  EXPECT_FALSE(probe.get_future().get()) << "the main loop waited for the derivation";
  EXPECT_TRUE(unlocked.get_future().get());
}

TEST_F(Vault, PasscodeRuleCountsCharactersNotBytes) {
  struct Case {
    std::string passcode;
    bool accepted;
  };
  const Case cases[] = {
      {"seven77", false},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", false},  // 7 characters, 14 bytes
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", true},
      {"eight888", true},
  };
  for (const Case& c : cases) {
    fs::remove_all(cfg);
    auto r = call("vault_enable", {{"passcode", c.passcode}, {"hosts", hosts}});
    EXPECT_EQ(r.has_value(), c.accepted) << c.passcode;
    if (!c.accepted) {
      EXPECT_EQ(r.error(), "passcode must be at least 8 characters");
      EXPECT_EQ(digests().count("vault.bin"), 0u);
    }
    ASSERT_TRUE(call("vault_lock"));
  }
  // Already enabled wins over the passcode rule, locked or not.
  EXPECT_EQ(outcome("vault_enable", {{"passcode", "short"}, {"hosts", hosts}}), "vault already enabled");
}

TEST_F(Vault, RefusedCallsChangeNoFile) {
  enable();
  ASSERT_TRUE(call("vault_set_secret", {{"name", "a"}, {"value", "1"}}));
  const auto before = digests();
  const std::pair<std::string, Json> refused[] = {
      {"vault_unlock", {{"passcode", kOtherPasscode}}},
      {"vault_change_passcode", {{"old", kOtherPasscode}, {"new", "a new passcode"}}},
      {"vault_change_passcode", {{"old", kPasscode}, {"new", "seven77"}}},
      {"vault_disable", {{"passcode", kOtherPasscode}}},
      {"vault_enable", {{"passcode", kPasscode}, {"hosts", hosts}}},
      {"vault_set_secret", {{"name", "9lives"}, {"value", "x"}}},
      {"vault_resolve_secret", {{"name", "bad-name"}}},
      {"vault_resolve_secret", {{"name", "missing"}}},
  };
  const char* texts[] = {"ok: false",
                         "ok: false",
                         "new passcode must be at least 8 characters",
                         "wrong passcode",
                         "vault already enabled",
                         "secret name must be letters, digits and underscores, not starting with a digit",
                         "'bad-name' is not a valid vault secret name",
                         "no vault secret named 'missing'"};
  for (std::size_t i = 0; i < std::size(refused); ++i)
    EXPECT_EQ(outcome(refused[i].first, refused[i].second), texts[i]) << refused[i].first;
  EXPECT_EQ(digests(), before);
  EXPECT_EQ(outcome("vault_status"), R"(ok: {"enabled":true,"unlocked":true})");
}

TEST_F(Vault, DamagedFilesGiveTheirTexts) {
  enable();
  ASSERT_TRUE(call("vault_lock"));
  std::string bin = pelko_test::read_bytes(cfg / "vault.bin");
  std::string flipped = bin;
  flipped[30] = static_cast<char>(flipped[30] ^ 0x01);
  pelko_test::write_bytes(cfg / "vault.bin", flipped);
  EXPECT_EQ(outcome("vault_unlock", {{"passcode", kPasscode}}), "ok: false");
  EXPECT_EQ(outcome("vault_disable", {{"passcode", kPasscode}}), "wrong passcode");
  pelko_test::write_bytes(cfg / "vault.bin", bin.substr(0, 10));
  EXPECT_EQ(outcome("vault_unlock", {{"passcode", kPasscode}}), "vault blob too short");
  pelko_test::write_bytes(cfg / "vault.bin", bin);

  // Only the existence of the marker counts; its salt is a copy.
  pelko_test::write_bytes(cfg / "vault.meta.json", "{\n  \"sa");
  EXPECT_EQ(outcome("vault_status"), R"(ok: {"enabled":true,"unlocked":false})");
  EXPECT_EQ(outcome("vault_unlock", {{"passcode", kPasscode}}), "ok: true");

  // Secrets that cannot be read are a failure, never an empty list that a
  // later write would make true.
  fs::create_directory(cfg / "vault.secrets.bin");
  EXPECT_EQ(outcome("vault_list_secret_names").find("ok"), std::string::npos);
  EXPECT_EQ(outcome("vault_set_secret", {{"name", "a"}, {"value", "1"}}).find("ok"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(cfg / "vault.secrets.bin"));
  fs::remove(cfg / "vault.secrets.bin");

  fs::remove(cfg / "vault.bin");
  EXPECT_EQ(outcome("vault_unlock", {{"passcode", kPasscode}}), "No such file or directory (os error 2)");
}

TEST_F(Vault, LockedAndDisabledTexts) {
  const std::pair<const char*, const char*> locked[] = {
      {"vault_load_hosts", "vault locked"},
      {"vault_list_secret_names", "vault is locked"},
      {"vault_delete_secret", "vault is locked"},
  };
  for (auto [command, text] : locked) {
    Json args = std::string(command) == "vault_delete_secret" ? Json{{"name", "a"}} : Json::object();
    EXPECT_EQ(outcome(command, args), text) << command;
  }
  EXPECT_EQ(outcome("vault_save_hosts", {{"hosts", hosts}}), "vault locked");
  EXPECT_EQ(outcome("vault_set_secret", {{"name", "a"}, {"value", "1"}}), "vault is locked");
  EXPECT_EQ(outcome("vault_resolve_secret", {{"name", "a"}}), "vault is locked \u2014 unlock it to inject secrets");
  EXPECT_EQ(outcome("vault_status"), R"(ok: {"enabled":false,"unlocked":false})");
  EXPECT_EQ(outcome("vault_unlock", {{"passcode", kPasscode}}), "No such file or directory (os error 2)");
  EXPECT_EQ(outcome("vault_lock"), "ok: null");
}

TEST_F(Vault, SecretNamesAndOrder) {
  enable();
  const std::pair<std::string, bool> names[] = {
      {"9lives", false}, {"", false}, {std::string(129, 'a'), false}, {"a-b", false},
      {"_", true},       {"a1", true}, {std::string(128, 'a'), true}, {"Token", true}, {"token", true},
  };
  for (auto& [name, ok] : names)
    EXPECT_EQ(call("vault_set_secret", {{"name", name}, {"value", "v"}}).has_value(), ok) << name;
  for (auto& [name, ok] : names)
    if (ok) ASSERT_TRUE(call("vault_delete_secret", {{"name", name}}));
  EXPECT_EQ(outcome("vault_list_secret_names"), "ok: []");

  for (auto [name, value] : {std::pair{"a", "first"}, {"_x", "x"}, {"B", "b"}, {"a", "second"}, {"e", ""}})
    ASSERT_TRUE(call("vault_set_secret", {{"name", name}, {"value", value}}));
  EXPECT_EQ(outcome("vault_list_secret_names"), R"(ok: ["B","_x","a","e"])");
  EXPECT_EQ(outcome("vault_resolve_secret", {{"name", "a"}}), R"(ok: "second")");
  EXPECT_EQ(outcome("vault_resolve_secret", {{"name", "e"}}), R"(ok: "")");
  EXPECT_EQ(outcome("vault_delete_secret", {{"name", "never-was"}}), "ok: null");
  EXPECT_EQ(outcome("vault_list_secret_names"), R"(ok: ["B","_x","a","e"])");
}

TEST_F(Vault, DeletingFromAVaultWithoutSecretsWritesAnEmptyObject) {
  enable();
  ASSERT_FALSE(fs::exists(cfg / "vault.secrets.bin"));
  EXPECT_EQ(outcome("vault_delete_secret", {{"name", "x"}}), "ok: null");
  EXPECT_EQ(oracle_open(kPasscode)["secrets"], "{}");
}

TEST_F(Vault, ChangeOfPasscodeRekeysBothFilesAndTheBiometricEnrolment) {
  enable();
  ASSERT_TRUE(call("vault_set_secret", {{"name", "db"}, {"value", "pw"}}));
  pelko_test::FakeVerifier::install(app, {});
  ASSERT_EQ(outcome("biometric_enroll", {{"passcode", kPasscode}}), "ok: null");
  const std::string wrapped = pelko_test::read_bytes(cfg / "vault.biometric.bin");
  ASSERT_TRUE(call("vault_lock"));
  EXPECT_EQ(outcome("vault_change_passcode", {{"old", kPasscode}, {"new", kOtherPasscode}}), "ok: true");
  EXPECT_EQ(outcome("vault_status"), R"(ok: {"enabled":true,"unlocked":true})");
  EXPECT_NE(pelko_test::read_bytes(cfg / "vault.biometric.bin"), wrapped) << "the new key sealed for unlock";
  ASSERT_TRUE(call("vault_lock"));
  EXPECT_EQ(outcome("vault_biometric_unlock"), "ok: true");

  const std::string bin = pelko_test::read_bytes(cfg / "vault.bin");
  EXPECT_NE(pelko_test::read_bytes(cfg / "vault.meta.json").find(base64_encode(bin.substr(0, 16))), std::string::npos);
  EXPECT_EQ(oracle_open(kOtherPasscode)["secrets"], R"({"db":"pw"})");
  ASSERT_TRUE(call("vault_lock"));
  EXPECT_EQ(outcome("vault_unlock", {{"passcode", kPasscode}}), "ok: false");
  EXPECT_EQ(outcome("vault_unlock", {{"passcode", kOtherPasscode}}), "ok: true");
  EXPECT_EQ(outcome("vault_list_secret_names"), R"(ok: ["db"])");
  EXPECT_FALSE(fs::exists(cfg / "vault.tmp"));
  EXPECT_FALSE(fs::exists(cfg / "vault.secrets.tmp"));
  ASSERT_TRUE(call("biometric_disable"));
}

TEST_F(Vault, AFailedSecondWriteOfAChangeLeavesTheOldPairReadable) {
  enable();
  ASSERT_TRUE(call("vault_set_secret", {{"name", "db"}, {"value", "pw"}}));
  // Where the host list's temporary file must go.
  fs::create_directory(cfg / "vault.tmp");
  const auto before = digests();
  auto r = call("vault_change_passcode", {{"old", kPasscode}, {"new", kOtherPasscode}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File exists (os error 17)");
  EXPECT_EQ(digests(), before);
  EXPECT_FALSE(fs::exists(cfg / "vault.secrets.tmp"));
  Json opened = oracle_open(kPasscode);
  EXPECT_EQ(opened["hosts"], hosts.dump());
  EXPECT_EQ(opened["secrets"], R"({"db":"pw"})");
  ASSERT_TRUE(call("vault_lock"));
  EXPECT_EQ(outcome("vault_unlock", {{"passcode", kPasscode}}), "ok: true");
  EXPECT_EQ(outcome("vault_resolve_secret", {{"name", "db"}}), R"(ok: "pw")");

  // A stale temporary file of ours is simply replaced.
  fs::remove(cfg / "vault.tmp");
  pelko_test::write_bytes(cfg / "vault.tmp", "stale");
  EXPECT_EQ(outcome("vault_save_hosts", {{"hosts", Json::array()}}), "ok: null");
  EXPECT_FALSE(fs::exists(cfg / "vault.tmp"));
  EXPECT_EQ(pelko_test::read_bytes(cfg / "vault.bin").size(), 58u);
}

TEST_F(Vault, DisableWritesTheHostListBackAndRemovesTheVault) {
  enable();
  ASSERT_TRUE(call("vault_set_secret", {{"name", "db"}, {"value", "pw"}}));
  pelko_test::FakeVerifier::install(app, {});
  ASSERT_EQ(outcome("biometric_enroll", {{"passcode", kPasscode}}), "ok: null");
  auto entry = secrets::SecretStoreEntry::open("vault.biometric.passcode");
  ASSERT_TRUE(call("vault_lock"));
  auto r = call("vault_disable", {{"passcode", kPasscode}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, hosts);
  EXPECT_EQ(pelko_test::read_bytes(cfg / "hosts.json"), hosts.dump(2));
  for (const char* f : {"vault.bin", "vault.meta.json", "vault.secrets.bin", "vault.biometric.bin"})
    EXPECT_FALSE(fs::exists(cfg / f)) << f;
  EXPECT_EQ(entry->read().value(), std::nullopt);
  EXPECT_EQ(outcome("vault_status"), R"(ok: {"enabled":false,"unlocked":false})");
}

}  // namespace
