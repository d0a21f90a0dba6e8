// The passcode vault end to end: key derivation against Debian's argon2
// program, the sealed blob's edges, the files against an independent
// reader and writer (@noble's Argon2id and XChaCha20-Poly1305 under Node),
// and the twelve commands through the bridge on real files in a temporary
// configuration folder. Runs with a Secret Service of its own (the stored
// biometric enrolment follows a change of passcode).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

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
#include "vault/vault_change.h"
#include "vault/vault_crypto.h"
#include "vault/vault_files.h"

// Faults at the file system's edge, for this test binary only: its own
// `rename` and `fsync` stand in front of the C library's. A child run of
// this binary kills itself at a chosen rename into the vault's folder (as a
// crash would stop it there), and a folder flush of that folder can be made
// to fail with EIO (as a failing disk does).
namespace crash_hooks {
// Left empty, as in an ordinary run, this turns the counting in rename off. It is compared as
// plain text, so it must be spelled the way the program spells its own paths.
std::string folder;            // renames onto paths under it are counted
// Counted from 1: the counter is raised before it is compared, so 0 matches no rename.
int kill_at = 0;               // the counted rename at which the process dies
bool kill_after = false;       // before or after that rename is done
int renames = 0;
// 0 turns the failing flush off. These are atomics because a test sets them from its own thread
// while the work of a command may run on another.
std::atomic<int> failing_flush{0};  // the counted folder flush that fails
std::atomic<int> flushes{0};
// fsync is handed a descriptor and no path, so the folder is recognised by its inode. A folder
// that is removed and made again must be looked up again, as fresh_vault does.
std::atomic<ino_t> folder_inode{0};
}  // namespace crash_hooks

// A definition in the executable comes first in the dynamic linker's search, so renames made by
// the vault code land here. The signature and noexcept must agree with the C library's
// declaration.
extern "C" int rename(const char* from, const char* to) noexcept {
  using Fn = int (*)(const char*, const char*);
  // RTLD_NEXT asks for the next definition after this binary's, which is the C library's. Calling
  // rename by name here would call this function again without end.
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "rename"));
  using namespace crash_hooks;
  const bool counted = !folder.empty() && std::string_view(to).starts_with(folder);
  // The increment comes before the kill_after test, so a rename is counted whichever side the kill
  // is on. With kill_at 2 and kill_after false, the first rename passes and the second dies with
  // its target untouched. SIGKILL cannot be caught, so no destructor or cleanup gets to tidy the
  // folder.
  if (counted && ++renames == kill_at && !kill_after) ::raise(SIGKILL);
  const int rc = real(from, to);
  // The count was already raised above and is just compared here. The new name is in place at this
  // point, but nothing that should follow the rename, such as a flush of the folder, has run.
  if (counted && renames == kill_at && kill_after) ::raise(SIGKILL);
  return rc;
}

extern "C" int fsync(int fd) {
  using Fn = int (*)(int);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fsync"));
  using namespace crash_hooks;
  struct stat st{};
  // The order of the tests matters: with no failure asked for, fstat is not even called, and the
  // counter comes last so that flushes of ordinary files or other folders do not use up a number.
  if (failing_flush > 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_ino == folder_inode &&
      ++flushes == failing_flush) {
    // The caller builds its error text from errno, so it is set just as the real call would set
    // it, and the real flush is left out.
    errno = EIO;
    return -1;
  }
  return real(fd);
}

using namespace pelko_lib;
using namespace pelko_lib::vault;
using pelko_test::TempDir;
using pelko_test::TestApp;
namespace fs = std::filesystem;

namespace {

const std::string kPasscode = "correct horse";
const std::string kOtherPasscode = "battery staple";

// The command goes through a shell, so text that may hold spaces or quotes has to pass through
// quoted() first. The pair is the output and the exit status.
std::pair<std::string, int> run(const std::string& command) { return pelko_test::run_shell(command); }

// Inside single quotes the shell treats everything but a single quote as plain text. Each such
// quote closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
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

// A view without a copy: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Each key is compared with the one the argon2 program prints for the same secret and salt, so a
// changed cost setting or a changed treatment of the secret shows up as a different key.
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
  // Keyed by the derived key, so two cases with the same key would share one entry and leave the
  // map smaller than the list of cases.
  std::map<std::string, std::string> seen;
  for (const Case& c : cases) {
    auto key = derive_vault_key(c.secret, bytes_of(c.salt));
    ASSERT_TRUE(key) << key.error();
    // printf %s adds no newline, which argon2 would otherwise hash as part of the secret. The
    // options ask for Argon2id, version 13, 2 passes, 19456 KiB of memory, one lane and 32 bytes
    // of output, printed as bare hex.
    auto [cli, rc] = run("printf %s " + quoted(c.secret) + " | argon2 " + quoted(c.salt) +
                         " -id -v 13 -t 2 -k 19456 -p 1 -l 32 -r");
    ASSERT_EQ(rc, 0) << c.secret;
    EXPECT_EQ(key_hex(*key), cli.substr(0, cli.find('\n'))) << c.secret;
    seen[key_hex(*key)] = c.secret;
    // The same secret and salt must give the same key a second time, or a vault could not be
    // opened again.
    auto again = derive_vault_key(c.secret, bytes_of(c.salt));
    EXPECT_EQ(key_hex(*again), key_hex(*key));
  }
  // Six cases must leave six keys. Were the secret normalised first, both spellings of the
  // accented word would give one key under their shared salt and the map would hold five.
  EXPECT_EQ(seen.size(), std::size(cases)) << "normalisation forms or salts that collide";
}

TEST(VaultCrypto, SealedBlobLayoutAndEdges) {
  SecretKey key;
  fill_random(key.bytes());
  auto empty = seal_vault_blob(key, "");
  ASSERT_TRUE(empty);
  // An empty text still costs 40 bytes: the 24-byte nonce of XChaCha20 and the 16-byte Poly1305
  // tag.
  EXPECT_EQ(empty->size(), 40u);
  EXPECT_EQ(open_vault_blob(key, *empty)->view(), "");

  // Sealing the same text twice under one key must give different blobs, because each needs a
  // nonce of its own. A repeated nonce would let the two texts be compared.
  auto a = seal_vault_blob(key, "same text");
  auto b = seal_vault_blob(key, "same text");
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 9u + 40u);
  EXPECT_EQ(open_vault_blob(key, *b)->view(), "same text");

  // Below 24 bytes there is not even a whole nonce, which has its own text. From 24 to 39 there is
  // a nonce but no complete tag, and that reads as a failed decryption.
  for (std::size_t n = 0; n < 40; ++n)
    EXPECT_EQ(open_vault_blob(key, std::string(n, 'x')).error(), n < 24 ? kVaultDataTooShortText : kDecryptFailedText)
        << n;
  // All 49 bytes are covered, 392 bits in turn, so a change in the nonce, the ciphertext or the
  // tag has to be noticed. Bit 10, for example, is bit 2 of byte 1.
  for (std::size_t bit = 0; bit < a->size() * 8; ++bit) {
    std::string flipped = *a;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    ASSERT_EQ(open_vault_blob(key, flipped).error(), kDecryptFailedText) << bit;
  }
  SecretKey other;
  fill_random(other.bytes());
  EXPECT_EQ(open_vault_blob(other, *a).error(), kDecryptFailedText);

  // The third argument is authenticated along with the text, so a blob sealed for one purpose does
  // not open as another, even under the same key. The same string has to be given again to open
  // it.
  auto with_ad = seal_blob(key, "doc", "pelko-sync-v1:settings");
  ASSERT_TRUE(with_ad);
  EXPECT_FALSE(open_blob(key, *with_ad, "pelko-sync-v1:hosts"));
  EXPECT_FALSE(open_blob(key, *with_ad, ""));
  EXPECT_EQ(open_blob(key, *with_ad, "pelko-sync-v1:settings")->view(), "doc");
  // The binding holds the other way too: a blob sealed without this label does not open when the
  // label is given.
  EXPECT_FALSE(open_blob(key, *a, "pelko-sync-v1:settings"));
}

TEST(VaultCrypto, KeysAreWipedWhenMovedFrom) {
  SecretKey key;
  fill_random(key.bytes());
  const std::string before = key_hex(key);
  SecretKey moved(std::move(key));
  EXPECT_EQ(key_hex(moved), before);
  // The moved-from key is read on purpose. Its 32 bytes must all be zero, 64 digits in hex, so
  // that a move leaves no second copy of the key in memory.
  EXPECT_EQ(key_hex(key), std::string(64, '0'));
}

// Just the last extension is replaced, which keeps the temporary names of the vault's three files
// apart. A leading dot starts a name and not an extension, so .hidden gains .tmp instead of
// becoming it.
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

// Runs a whole application on a configuration folder inside a temporary one. The folder itself is
// not created here: a test that lays files down before the first command must create it.
class Vault : public ::testing::Test {
 protected:
  TempDir root;
  fs::path cfg = root / "xdg" / "pelko";
  // Must stand before app, since members are built in this order and the application has to start
  // with the variable already set. They are destroyed in reverse, so app is gone before the
  // variable and the folder are.
  pelko_test::ScopedEnv xdg{"XDG_CONFIG_HOME", (root / "xdg").string()};
  TestApp app;
  const Json hosts = Json::parse(R"([{"id":"h1","host":"example.org","port":22,"label":"Ex"}])");

  Result<Json> call(const std::string& name, Json payload = Json::object()) { return app.call(name, payload); }
  // Folds an answer or an error into one string for comparing. A wrong passcode at unlock is an
  // answer, "ok: false", while a refusal is its bare error text with no "ok: " in front.
  std::string outcome(const std::string& name, Json payload = Json::object()) {
    auto r = call(name, payload);
    return r ? "ok: " + r->dump() : r.error();
  }
  // An ASSERT leaves just this helper and not the test that called it, so a failed enable is
  // reported here and the test goes on.
  void enable(const std::string& passcode = kPasscode) {
    auto r = call("vault_enable", {{"passcode", passcode}, {"hosts", hosts}});
    ASSERT_TRUE(r) << r.error();
  }
  // Taken before and after a call, this shows files that appeared, vanished or changed their
  // bytes. What lies inside a subfolder is not looked at; it counts as the word "folder".
  std::map<std::string, std::string> digests() {
    std::map<std::string, std::string> out;
    // A directory iterator throws on a folder that does not exist, and before the first enable
    // there may be none.
    if (!fs::exists(cfg)) return out;
    for (auto& e : fs::directory_iterator(cfg))
      out[e.path().filename().string()] = e.is_regular_file() ? sha256_of(e.path()) : "folder";
    return out;
  }
  // What the independent reader finds in the folder with `passcode`.
  Json oracle_open(const std::string& passcode) {
    // PELKO_SOURCE_DIR must be set by whoever runs the tests, and node must be on the path.
    const std::string script = std::string(std::getenv("PELKO_SOURCE_DIR")) + "/tests/e2e/vault_oracle.mjs";
    auto [out, rc] = run("node " + quoted(script) + " open " + quoted(cfg.string()) + " " + quoted(passcode) + " 2>&1");
    // An ASSERT cannot be used in a function that returns a value, so a failure is recorded and a
    // null comes back; the comparisons of the caller then fail as well. Joining stderr to the
    // output puts node's own message into the report.
    EXPECT_EQ(rc, 0) << out;
    return rc == 0 ? Json::parse(out) : Json();
  }
};

TEST_F(Vault, EnableWritesTheThreeLayoutsAndAnotherImplementationOpensThem) {
  fs::create_directories(cfg);
  // A plain list from before the vault, so that enabling can be seen to remove it.
  pelko_test::write_bytes(cfg / "hosts.json", hosts.dump(2));
  enable();
  EXPECT_FALSE(fs::exists(cfg / "hosts.json"));
  EXPECT_EQ(outcome("vault_status"), R"(ok: {"enabled":true,"unlocked":true})");
  ASSERT_TRUE(call("vault_set_secret", {{"name", "TOKEN"}, {"value", "s3cr\xc3\xa9t"}}));

  const std::string bin = pelko_test::read_bytes(cfg / "vault.bin");
  const std::string compact = hosts.dump();
  // The file is the 16-byte salt followed by the sealed blob: 40 bytes of nonce and tag around the
  // compact host list.
  EXPECT_EQ(bin.size(), 16 + 40 + compact.size());
  const std::string meta = pelko_test::read_bytes(cfg / "vault.meta.json");
  // Sixteen salt bytes are 24 characters in base64. With the two-space indent, the fixed kdf and
  // ver lines and no final newline, that makes 73 bytes.
  EXPECT_EQ(meta.size(), 73u);
  EXPECT_EQ(meta, "{\n  \"salt\": \"" + base64_encode(bin.substr(0, 16)) + "\",\n  \"kdf\": \"argon2id\",\n  \"ver\": 1\n}");
  // Readable and writable by the owner alone, the settings file included.
  for (const char* f : {"vault.bin", "vault.meta.json", "vault.secrets.bin"}) EXPECT_EQ(pelko_test::mode_of(cfg / f), 0600u) << f;

  // Reading with separate code shows that the layout is what it claims to be, and not merely that
  // our writer and reader agree with each other.
  Json opened = oracle_open(kPasscode);
  EXPECT_EQ(opened["hosts"], compact);
  EXPECT_EQ(opened["secrets"], "{\"TOKEN\":\"s3cr\xc3\xa9t\"}");
}

TEST_F(Vault, APlainHostListThatCannotBeRemovedIsAWarningNotAFailure) {
  // A folder with something in it stands where the plain list would be, so a simple removal fails.
  fs::create_directories(cfg / "hosts.json" / "inside");
  auto r = call("vault_enable", {{"passcode", kPasscode}, {"hosts", hosts}});
  ASSERT_TRUE(r) << r.error();
  // rfind from position 0 asks whether the text starts this way; what follows is left unchecked.
  // By this point the vault is in use, so reporting a failure would be misleading.
  EXPECT_EQ((*r)["warning"].get<std::string>().rfind("vault enabled, but the plain host list ", 0), 0u) << r->dump();
  EXPECT_EQ(outcome("vault_status"), R"(ok: {"enabled":true,"unlocked":true})");
}

TEST_F(Vault, AVaultSealedByAnotherImplementationUnlocksHere) {
  fs::create_directories(cfg);
  const std::string script = std::string(std::getenv("PELKO_SOURCE_DIR")) + "/tests/e2e/vault_oracle.mjs";
  auto [out, rc] = run("node " + quoted(script) + " seal " + quoted(cfg.string()) + " " + quoted(kPasscode) + " " +
                       quoted(hosts.dump()) + " 2>&1");
  ASSERT_EQ(rc, 0) << out;
  // The files on disk are enough for enabled, while unlocked depends on a key held in memory,
  // which this application has not derived yet.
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
  // The callback holds references to locals of this test, so the test must not return before it
  // has run. Both futures are waited for below.
  ASSERT_TRUE(app.dispatch("vault_unlock", {{"passcode", kPasscode}}, [&](Result<Json> r) {
    answered = true;
    unlocked.set_value(r && *r == true);
  }));
  // The main loop runs this while the derivation is still under way.
  std::promise<bool> probe;
  // Queued after the unlock. Had the derivation run on the main loop, this probe would have had to
  // wait behind it and would have found answered already true.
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
    // Without this, the vault accepted in an earlier round would answer "already enabled" and hide
    // the rule under test.
    fs::remove_all(cfg);
    auto r = call("vault_enable", {{"passcode", c.passcode}, {"hosts", hosts}});
    EXPECT_EQ(r.has_value(), c.accepted) << c.passcode;
    if (!c.accepted) {
      EXPECT_EQ(r.error(), "passcode must be at least 8 characters");
      // The length has to be checked before anything is written, so a refused passcode leaves no
      // vault file.
      EXPECT_EQ(digests().count("vault.bin"), 0u);
    }
    // Removing the folder does not drop a key held in memory. Locking does, and it succeeds even
    // in a round where enabling was refused.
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
  // Matched to the refused calls by position, so a new call needs its text at the same place. A
  // wrong passcode is "ok: false" for unlock and change, but an error for disable.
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
  // A failed unlock or change on an open vault must not close it either.
  EXPECT_EQ(outcome("vault_status"), R"(ok: {"enabled":true,"unlocked":true})");
}

TEST_F(Vault, DamagedFilesGiveTheirTexts) {
  enable();
  ASSERT_TRUE(call("vault_lock"));
  std::string bin = pelko_test::read_bytes(cfg / "vault.bin");
  std::string flipped = bin;
  // Byte 30 lies in the nonce, which takes up bytes 16 to 39 after the salt. The derived key is
  // still right, but authentication fails, and that cannot be told apart from a wrong passcode.
  flipped[30] = static_cast<char>(flipped[30] ^ 0x01);
  pelko_test::write_bytes(cfg / "vault.bin", flipped);
  EXPECT_EQ(outcome("vault_unlock", {{"passcode", kPasscode}}), "ok: false");
  EXPECT_EQ(outcome("vault_disable", {{"passcode", kPasscode}}), "wrong passcode");
  // Ten bytes do not even hold the 16-byte salt, so no key can be derived and the text is a
  // different one.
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

  // The marker is still there, so the vault counts as enabled and the unlock gets as far as
  // reading the missing file.
  fs::remove(cfg / "vault.bin");
  EXPECT_EQ(outcome("vault_unlock", {{"passcode", kPasscode}}), "No such file or directory (os error 2)");
}

// No vault was ever enabled here, yet the answers are those of a locked one: what these commands
// lack is a key in memory. The wording differs between host and secret commands and is checked to
// the letter.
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

// A name may have 1 to 128 letters, digits and underscores and may not start with a digit. 128
// passes and 129 does not; Token and token are two names.
TEST_F(Vault, SecretNamesAndOrder) {
  enable();
  const std::pair<std::string, bool> names[] = {
      {"9lives", false}, {"", false}, {std::string(129, 'a'), false}, {"a-b", false},
      {"_", true},       {"a1", true}, {std::string(128, 'a'), true}, {"Token", true}, {"token", true},
  };
  for (auto& [name, ok] : names)
    EXPECT_EQ(call("vault_set_secret", {{"name", name}, {"value", "v"}}).has_value(), ok) << name;
  // Clears the accepted names so that the order below is checked on an empty list.
  for (auto& [name, ok] : names)
    if (ok) ASSERT_TRUE(call("vault_delete_secret", {{"name", name}}));
  EXPECT_EQ(outcome("vault_list_secret_names"), "ok: []");

  // "a" is written twice: the second value replaces the first and the name is listed once. The
  // empty value of "e" is a stored secret and must resolve, not count as missing.
  for (auto [name, value] : {std::pair{"a", "first"}, {"_x", "x"}, {"B", "b"}, {"a", "second"}, {"e", ""}})
    ASSERT_TRUE(call("vault_set_secret", {{"name", name}, {"value", value}}));
  // Sorted by byte value: B is 0x42, the underscore 0x5F and a is 0x61, so capitals come before
  // the underscore and small letters after it.
  EXPECT_EQ(outcome("vault_list_secret_names"), R"(ok: ["B","_x","a","e"])");
  EXPECT_EQ(outcome("vault_resolve_secret", {{"name", "a"}}), R"(ok: "second")");
  EXPECT_EQ(outcome("vault_resolve_secret", {{"name", "e"}}), R"(ok: "")");
  EXPECT_EQ(outcome("vault_delete_secret", {{"name", "never-was"}}), "ok: null");
  EXPECT_EQ(outcome("vault_list_secret_names"), R"(ok: ["B","_x","a","e"])");
}

TEST_F(Vault, DeletingFromAVaultWithoutSecretsWritesAnEmptyObject) {
  enable();
  // Enabling alone writes no secrets file; the first change to the secrets does, even when it is
  // the deletion of a name that is not there.
  ASSERT_FALSE(fs::exists(cfg / "vault.secrets.bin"));
  EXPECT_EQ(outcome("vault_delete_secret", {{"name", "x"}}), "ok: null");
  EXPECT_EQ(oracle_open(kPasscode)["secrets"], "{}");
}

TEST_F(Vault, ChangeOfPasscodeRekeysBothFilesAndTheBiometricEnrolment) {
  enable();
  ASSERT_TRUE(call("vault_set_secret", {{"name", "db"}, {"value", "pw"}}));
  pelko_test::FakeVerifier::install(app, {});
  ASSERT_EQ(outcome("biometric_enroll", {{"passcode", kPasscode}}), "ok: null");
  // Kept to show that the change writes this file anew. Left as it was, it would still give out
  // the old key, which opens neither file afterwards.
  const std::string wrapped = pelko_test::read_bytes(cfg / "vault.biometric.bin");
  ASSERT_TRUE(call("vault_lock"));
  // The change starts from a locked vault, since the old passcode is all it needs, and leaves it
  // unlocked under the new key.
  EXPECT_EQ(outcome("vault_change_passcode", {{"old", kPasscode}, {"new", kOtherPasscode}}), "ok: true");
  EXPECT_EQ(outcome("vault_status"), R"(ok: {"enabled":true,"unlocked":true})");
  EXPECT_NE(pelko_test::read_bytes(cfg / "vault.biometric.bin"), wrapped) << "the new key sealed for unlock";
  ASSERT_TRUE(call("vault_lock"));
  EXPECT_EQ(outcome("vault_biometric_unlock"), "ok: true");

  const std::string bin = pelko_test::read_bytes(cfg / "vault.bin");
  // The copy of the salt in the settings file has to follow the new salt at the head of vault.bin.
  EXPECT_NE(pelko_test::read_bytes(cfg / "vault.meta.json").find(base64_encode(bin.substr(0, 16))), std::string::npos);
  EXPECT_EQ(oracle_open(kOtherPasscode)["secrets"], R"({"db":"pw"})");
  ASSERT_TRUE(call("vault_lock"));
  EXPECT_EQ(outcome("vault_unlock", {{"passcode", kPasscode}}), "ok: false");
  EXPECT_EQ(outcome("vault_unlock", {{"passcode", kOtherPasscode}}), "ok: true");
  EXPECT_EQ(outcome("vault_list_secret_names"), R"(ok: ["db"])");
  EXPECT_FALSE(fs::exists(cfg / "vault.tmp"));
  EXPECT_FALSE(fs::exists(cfg / "vault.secrets.tmp"));
  // The enrolment also has an entry in the Secret Service, which the temporary folder does not
  // take with it when it goes.
  ASSERT_TRUE(call("biometric_disable"));
}

TEST_F(Vault, AFailedSecondWriteOfAChangeLeavesTheOldPairReadable) {
  enable();
  ASSERT_TRUE(call("vault_set_secret", {{"name", "db"}, {"value", "pw"}}));
  // Where the host list's temporary file must go.
  fs::create_directory(cfg / "vault.tmp");
  const auto before = digests();
  // The secrets can be staged but the host list cannot. Replacing the secrets alone would leave
  // two files under two different keys, so neither may be put in place.
  auto r = call("vault_change_passcode", {{"old", kPasscode}, {"new", kOtherPasscode}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "could not write " + (cfg / "vault.tmp").string() + ": File exists (os error 17)");
  // The same obstacle stops an ordinary save with the same text, since it uses the same temporary
  // name.
  EXPECT_EQ(outcome("vault_save_hosts", {{"hosts", hosts}}),
            "could not write " + (cfg / "vault.tmp").string() + ": File exists (os error 17)");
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
  // An empty list is the two characters [], so the file is 16 + 40 + 2 bytes.
  EXPECT_EQ(pelko_test::read_bytes(cfg / "vault.bin").size(), 58u);
}

TEST_F(Vault, DisableWritesTheHostListBackAndRemovesTheVault) {
  enable();
  ASSERT_TRUE(call("vault_set_secret", {{"name", "db"}, {"value", "pw"}}));
  pelko_test::FakeVerifier::install(app, {});
  ASSERT_EQ(outcome("biometric_enroll", {{"passcode", kPasscode}}), "ok: null");
  // Opened by name while the enrolment exists, so the same entry can be read again once the vault
  // is gone.
  auto entry = secrets::SecretStoreEntry::open("vault.biometric.passcode");
  ASSERT_TRUE(call("vault_lock"));
  auto r = call("vault_disable", {{"passcode", kPasscode}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, hosts);
  // The plain list is written with a two-space indent, unlike the compact form sealed in the
  // vault.
  EXPECT_EQ(pelko_test::read_bytes(cfg / "hosts.json"), hosts.dump(2));
  for (const char* f : {"vault.bin", "vault.meta.json", "vault.secrets.bin", "vault.biometric.bin"})
    EXPECT_FALSE(fs::exists(cfg / f)) << f;
  // A read that succeeds and finds nothing, which is not the same as a read that fails.
  EXPECT_EQ(entry->read().value(), std::nullopt);
  EXPECT_EQ(outcome("vault_status"), R"(ok: {"enabled":false,"unlocked":false})");
}

TEST_F(Vault, BundlesCarryTheVaultsHostsAndRefuseWhileItIsLocked) {
  enable();
  ASSERT_TRUE(call("vault_set_secret", {{"name", "db"}, {"value", "a named secret"}}));
  auto bundle = call("export_bundle");
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ((*bundle)["hosts"], hosts);
  // The bundle is plain text, so the named secrets must stay out of it even while the vault is
  // open.
  EXPECT_EQ(bundle->dump().find("a named secret"), std::string::npos);

  const Json incoming = {{"version", 1}, {"hosts", Json::parse(R"([{"id":"h2","host":"two.example"}])")}};
  EXPECT_EQ(outcome("import_bundle", {{"bundle", incoming}, {"merge", true}}), "ok: null");
  // An import while the vault is on must go into the sealed list and not bring the plain file
  // back.
  EXPECT_FALSE(fs::exists(cfg / "hosts.json"));
  // Merging keeps the existing hosts first and adds the incoming one, whose id is new, at the end.
  Json merged = hosts;
  merged.push_back(incoming["hosts"][0]);
  EXPECT_EQ(call("vault_load_hosts").value(), merged);
  EXPECT_EQ(oracle_open(kPasscode)["hosts"], merged.dump());
  const fs::path file = root / "bundle.json";
  EXPECT_EQ(outcome("export_bundle_to", {{"path", file.string()}}), "ok: null");
  EXPECT_EQ(Json::parse(pelko_test::read_bytes(file))["hosts"], merged);
  EXPECT_EQ(outcome("import_bundle_from", {{"path", file.string()}, {"merge", false}}), "ok: null");
  EXPECT_EQ(call("vault_load_hosts").value(), merged);

  ASSERT_TRUE(call("vault_lock"));
  // The earlier export is removed so that a file found here afterwards could only come from a
  // refused one.
  fs::remove(file);
  pelko_test::write_bytes(root / "other.json", incoming.dump());
  const auto before = digests();
  const std::pair<std::string, Json> refused[] = {
      {"export_bundle", Json::object()},
      {"export_bundle_to", {{"path", file.string()}}},
      {"import_bundle", {{"bundle", incoming}, {"merge", false}}},
      {"import_bundle_from", {{"path", (root / "other.json").string()}, {"merge", true}}},
  };
  for (auto& [command, args] : refused)
    EXPECT_EQ(outcome(command, args), command.starts_with("export")
                                          ? "vault locked \u2014 unlock it to export the configuration"
                                          : "vault locked \u2014 unlock it to import a configuration")
        << command;
  // Checked by itself, as digests() looks at the configuration folder and this file lies outside
  // it.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(digests(), before);
}

// A change of passcode stopped by a crash: this binary run again as a child
// that kills itself at one rename of the change.
TEST(VaultCrashChild, ChangesThePasscodeUntilKilled) {
  // An ordinary run of the whole binary has no such variable and skips this test; the parent test
  // sets it in the child's command line along with the other settings.
  const char* folder = std::getenv("PELKO_TEST_CRASH_FOLDER");
  if (!folder) GTEST_SKIP() << "run by Vault.APasscodeChangeKilledAtAnyStepLeavesOnePasscodeOpeningEverything";
  crash_hooks::folder = folder;
  crash_hooks::kill_at = std::atoi(std::getenv("PELKO_TEST_CRASH_AT"));
  crash_hooks::kill_after = std::string(std::getenv("PELKO_TEST_CRASH_AFTER")) == "1";
  if (std::getenv("PELKO_TEST_CRASH_SETTLE")) {
    // This way in covers a second crash, during the finishing of a change at start-up, and needs
    // no application.
    auto settled = settle_vault_files();
    // The parent looks for these printed words: finding them means the process lived long enough
    // to answer and was not killed where it should have been.
    std::printf("settle answered %s\n", settled ? "ok" : settled.error().c_str());
    return;
  }
  // The configuration folder comes from XDG_CONFIG_HOME, inherited from the parent's fixture, so
  // this application works on the parent's vault.
  TestApp app;
  auto r = app.call("vault_change_passcode", {{"old", kPasscode}, {"new", kOtherPasscode}});
  std::printf("change answered %s\n", r ? r->dump().c_str() : r.error().c_str());
}

class VaultChange : public Vault {
 protected:
  // The old pair, with a secret and a biometric enrolment, locked.
  void fresh_vault(bool biometric) {
    // An earlier round may have left a key in memory, which would no longer belong to the files
    // made below.
    ASSERT_TRUE(call("vault_lock"));
    fs::remove_all(cfg);
    enable();
    ASSERT_TRUE(call("vault_set_secret", {{"name", "db"}, {"value", "pw"}}));
    if (biometric) {
      pelko_test::FakeVerifier::install(app, {});
      ASSERT_EQ(outcome("biometric_enroll", {{"passcode", kPasscode}}), "ok: null");
    }
    ASSERT_TRUE(call("vault_lock"));
    struct stat st{};
    ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
    // The folder was just made anew, so its inode may differ from that of the last round.
    crash_hooks::folder_inode = st.st_ino;
  }
  // One passcode, and only it, opens both files, here and for the other reader.
  void only_opens(const std::string& right, const std::string& wrong) {
    // Expects a locked vault and settled files, and leaves the vault locked for the next step. The
    // wrong passcode is tried before the right one, while no key is in memory.
    EXPECT_FALSE(fs::exists(cfg / kChangeJournalFile));
    Json opened = oracle_open(right);
    EXPECT_EQ(opened["hosts"], hosts.dump());
    EXPECT_EQ(opened["secrets"], R"({"db":"pw"})");
    EXPECT_EQ(outcome("vault_unlock", {{"passcode", wrong}}), "ok: false");
    EXPECT_EQ(outcome("vault_unlock", {{"passcode", right}}), "ok: true");
    EXPECT_EQ(outcome("vault_resolve_secret", {{"name", "db"}}), R"(ok: "pw")");
    ASSERT_TRUE(call("vault_lock"));
  }
};

TEST_F(VaultChange, APasscodeChangeKilledAtAnyStepLeavesOnePasscodeOpeningEverything) {
  // Resolved here because the link names whichever process reads it; inside the shell it would
  // lead to the shell.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  // The renames of a change with secrets and an enrolment: the journal, the
  // secrets, the host list, the biometric key file, the settings file.
  for (int at = 1; at <= 5; ++at) {
    for (bool after : {false, true}) {
      SCOPED_TRACE("killed " + std::string(after ? "after" : "before") + " rename " + std::to_string(at));
      fresh_vault(true);
      auto [out, rc] = run("PELKO_TEST_CRASH_FOLDER=" + quoted(cfg.string()) + " PELKO_TEST_CRASH_AT=" +
                           std::to_string(at) + " PELKO_TEST_CRASH_AFTER=" + (after ? "1" : "0") + " " +
                           quoted(self.string()) + " --gtest_filter=VaultCrashChild.* 2>&1");
      // Guards the test itself: if a change made fewer renames than expected, the child would
      // finish normally and the round would prove nothing.
      ASSERT_EQ(out.find("change answered"), std::string::npos) << out;
      // Started again: what start-up does before anything reads the vault.
      ASSERT_TRUE(settle_vault_files());
      // The journal's rename is the point of decision. Killed before it, the old passcode stays;
      // from the moment it is done, start-up carries the change through. So of the ten rounds just
      // the first keeps the old passcode.
      const bool decided = at > 1 || after;
      only_opens(decided ? kOtherPasscode : kPasscode, decided ? kPasscode : kOtherPasscode);
      // The enrolment has to open the vault whichever way the change was decided.
      EXPECT_EQ(outcome("vault_biometric_unlock"), "ok: true");
      ASSERT_TRUE(call("vault_lock"));
    }
  }
  // Killed once the journal is in place, then again while start-up finishes
  // the change, after its first rename.
  fresh_vault(false);
  const std::string child = quoted(self.string()) + " --gtest_filter=VaultCrashChild.* 2>&1";
  const std::string crash = "PELKO_TEST_CRASH_FOLDER=" + quoted(cfg.string()) + " PELKO_TEST_CRASH_AT=1 PELKO_TEST_CRASH_AFTER=1 ";
  auto [first, rc1] = run(crash + child);
  ASSERT_TRUE(fs::exists(cfg / kChangeJournalFile)) << first;
  // The count starts again in each process, so here rename 1 is the first one that settling makes,
  // after the journal was already in place.
  auto [second, rc2] = run(crash + "PELKO_TEST_CRASH_SETTLE=1 " + child);
  ASSERT_EQ(second.find("settle answered"), std::string::npos) << second;
  // The journal must outlast the renames it describes, or a second crash would leave nothing to
  // finish from. Settling again then has to cope with a file that is already in place.
  ASSERT_TRUE(fs::exists(cfg / kChangeJournalFile));
  ASSERT_TRUE(settle_vault_files());
  only_opens(kOtherPasscode, kPasscode);
  // Removing the folder between rounds did not touch the enrolment's entry in the Secret Service.
  ASSERT_TRUE(call("biometric_disable"));
}

TEST_F(VaultChange, AFailingFolderFlushNeverReportsAFailureOverReplacedFiles) {
  const std::string eio = "Input/output error (os error 5)";
  // Just the start of the text, hence the open bracket. It tells the user that the new passcode
  // counts although the work is not finished.
  const std::string unfinished = "passcode changed, but the vault files could not all be put in place yet (" + eio;
  struct Case {
    int flush;             // the folder flush of the change that fails
    std::string answer;    // how the change answers (its start)
    bool changed;
  };
  // After staging, after the journal, before and after the journal goes, the
  // settings file's copy of the salt.
  const Case cases[] = {
      {1, eio, false}, {2, eio, false}, {3, unfinished, true}, {4, unfinished, true}, {5, "ok: true", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("flush " + std::to_string(c.flush));
    fresh_vault(false);
    // The count is left over from the round before. The failure is switched on after the vault is
    // made, so that flushes from enabling it are not counted.
    crash_hooks::flushes = 0;
    crash_hooks::failing_flush = c.flush;
    const std::string answer = outcome("vault_change_passcode", {{"old", kPasscode}, {"new", kOtherPasscode}});
    // Switched off before settling, which has to flush the same folder and must succeed.
    crash_hooks::failing_flush = 0;
    EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer;
    ASSERT_TRUE(call("vault_lock"));
    ASSERT_TRUE(settle_vault_files());
    // What was answered must match what is on disk. In round 2 the journal was already renamed
    // when its flush failed; since a failure was reported, settling must not carry that change
    // out. In rounds 3 and 4 the new passcode holds, and in round 5 just the copy of the salt is
    // affected, so the change counts as a success.
    only_opens(c.changed ? kOtherPasscode : kPasscode, c.changed ? kPasscode : kOtherPasscode);
  }
}

TEST_F(VaultChange, AJournalWhoseFilesAreNotThereChangesNothing) {
  fresh_vault(false);
  const std::string bin = pelko_test::read_bytes(cfg / "vault.bin");
  // Has the form of a SHA-256 digest but is not that of the staged text below.
  const std::string other_digest = std::string(64, '0');
  // In turn: a journal that cannot be parsed, one that names a file outside the vault, one whose
  // staged file is missing, and one whose staged file has a different digest. None may lead to a
  // rename.
  const std::pair<std::string, std::string> journals[] = {
      {"{not json", ""},
      {R"({"files":[{"name":"hosts.json","sha256":")" + other_digest + R"("}],"ver":1})", ""},
      {R"({"files":[{"name":"vault.bin","sha256":")" + other_digest + R"("}],"ver":1})", ""},
      {R"({"files":[{"name":"vault.bin","sha256":")" + other_digest + R"("}],"ver":1})", "stale"},
  };
  for (auto& [journal, staged] : journals) {
    SCOPED_TRACE(journal + " / " + staged);
    fs::remove(cfg / "vault.tmp");
    pelko_test::write_bytes(cfg / kChangeJournalFile, journal);
    if (!staged.empty()) pelko_test::write_bytes(cfg / "vault.tmp", staged);
    const auto before = digests();
    // Both commands first try to finish an interrupted change, and must stop there even though the
    // passcode given is right.
    for (const char* command : {"vault_unlock", "vault_change_passcode"}) {
      Json args = std::string(command) == "vault_unlock" ? Json{{"passcode", kPasscode}}
                                                         : Json{{"old", kPasscode}, {"new", kOtherPasscode}};
      EXPECT_EQ(outcome(command, args).rfind("an interrupted passcode change could not be completed: ", 0), 0u)
          << outcome(command, args);
    }
    // Status still answers, so the vault is shown as locked and not as absent.
    EXPECT_EQ(outcome("vault_status"), R"(ok: {"enabled":true,"unlocked":false})");
    EXPECT_EQ(digests(), before);
    EXPECT_EQ(pelko_test::read_bytes(cfg / "vault.bin"), bin);
  }
  fs::remove(cfg / kChangeJournalFile);
  // With the journal gone, the stale vault.tmp from the last round does not stand in the way.
  only_opens(kPasscode, kOtherPasscode);
}

TEST_F(Vault, EnableRefusesVaultDataWhoseSettingsFileIsMissing) {
  enable();
  ASSERT_TRUE(call("vault_set_secret", {{"name", "db"}, {"value", "pw"}}));
  ASSERT_TRUE(call("vault_lock"));
  const std::string meta = pelko_test::read_bytes(cfg / "vault.meta.json");
  fs::remove(cfg / "vault.meta.json");
  EXPECT_EQ(outcome("vault_status"), R"(ok: {"enabled":false,"unlocked":false})");
  const auto before = digests();
  for (bool secrets_only : {false, true}) {
    // The second round leaves just the secrets file, which must be enough for a refusal. vault.bin
    // is set aside outside the folder so it can be put back unchanged.
    if (secrets_only) fs::rename(cfg / "vault.bin", root / "vault.bin");
    // Enabling here would write a new host list under a new key and leave the old secrets sealed
    // under one that nobody could derive from the new vault.bin.
    const std::string refused = outcome("vault_enable", {{"passcode", kOtherPasscode}, {"hosts", Json::array()}});
    EXPECT_EQ(refused.rfind("the vault's settings file vault.meta.json is missing, but " +
                                (cfg / (secrets_only ? "vault.secrets.bin" : "vault.bin")).string() + " exists",
                            0),
              0u)
        << refused;
    EXPECT_EQ(outcome("vault_status"), R"(ok: {"enabled":false,"unlocked":false})");
  }
  fs::rename(root / "vault.bin", cfg / "vault.bin");
  // Neither refusal may have written anything, not even a new settings file.
  EXPECT_EQ(digests(), before);
  // As the text says: the settings file back, and the old passcode opens it all.
  pelko_test::write_bytes(cfg / "vault.meta.json", meta);
  EXPECT_EQ(outcome("vault_unlock", {{"passcode", kPasscode}}), "ok: true");
  EXPECT_EQ(outcome("vault_resolve_secret", {{"name", "db"}}), R"(ok: "pw")");
}

}  // namespace
