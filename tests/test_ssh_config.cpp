// The ssh_config reader: its line tokenizer, its glob matcher, Include
// resolution and the key/size checks as pure functions, then whole imports
// from temporary homes holding real .ssh trees, with the OpenSSH client as a
// second opinion on what an Include takes.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ssh_config/config_check.h"
#include "ssh_config/glob.h"
#include "ssh_config/include_resolution.h"
#include "ssh_config/reader.h"
#include "ssh_config/tokenizer.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace fs = std::filesystem;
using namespace pelko_lib;
using namespace pelko_lib::ssh_config;
using Strings = std::vector<std::string>;

namespace {

// ---------------------------------------------------------------- tokenizer

struct TokenCase {
  std::string text;
  std::vector<Strings> lines;
};

class Tokenizer : public ::testing::TestWithParam<TokenCase> {};

TEST_P(Tokenizer, GivesTheTokenLines) {
  const auto& c = GetParam();
  std::vector<Strings> got;
  for (auto& line : tokenize_config_line(c.text)) got.push_back(line);
  EXPECT_EQ(got, c.lines) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    SshConfig, Tokenizer,
    ::testing::Values(
        TokenCase{"Include conf.d/*", {{"Include", "conf.d/*"}}},
        TokenCase{" \tinclude   a  b \t", {{"include", "a", "b"}}},
        TokenCase{"Include \"My Configs/*\"", {{"Include", "My Configs/*"}}},
        TokenCase{"Include My\\ Configs/*", {{"Include", "My Configs/*"}}},
        TokenCase{"Include a\"b c\"d", {{"Include", "ab cd"}}},
        TokenCase{"Include \"\"", {{"Include", ""}}},
        TokenCase{"Include conf#notes", {{"Include", "conf#notes"}}},
        TokenCase{"Include conf #notes", {{"Include", "conf"}}},
        TokenCase{"Include a\t#b c", {{"Include", "a"}}},
        TokenCase{"Include \"conf\"#notes a#", {{"Include", "conf#notes", "a#"}}},
        TokenCase{"Include \"\"#x", {{"Include", "#x"}}},
        TokenCase{"Include=#x", {}},
        TokenCase{"Include conf\\ #x", {{"Include", "conf #x"}}},
        TokenCase{"Include \"conf#notes\"", {{"Include", "conf#notes"}}},
        TokenCase{"Include conf\\#notes", {{"Include", "conf#notes"}}},
        TokenCase{"IdentityFile C:\\keys\\id_rsa", {{"IdentityFile", "C:\\keys\\id_rsa"}}},
        TokenCase{"IdentityFile C:\\\\keys", {{"IdentityFile", "C:\\keys"}}},
        TokenCase{"Include 'it''s' \"a\\\"b\" 'x y'", {{"Include", "its", "a\"b", "x y"}}},
        TokenCase{"Include \"unterminated", {}},
        TokenCase{"Include \"a\\\"", {}},
        TokenCase{"Host=example", {{"Host", "example"}}},
        TokenCase{"Include a=b", {{"Include", "a=b"}}},
        TokenCase{"Include = conf", {{"Include", "conf"}}},
        TokenCase{"Include= conf", {{"Include", "conf"}}},
        TokenCase{"Include ==conf", {{"Include", "conf"}}},
        TokenCase{"Include =  = conf", {{"Include", "conf"}}},
        TokenCase{"Include", {}},
        TokenCase{"Include   # only a comment", {}},
        TokenCase{"# Include x", {}},
        TokenCase{"Include trailing\\", {{"Include", "trailing\\"}}},
        // U+00A0 and U+3000 are white space; U+00E9 is a letter.
        TokenCase{"Include\xC2\xA0" "caf\xC3\xA9\xE3\x80\x80" "b", {{"Include", "caf\xC3\xA9", "b"}}},
        TokenCase{"Include a\rb", {{"Include", "a", "b"}}},
        TokenCase{"a b\n\n  \nInclude x\nc d", {{"a", "b"}, {"Include", "x"}, {"c", "d"}}},
        TokenCase{"a b\r\nInclude x\r\n", {{"a", "b"}, {"Include", "x"}}},
        TokenCase{"a b\nInclude x\n", {{"a", "b"}, {"Include", "x"}}}));

TEST(Tokenizer, KeywordsCompareAsciiLettersWithoutCase) {
  EXPECT_TRUE(is_include_line({"INCLUDE", "x"}));
  EXPECT_TRUE(is_include_line({"InClUdE", "x"}));
  EXPECT_FALSE(is_include_line({"Include2", "x"}));
  EXPECT_FALSE(is_include_line({"Inclüde", "x"}));
  EXPECT_TRUE(is_identity_file_line({"identityFILE", "k"}));
  EXPECT_FALSE(is_identity_file_line({"IdentityFiles", "k"}));
  EXPECT_FALSE(is_identity_file_line({"Include", "k"}));
}

// --------------------------------------------------------------------- glob

struct GlobCase {
  const char* pattern;
  std::optional<Strings> matched;  // nothing: not a valid pattern
  Strings missed = {};
};

class Glob : public ::testing::TestWithParam<GlobCase> {};

TEST_P(Glob, MatchesWholeNames) {
  const auto& c = GetParam();
  auto p = GlobPattern::compile(c.pattern);
  ASSERT_EQ(p.has_value(), c.matched.has_value()) << c.pattern;
  if (!p) return;
  for (const auto& name : *c.matched) EXPECT_TRUE(p->matches(name)) << c.pattern << " vs " << name;
  for (const auto& name : c.missed) EXPECT_FALSE(p->matches(name)) << c.pattern << " vs " << name;
}

INSTANTIATE_TEST_SUITE_P(
    SshConfig, Glob,
    ::testing::Values(
        GlobCase{"*", Strings{"a", "config", "x.conf", "*", ""}, {".hidden", "."}},
        GlobCase{"*.conf", Strings{"a.conf", "x.y.conf"}, {".conf", ".a.conf", "a.conf.bak", "A.CONF"}},
        GlobCase{".*", Strings{".hidden", ".a.conf"}, {"hidden"}},
        GlobCase{"?", Strings{"a", "\xC3\xA9"}, {"", "ab", "."}},
        GlobCase{"a?c*", Strings{"abc", "a-cde"}, {"ac", "abd"}},
        GlobCase{"*a*b*", Strings{"ab", "xaxbx", "aab"}, {"ba", "a"}},
        GlobCase{"[ab]*", Strings{"a1", "b"}, {"c", "A"}},
        GlobCase{"[a-c]x", Strings{"ax", "bx", "cx"}, {"dx", "-x"}},
        GlobCase{"[!a-c]x", Strings{"dx", "-x"}, {"ax", "x", ".x"}},
        GlobCase{"[]a]", Strings{"]", "a"}, {"b"}},
        GlobCase{"[!]]", Strings{"a"}, {"]"}},
        GlobCase{"[a-]", Strings{"a", "-"}, {"b"}},
        GlobCase{"[*?[]", Strings{"*", "?", "["}, {"a"}},
        GlobCase{"[z-a]", Strings{}, {"a", "z", "m"}},
        GlobCase{"[.]x", Strings{}, {".x"}},
        GlobCase{"**", Strings{"a", "b.c"}, {".a"}},
        GlobCase{"a]", Strings{"a]"}, {"a"}},
        GlobCase{"conf", Strings{"conf"}, {"Conf", "conf2"}},
        GlobCase{"*", Strings{}, {"\xFF"}},
        GlobCase{"conf[", std::nullopt},
        GlobCase{"[!", std::nullopt},
        GlobCase{"[]", std::nullopt},
        GlobCase{"[!]", std::nullopt},
        GlobCase{"***", std::nullopt},
        GlobCase{"a**", std::nullopt},
        GlobCase{"**b", std::nullopt}));

TEST(Glob, WildcardComponentsAreThoseWithStarQuestionOrBracket) {
  for (const char* c : {"*", "a?", "[x", "x]["}) EXPECT_TRUE(is_wildcard_component(c)) << c;
  for (const char* c : {"conf", "a]", "a-b", "{x}"}) EXPECT_FALSE(is_wildcard_component(c)) << c;
}

// ----------------------------------------------------------- resolve_include

struct ResolveCase {
  const char* argument;
  Result<Strings> expected;
};

class Resolve : public ::testing::TestWithParam<ResolveCase> {};

// The home as the platform reports it and the canonical .ssh folder differ,
// as they do when the home is reached through a link.
TEST_P(Resolve, ConfinesArgumentsToSshFolder) {
  const auto& c = GetParam();
  EXPECT_EQ(resolve_include("/home/ann", "/data/ann/.ssh", c.argument), c.expected) << c.argument;
}

INSTANTIATE_TEST_SUITE_P(
    SshConfig, Resolve,
    ::testing::Values(
        ResolveCase{"", Strings{}},
        ResolveCase{"conf.d/*", Strings{"conf.d", "*"}},
        ResolveCase{"./a//b/", Strings{"a", "b"}},
        ResolveCase{"~/.ssh/extra", Strings{"extra"}},
        ResolveCase{"~/.ssh/100%/$x", Strings{"100%", "$x"}},
        ResolveCase{"/home/ann/.ssh/a", Strings{"a"}},
        ResolveCase{"/home/ann/./.ssh/a", Strings{"a"}},
        ResolveCase{"/data/ann/.ssh/x/*", Strings{"x", "*"}},
        ResolveCase{"/data/ann/.ssh", Strings{}},
        ResolveCase{"\\x", Strings{"\\x"}},
        ResolveCase{"C:x", Strings{"C:x"}},
        ResolveCase{"../other", fail("Include traversal blocked: ../other")},
        ResolveCase{"a/../../b", fail("Include traversal blocked: a/../../b")},
        ResolveCase{"~/.ssh/../x", fail("Include traversal blocked: ~/.ssh/../x")},
        ResolveCase{"/home/ann/.ssh/../.ssh/a", fail("Include traversal blocked: /home/ann/.ssh/../.ssh/a")},
        ResolveCase{"~/other/x", fail("Include outside ~/.ssh blocked: ~/other/x")},
        ResolveCase{"~/", fail("Include outside ~/.ssh blocked: ~/")},
        ResolveCase{"/etc/passwd", fail("Include outside ~/.ssh blocked: /etc/passwd")},
        ResolveCase{"/home/ann/.sshx/a", fail("Include outside ~/.ssh blocked: /home/ann/.sshx/a")},
        ResolveCase{"~user/x", fail("Unsupported Include path: ~user/x")},
        ResolveCase{"~", fail("Unsupported Include path: ~")},
        ResolveCase{"%d/x", fail("Unsupported Include path: %d/x")},
        ResolveCase{"${HOME}/x", fail("Unsupported Include path: ${HOME}/x")},
        ResolveCase{"a$b", fail("Unsupported Include path: a$b")}));

// -------------------------------------------------------- check_config_bytes

struct BytesCase {
  std::string bytes;
  std::size_t allowance;
  std::optional<std::string> reason;  // nothing: accepted as read
};

class ConfigBytes : public ::testing::TestWithParam<BytesCase> {};

TEST_P(ConfigBytes, AcceptsConfigTextOnly) {
  const auto& c = GetParam();
  auto r = check_config_bytes(c.bytes, c.allowance);
  if (c.reason) {
    ASSERT_FALSE(r.has_value()) << c.bytes;
    EXPECT_EQ(r.error(), *c.reason);
  } else {
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.bytes);
  }
}

const std::string kKey = "private key is not a config file";
const std::string kSize = "config size limit reached";

INSTANTIATE_TEST_SUITE_P(
    SshConfig, ConfigBytes,
    ::testing::Values(
        BytesCase{"", 10, std::nullopt},
        BytesCase{"\xEF\xBB\xBFHost a\r\n  User b\r\n", 100, std::nullopt},
        BytesCase{"Host a", 6, std::nullopt},
        BytesCase{"Host ab", 6, kSize},
        BytesCase{"# c\n# d\n", 8, std::nullopt},
        BytesCase{"# c\n# d\n#", 8, kSize},
        BytesCase{"Host a\n#######", 7, kSize},
        BytesCase{"# keys\n\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\n", 100, kKey},
        BytesCase{"  -----BEGIN RSA PRIVATE KEY-----  \n", 100, kKey},
        // The key's first lines are judged before its size.
        BytesCase{"-----BEGIN EC PRIVATE KEY-----\n" + std::string(200, 'A'), 50, kKey},
        BytesCase{"PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n", 100, kKey},
        BytesCase{"\t PuTTY-User-Key-File-2: ssh-rsa", 100, kKey},
        BytesCase{"Host a\nPuTTY-User-Key-File-3: x\n", 100, std::nullopt},
        BytesCase{"Host a\n\n-----END OPENSSH PRIVATE KEY-----\n", 100, kKey},
        BytesCase{"-----BEGIN OPENSSH PRIVATE KEY-----", 100, kKey},
        BytesCase{"Host a\n# PRIVATE KEY ----- spaced", 100, std::nullopt},
        BytesCase{"# \xFF\n", 100, "invalid utf-8 sequence of 1 bytes from index 2"},
        BytesCase{"Host a\n\xE2\x82", 100, "stream did not contain valid UTF-8"},
        BytesCase{"Host \xE2\x82", 100, "incomplete utf-8 byte sequence from index 5"},
        BytesCase{"# a\n# \xE2(x", 100, "invalid utf-8 sequence of 1 bytes from index 6"},
        // An oversized text cut inside a character is refused for its size.
        BytesCase{"Host a\n\xC3\xA9\xC3\xA9", 9, kSize}));

// ------------------------------------------------------------- whole imports

// A temporary home with a .ssh folder; HOME points at it while it lives.
class TempHome {
 public:
  TempHome() { fs::create_directory(ssh()); }
  const fs::path& home() const { return root_; }
  fs::path ssh() const { return root_ / ".ssh"; }
  std::string at(const std::string& rel) const { return (ssh() / rel).string(); }

  void write(const std::string& rel, const std::string& text) const {
    fs::path p = ssh() / rel;
    fs::create_directories(p.parent_path());
    pelko_test::write_bytes(p, text);
    // OpenSSH refuses included files and folders that others may write, so
    // the modes are fixed whatever the umask.
    fs::permissions(p, fs::perms(0644));
    for (fs::path d = p.parent_path(); d != root_; d = d.parent_path()) fs::permissions(d, fs::perms(0755));
  }
  void link(const std::string& rel, const fs::path& target) const { fs::create_symlink(target, ssh() / rel); }

 private:
  pelko_test::TempDir dir_;
  fs::path root_ = fs::canonical(dir_.path());
  pelko_test::ScopedEnv home_{"HOME", root_.string()};
};

SshConfigImport import() {
  auto r = read_ssh_config();
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? *r : SshConfigImport{};
}

Strings keys(const std::map<std::string, std::string>& files) {
  Strings out;
  for (const auto& [k, v] : files) out.push_back(k);
  return out;
}

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

bool have(const char* program) { return run(std::string("command -v ") + program + " 2>/dev/null") != ""; }

TEST(ReadSshConfig, MissingFolderOrFileIsOneWarning) {
  TempHome h;
  for (int round = 0; round < 2; ++round) {
    if (round == 0) fs::remove(h.ssh());
    if (round == 1) fs::create_directory(h.ssh());
    auto r = import();
    EXPECT_EQ(r.root, "");
    EXPECT_TRUE(r.files.empty());
    EXPECT_TRUE(r.includes.empty());
    EXPECT_EQ(r.home, h.home().string());
    EXPECT_EQ(r.warnings, Strings{"~/.ssh/config does not exist."});
  }
}

TEST(ReadSshConfig, CommandAnswersWithTheImport) {
  TempHome h;
  h.write("config", "Host a\n  HostName example\nInclude extra\n");
  h.write("extra", "Host b\n");
  setenv("USER", "bob", 1);
  pelko_test::TestApp app;
  auto r = app.call("read_ssh_config", Json::object());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, Json::parse(R"({"root": ")" + h.at("config") + R"(", "files": {")" + h.at("config") +
                            R"(": "Host a\n  HostName example\nInclude extra\n", ")" + h.at("extra") +
                            R"(": "Host b\n"}, "includes": {"extra": [")" + h.at("extra") +
                            R"("]}, "localUser": "bob", "home": ")" + h.home().string() +
                            R"(", "warnings": []})"));
}

TEST(ReadSshConfig, FollowsNestedIncludesAndGlobsInOrder) {
  TempHome h;
  h.write("config",
          "Host work\n  Include conf.d/*\n"
          "Include=nested/top.conf ./conf.d/a\n"
          "Include *.none missing\n");
  h.write("conf.d/b", "Host b\n");
  h.write("conf.d/a", "Host a\n");
  h.write("conf.d/.hidden", "Host hidden\n");
  h.write("conf.d/sub/c", "Host c\n");
  h.write("nested/top.conf", "Include ~/.ssh/nested/mid.conf\n");
  h.write("nested/mid.conf", "include \"nested/leaf[0-9]?.conf\"\n");
  h.write("nested/leaf1x.conf", "Host l1\n");
  h.write("nested/leaf2y.conf", "Host l2\n");
  h.write("nested/leafz.conf", "Host no\n");
  auto r = import();
  EXPECT_EQ(r.root, h.at("config"));
  EXPECT_EQ(keys(r.files), (Strings{h.at("conf.d/a"), h.at("conf.d/b"), h.at("config"), h.at("nested/leaf1x.conf"),
                                    h.at("nested/leaf2y.conf"), h.at("nested/mid.conf"), h.at("nested/top.conf")}));
  EXPECT_EQ(r.files[h.at("conf.d/b")], "Host b\n");
  std::map<std::string, Strings> includes{
      {"conf.d/*", {h.at("conf.d/a"), h.at("conf.d/b")}},
      {"nested/top.conf", {h.at("nested/top.conf")}},
      {"./conf.d/a", {h.at("conf.d/a")}},
      {"*.none", {}},
      {"missing", {}},
      {"~/.ssh/nested/mid.conf", {h.at("nested/mid.conf")}},
      {"nested/leaf[0-9]?.conf", {h.at("nested/leaf1x.conf"), h.at("nested/leaf2y.conf")}},
  };
  EXPECT_EQ(r.includes, includes);
  EXPECT_EQ(r.warnings, Strings{});
}

// A file that includes itself, a loop of two, and two files that include a
// third: every text is read once; only the loops are named.
TEST(ReadSshConfig, EachFileIsReadOnce) {
  TempHome h;
  h.write("config", "Include config a one two\n");
  h.write("a", "Include b\n");
  h.write("b", "Include a\n");
  h.write("one", "Include third\n");
  h.write("two", "Include ./third\n");
  h.write("third", "Host t\n");
  auto r = import();
  EXPECT_EQ(keys(r.files),
            (Strings{h.at("a"), h.at("b"), h.at("config"), h.at("one"), h.at("third"), h.at("two")}));
  EXPECT_EQ(r.includes["third"], Strings{h.at("third")});
  EXPECT_EQ(r.includes["./third"], Strings{h.at("third")});
  EXPECT_EQ(r.warnings, (Strings{"Include cycle skipped: " + h.at("config"), "Include cycle skipped: " + h.at("a")}));
}

TEST(ReadSshConfig, LinksLeadingOutsideAreBlocked) {
  TempHome h;
  h.write("config", "Include ext.conf etc/* inside.conf loop /etc/passwd ../x ~/x\n");
  h.link("ext.conf", "/etc/passwd");
  h.link("etc", "/etc");
  h.write("real/target.conf", "Host inner\n");
  h.link("inside.conf", h.ssh() / "real/target.conf");
  h.link("loop", h.ssh() / "loop");
  auto r = import();
  EXPECT_EQ(keys(r.files), (Strings{h.at("config"), h.at("real/target.conf")}));
  EXPECT_EQ(r.includes["inside.conf"], Strings{h.at("real/target.conf")});
  EXPECT_EQ(r.includes["ext.conf"], Strings{});
  EXPECT_EQ(r.includes["loop"], Strings{});
  EXPECT_EQ(r.warnings, (Strings{"Include symlink outside ~/.ssh blocked: ext.conf",
                                 "Include symlink outside ~/.ssh blocked: etc/*",
                                 "Include outside ~/.ssh blocked: /etc/passwd",
                                 "Include traversal blocked: ../x", "Include outside ~/.ssh blocked: ~/x"}));
  for (const auto& [path, text] : r.files) EXPECT_TRUE(path.starts_with(h.ssh().string() + "/")) << path;
}

TEST(ReadSshConfig, ConfigThatIsALink) {
  TempHome h;
  h.write("real", "Host r\n");
  h.link("config", h.ssh() / "real");
  auto r = import();
  EXPECT_EQ(r.root, h.at("real"));
  EXPECT_EQ(keys(r.files), Strings{h.at("real")});

  fs::remove(h.ssh() / "config");
  h.link("config", "/etc/passwd");
  auto outside = read_ssh_config();
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error(), "~/.ssh/config symlink points outside ~/.ssh.");
}

TEST(ReadSshConfig, HomeWhoseSshFolderIsALinkCountsBothSpellings) {
  TempHome h;
  fs::rename(h.ssh(), h.home() / "dot-ssh");
  fs::create_symlink(h.home() / "dot-ssh", h.ssh());
  std::string real = (h.home() / "dot-ssh").string();
  h.write("config", "Include " + h.at("a") + " " + real + "/b\n");
  h.write("a", "");
  h.write("b", "");
  auto r = import();
  EXPECT_EQ(keys(r.files), (Strings{real + "/a", real + "/b", real + "/config"}));
  EXPECT_EQ(r.warnings, Strings{});
}

TEST(ReadSshConfig, ConfigThatIsAFolderIsAWarning) {
  TempHome h;
  fs::create_directory(h.ssh() / "config");
  auto r = import();
  EXPECT_EQ(r.root, h.at("config"));
  EXPECT_TRUE(r.files.empty());
  EXPECT_EQ(r.warnings,
            Strings{"Could not read " + h.at("config") + ": not a regular config file or exceeds 256 KiB"});
}

// A pipe would block a plain open for reading until someone writes to it.
TEST(ReadSshConfig, OnlyRegularFilesAreRead) {
  TempHome h;
  h.write("config", "Include pipe\n");
  ASSERT_EQ(mkfifo(h.at("pipe").c_str(), 0600), 0);
  auto r = import();
  EXPECT_EQ(r.includes["pipe"], Strings{h.at("pipe")});
  EXPECT_EQ(r.warnings, Strings{"Could not read " + h.at("pipe") + ": not a regular config file or exceeds 256 KiB"});
}

// As an unprivileged user, so that permissions bind even under root.
TEST(ReadSshConfig, UnreadablePlacesAreFailuresOrWarnings) {
  TempHome h;
  h.write("config", "Include locked hidden/*\n");
  h.write("locked", "Host l\n");
  h.write("hidden/x", "Host x\n");
  pelko_test::give_to_unprivileged(h.home());
  auto as_user = [] {
    return pelko_test::run_unprivileged([] {
      auto r = read_ssh_config();
      return r ? r->to_json().dump() : "failed: " + r.error();
    });
  };
  fs::permissions(h.ssh() / "locked", fs::perms::none);
  fs::permissions(h.ssh() / "hidden", fs::perms::none);
  auto out = as_user();
  ASSERT_TRUE(out.has_value());
  Json r = Json::parse(*out);
  EXPECT_EQ(r["files"].size(), 1u);
  EXPECT_EQ(r["includes"]["hidden/*"], Json::array());
  EXPECT_EQ(r["warnings"], Json{"Could not read " + h.at("locked") + ": Permission denied (os error 13)"});

  fs::permissions(h.ssh(), fs::perms::none);
  EXPECT_EQ(as_user(), "failed: Could not access ~/.ssh/config: Permission denied (os error 13)");
  fs::permissions(h.home(), fs::perms::none);
  EXPECT_EQ(as_user(), "failed: Could not access ~/.ssh: Permission denied (os error 13)");
}

TEST(ReadSshConfig, KeyFilesAreNeverReadAsConfig) {
  if (!have("ssh-keygen")) GTEST_SKIP() << "ssh-keygen is not installed";
  TempHome h;
  auto keygen = [&](const std::string& name, const std::string& extra) {
    ASSERT_EQ(std::system(("ssh-keygen -q -N '' -C t " + extra + " -f '" + h.at(name) + "' >/dev/null").c_str()),
              0);
  };
  keygen("work_rsa", "-t ed25519");
  keygen("id_ed25519", "-t ed25519");
  keygen("plain", "-t ed25519");
  keygen("legacy", "-t ecdsa -m PEM");
  h.write("known_hosts", "");
  h.write("known_hosts.old", "");
  h.write("authorized_keys", "");
  h.write("config", "IdentityFile ~/.ssh/work_rsa\nInclude *\n");
  auto r = import();
  EXPECT_EQ(keys(r.files), Strings{h.at("config")});
  std::set<std::string> warnings(r.warnings.begin(), r.warnings.end());
  std::set<std::string> expected{
      "Include cycle skipped: " + h.at("config"),
      "Could not read " + h.at("legacy") + ": " + kKey,
      "Could not read " + h.at("plain") + ": " + kKey,
  };
  for (const char* name : {"authorized_keys", "id_ed25519", "id_ed25519.pub", "known_hosts", "known_hosts.old",
                           "legacy.pub", "plain.pub", "work_rsa", "work_rsa.pub"})
    expected.insert("Non-config SSH file skipped: " + h.at(name));
  EXPECT_EQ(warnings, expected);
  EXPECT_EQ(r.warnings.size(), expected.size());

  // A config that is itself a key, behind comment lines.
  std::ifstream key(h.at("plain"));
  h.write("config", "# moved here by mistake\n\n" + std::string(std::istreambuf_iterator<char>(key), {}));
  r = import();
  EXPECT_EQ(r.root, h.at("config"));
  EXPECT_TRUE(r.files.empty());
  EXPECT_EQ(r.warnings, Strings{"Could not read " + h.at("config") + ": " + kKey});
}

TEST(ReadSshConfig, IdentityFilesTakeEffectFromWhereTheyAreRead) {
  TempHome h;
  // "later" names "b" only once its own text has been read, after "a".
  h.write("config", "Include a later b\n");
  h.write("a", "Host a\n");
  h.write("later", "IdentityFile b\nIdentityFile /etc/passwd\nIdentityFile %d/x\n");
  h.write("b", "Host b\n");
  auto r = import();
  EXPECT_EQ(keys(r.files), (Strings{h.at("a"), h.at("config"), h.at("later")}));
  EXPECT_EQ(r.warnings, Strings{"Non-config SSH file skipped: " + h.at("b")});
}

TEST(ReadSshConfig, SizeLimits) {
  TempHome h;
  const std::size_t max = kMaxConfigFileBytes;
  std::string exact = "Host a\n" + std::string(max - 7, '#');
  h.write("config", exact);
  auto r = import();
  EXPECT_EQ(r.files[h.at("config")].size(), max);
  EXPECT_EQ(r.warnings, Strings{});

  h.write("config", exact + "#");
  r = import();
  EXPECT_TRUE(r.files.empty());
  EXPECT_EQ(r.warnings,
            Strings{"Could not read " + h.at("config") + ": not a regular config file or exceeds 256 KiB"});

  // After a small main file, seven full files fit in the 2 MiB total and
  // the eighth would cross it; so would every other full file after it.
  h.write("config", "Include big/*\n");
  for (char c = 'a'; c <= 'i'; ++c) h.write(std::string("big/") + c, "#" + std::string(max - 1, c));
  h.write("big/j", "Host small\n");
  r = import();
  EXPECT_EQ(r.files.size(), 9u);
  EXPECT_TRUE(r.files.contains(h.at("big/j")));
  EXPECT_EQ(r.warnings, (Strings{"Could not read " + h.at("big/h") + ": " + kSize,
                                 "Could not read " + h.at("big/i") + ": " + kSize}));

  // Once the total is used up, further files are skipped unread.
  fs::remove(h.ssh() / "big/j");
  h.write("config", "Include big/* late\n" + std::string(max - 20, '#') + "\n");
  h.write("late", "Host late\n");
  r = import();
  EXPECT_EQ(r.files.size(), 8u);
  EXPECT_EQ(r.warnings, (Strings{"SSH config import size/file limit reached."}));
}

TEST(ReadSshConfig, FileAndDepthLimits) {
  TempHome h;
  std::string main = "Include many/*\n";
  h.write("config", main);
  for (int i = 0; i < 130; ++i) h.write("many/" + std::to_string(1000 + i), "Host h" + std::to_string(i) + "\n");
  auto r = import();
  EXPECT_EQ(r.files.size(), 128u);
  EXPECT_EQ(r.includes["many/*"].size(), 130u);
  EXPECT_EQ(r.warnings, Strings{"SSH config import size/file limit reached."});

  fs::remove_all(h.ssh() / "many");
  h.write("config", "Include chain1\n");
  for (int i = 1; i < 20; ++i) h.write("chain" + std::to_string(i), "Include chain" + std::to_string(i + 1) + "\n");
  h.write("chain20", "Host end\n");
  r = import();
  EXPECT_EQ(r.files.size(), 17u);
  EXPECT_TRUE(r.files.contains(h.at("chain16")));
  EXPECT_FALSE(r.files.contains(h.at("chain17")));
  EXPECT_EQ(r.warnings, Strings{"Include depth limit reached."});
}

TEST(ReadSshConfig, DirectoryEntryLimitCoversTheWholeImport) {
  TempHome h;
  // 4,096 entries seen in all still succeeds; the next wildcard fails at its
  // first entry, while literal names still work.
  h.write("config", "Include big/*\nInclude more/*\nInclude plain\n");
  fs::create_directory(h.ssh() / "big");
  for (int i = 0; i < 4096; ++i) std::ofstream(h.ssh() / "big" / ("." + std::to_string(i)));
  h.write("more/m", "");
  h.write("plain", "");
  auto r = import();
  EXPECT_EQ(r.includes["big/*"], Strings{});
  EXPECT_FALSE(r.includes.contains("more/*"));
  EXPECT_EQ(r.includes["plain"], Strings{h.at("plain")});
  EXPECT_EQ(r.warnings, Strings{"Include directory entry limit reached."});

  h.write("config", "Include */*\n");
  r = import();
  EXPECT_EQ(r.warnings, Strings{"Include directory entry limit reached."});
}

TEST(ReadSshConfig, BadArgumentsBecomeWarningsAndTheImportGoesOn) {
  TempHome h;
  h.write("config", "Include ../x ~user/x %d/x ${HOME}/x conf[ ~/other/x /etc/passwd a***b\nInclude ok\n");
  h.write("ok", "");
  auto r = import();
  EXPECT_EQ(r.warnings, (Strings{"Include traversal blocked: ../x", "Unsupported Include path: ~user/x",
                                 "Unsupported Include path: %d/x", "Unsupported Include path: ${HOME}/x",
                                 "Invalid Include pattern: conf[", "Include outside ~/.ssh blocked: ~/other/x",
                                 "Include outside ~/.ssh blocked: /etc/passwd", "Invalid Include pattern: a***b"}));
  EXPECT_EQ(keys(r.files), (Strings{h.at("config"), h.at("ok")}));
  EXPECT_EQ(r.includes.size(), 1u);
}

// A NUL would end the path at "a" once it reached the system.
TEST(ReadSshConfig, ArgumentsHoldingNulNameNothing) {
  TempHome h;
  h.write("config", std::string("Include a\0b\nIdentityFile k\0x\nInclude k\n", 39));
  h.write("a", "Host a\n");
  h.write("k", "Host k\n");
  auto r = import();
  EXPECT_EQ(r.includes[std::string("a\0b", 3)], Strings{});
  EXPECT_EQ(keys(r.files), (Strings{h.at("config"), h.at("k")}));
  EXPECT_EQ(r.warnings, Strings{});
}

TEST(ReadSshConfig, LocalUserAndHomeComeFromTheEnvironment) {
  TempHome h;
  const char* saved = std::getenv("USER");
  std::optional<std::string> user = saved ? std::optional<std::string>(saved) : std::nullopt;
  unsetenv("USER");
  setenv("USERNAME", "ann", 1);
  EXPECT_EQ(import().local_user, "ann");
  setenv("USER", "bob", 1);
  EXPECT_EQ(import().local_user, "bob");
  setenv("USER", "\xFF", 1);
  EXPECT_EQ(import().local_user, "ann");
  unsetenv("USERNAME");
  unsetenv("USER");
  EXPECT_EQ(import().local_user, "");
  if (user) setenv("USER", user->c_str(), 1);

  // Without HOME the password database names the home.
  setenv("HOME", "", 1);
  auto r = read_ssh_config();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->home, getpwuid(getuid())->pw_dir);
}

// OpenSSH's own reading of the same tree: every file it takes through
// Include must be one we take, and no other. Paths are absolute because ssh
// finds "~" and relative Includes through the password database, not HOME.
TEST(ReadSshConfig, AgreesWithOpenSshOnWhatIncludesTake) {
  if (!have("ssh")) GTEST_SKIP() << "the OpenSSH client is not installed";
  TempHome h;
  const std::string s = h.ssh().string();
  std::vector<std::string> names = {"conf.d/a",     "conf.d/b",    "conf.d/.hidden", "conf.d/sub/deep",
                                    "p/alpha.conf", "p/beta.conf", "p/gamma.conf",   "q/1.conf",
                                    "q/22.conf",    "r/x1",        "r/y1",           "r/]z",
                                    "t/one/leaf",   "t/two/leaf",  "t/two/other",    "nest/inner"};
  int n = 0;
  for (const auto& name : names) h.write(name, "SendEnv MARK_" + std::to_string(n++) + "\n");
  h.write("nest/outer", "SendEnv MARK_OUTER\nInclude " + s + "/nest/inn*\n");
  h.write("config", "Include " + s + "/conf.d/*\nInclude " + s + "/p/[ab]*.conf " + s + "/q/?.conf\n" + "Include " +
                        s + "/r/[!x]* " + s + "/t/*/leaf\nInclude " + s + "/nest/outer " + s + "/none/*\n");

  std::string out = run("ssh -G -F '" + h.at("config") + "' pelko-probe 2>&1");
  ASSERT_NE(out.find("hostname pelko-probe"), std::string::npos) << out;
  std::set<std::string> theirs;
  for (std::size_t at = 0; (at = out.find("MARK_", at)) != std::string::npos;) {
    std::size_t end = out.find_first_of(" \n", at);
    theirs.insert(out.substr(at, end - at));
    at = end;
  }

  auto r = import();
  std::set<std::string> ours;
  for (const auto& [path, text] : r.files)
    if (auto at = text.find("MARK_"); at != std::string::npos) ours.insert(text.substr(at, text.find('\n', at) - at));
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(ours.size(), 11u);
  EXPECT_EQ(r.warnings, Strings{});
}

// Where "#" stands inside a word, OpenSSH reads it as part of the word; a
// word that begins with it begins a comment. Each line is read by ssh and by
// us from the same files.
TEST(ReadSshConfig, AgreesWithOpenSshOnHashesInWords) {
  if (!have("ssh")) GTEST_SKIP() << "the OpenSSH client is not installed";
  TempHome h;
  const std::string s = h.ssh().string() + "/";
  const Strings files = {"conf", "conf#notes", "a", "a#", "b#c", "conf #x", "#x"};
  for (std::size_t i = 0; i < files.size(); ++i) h.write(files[i], "SendEnv MARK_" + std::to_string(i) + "\n");
  const Strings lines = {"Include " + s + "conf#notes",
                         "Include " + s + "conf #notes",
                         "Include \"" + s + "conf\"#notes",
                         "Include " + s + "conf\\#notes",
                         "Include " + s + "a " + s + "b#c",
                         "Include=" + s + "conf#notes",
                         "Include " + s + "a# " + s + "a\t#" + s + "conf",
                         "Include " + s + "conf\\ #x",
                         "Include \"" + s + "conf#notes\" #" + s + "a"};
  auto marks = [](std::string_view text) {
    std::set<std::string> out;
    for (std::size_t at = 0; (at = text.find("MARK_", at)) != std::string_view::npos;) {
      std::size_t end = text.find_first_of(" \n", at);
      out.emplace(text.substr(at, end - at));
      at = end;
    }
    return out;
  };
  for (const auto& line : lines) {
    h.write("config", line + "\n");
    std::string out = run("ssh -G -F '" + h.at("config") + "' pelko-probe 2>&1");
    ASSERT_NE(out.find("hostname pelko-probe"), std::string::npos) << line << "\n" << out;
    std::set<std::string> ours;
    for (const auto& [path, text] : import().files)
      if (path != h.at("config")) ours.merge(marks(text));
    EXPECT_EQ(ours, marks(out)) << line;
    EXPECT_FALSE(ours.empty()) << line;
  }
}

}  // namespace
