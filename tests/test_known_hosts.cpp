// The known_hosts reader and matcher on their own: OpenSSH's host patterns,
// hashed names, the lines of a file (markers, comments, CRLF, bad lines),
// real files that are not plain files, how a server's key is judged against
// what the files hold, and the reader of a server's host-key offer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "sessions/host_key_offer.h"
#include "sessions/known_hosts.h"
#include "sessions/ssh_host_keys.h"
#include "support/temp_dir.h"
#include "util/encoding.h"

using namespace pelko_lib;
using namespace pelko_lib::sessions;
using pelko_test::TempDir;
using pelko_test::write_bytes;

namespace {

// Public keys made with ssh-keygen.
const std::string kEd = "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
// Of the same type as kEd but another key, so it plays the changed key or the key of some other
// host.
const std::string kEd2 = "AAAAC3NzaC1lZDI1NTE5AAAAIM43YKvz+WLHj0EH2QQ5XWB/XJPlFBjFdqjrrRHDsgKv";
const std::string kEcdsa =
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBDxkRrbO4O1b69DnkRT7N2dMWp5B8dV7HfJJ2PW0LGoAle5ZTWYF5+XMNrBMs+"
    "OuGdmXWWZhF6qAeokYVgGMyPI=";
const std::string kRsa =
    "AAAAB3NzaC1yc2EAAAADAQABAAAAgQC7GU+V2ULIKeoS7Jy6/nsZjivLnO5HT3M8UzlTjQwLBDE72uX2iP6eLRrp/UFGrEnWicuuyEm1r9dKL9F2ZWFa9S3p2+"
    "vr8AFxHvocRjtUXfUHOUU8NkqyPjIKe9/o7FEapTORGCyc/4r7PxIloDUmbFEehkJNO0/RGQD/sLXy8w==";
// Hashed by ssh-keygen -H.
const std::string kHashedExample = "|1|iiYfHTAL6NZY2xDFfDlGWs3up9c=|obdlMGG3uXOR2ufzpTj3orotAnQ=";       // example.org
// The hash covers the whole name including brackets and port, so this field cannot match plain
// example.org.
const std::string kHashedExamplePort = "|1|TeX9OdoDW0GC7c6CXaSn5PV66dk=|IbVO3wwD06tp1CnAQoMECkvPZTM=";   // [example.org]:2222

// Builds an SSH string: the length as four big-endian bytes, then the bytes themselves. "x"
// becomes 00 00 00 01 78. Key blobs and the name lists of the handshake are made of these.
std::string wire(std::string_view s) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = char((s.size() >> (24 - 8 * i)) & 0xff);
  return out + std::string(s);
}
// Gives the raw key bytes that the reader is expected to store. Text that does not decode gives an
// empty vector, so a damaged constant shows up as a mismatch with the key read from the line.
std::vector<unsigned char> blob(const std::string& b64) {
  auto b = base64_decode(b64);
  return b ? std::vector<unsigned char>(b->begin(), b->end()) : std::vector<unsigned char>{};
}
// A security-key Ed25519 public key, which ssh-keygen makes only with a token.
const std::string kSkEd = base64_encode(wire("sk-ssh-ed25519@openssh.com") + wire(std::string(32, 'k')) + wire("ssh:"));

// The pattern has to cover the whole text, so "[127.0.0.*]:2222" does not match port 22222. `*`
// may stand for nothing, while `?` needs exactly one character.
TEST(KnownHosts, WildcardsMatchAsOpenSshDoes) {
  struct Case {
    std::string text, pattern;
    bool match;
  } cases[] = {
      {"a.example.org", "*.example.org", true},
      {"example.org", "*.example.org", false},
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"[127.0.0.5]:2222", "[127.0.0.*]:2222", true},
      {"[127.0.0.5]:22222", "[127.0.0.*]:2222", false},
      {"[127.0.0.5]:2222", "[127.0.0.?]:2222", true},
      {"", "*", true},
      {"", "", true},
      {"a", "", false},
      {"abc", "**c", true},
      {"abc", "a*b*c*", true},
      {"[x]", "[x]", true},  // brackets are plain characters
      {"y", "[xy]", false},
      // Many stars against a long miss: answered at once, not by trying
      // every split.
      {std::string(200, 'a') + "b", "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wildcard_match(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
}

// The result has three values because a caller must tell "not mentioned" from "excluded". A
// matching negation wins wherever it stands in the list, which is why the same two patterns are
// tried in both orders.
TEST(KnownHosts, PatternListsWithNegationAndCase) {
  using enum PatternMatch;
  struct Case {
    std::string host, patterns;
    PatternMatch match;
  } cases[] = {
      {"host.example.org", "other,host.example.org", Positive},
      {"Host.Example.ORG", "host.example.org", Positive},
      {"host.example.org", "HOST.example.org", Positive},
      {"host.example.org", "*.example.org,!host.example.org", Negated},
      {"host.example.org", "!host.example.org,*.example.org", Negated},
      {"other.example.org", "*.example.org,!host.example.org", Positive},
      {"host", "!other", None},  // a negation alone matches nothing
      {"host", "", None},
      {"host", "host,", Positive},
      {"host", ",host", Positive},
      {"[h]:2222", "[h]:*", Positive},
      {"[h]:2222", "h", None},
      // A pattern of 1023 bytes or more makes OpenSSH's whole list match nothing.
      {"host", "host," + std::string(1022, 'x'), Positive},
      {"host", "host," + std::string(1023, 'x'), None},
  };
  for (const auto& c : cases) EXPECT_EQ(match_host_patterns(c.host, c.patterns), c.match) << c.host << " ~ " << c.patterns;
}

TEST(KnownHosts, HashedNames) {
  // An empty `match` means the field could not be read, false that it was read and names another
  // host. read_known_host_line depends on the difference: a damaged hash might be about this host,
  // so its line is Unreadable, while a sound hash of another name is Other.
  struct Case {
    std::string host, field;
    std::optional<bool> match;
  } cases[] = {
      {"example.org", kHashedExample, true},
      {"[example.org]:2222", kHashedExamplePort, true},
      {"example.org", kHashedExamplePort, false},
      {"other.org", kHashedExample, false},
      {"example.org", "|1|iiYf*TAL6NZY2xDFfDlGWs3up9c=|obdlMGG3uXOR2ufzpTj3orotAnQ=", std::nullopt},  // bad Base64
      {"example.org", "|1|iiYfHTAL6NZY2xDFfDlGWs3up9c=|obdlMGG3uXOR2u", std::nullopt},              // cut short
      {"example.org", "|1|iiYfHTAL6NZY2xDFfDlGWs3up9c=", std::nullopt},
      {"example.org", "|1|AAAA|obdlMGG3uXOR2ufzpTj3orotAnQ=", std::nullopt},  // salt of the wrong size
      {"example.org", "|2|iiYfHTAL6NZY2xDFfDlGWs3up9c=|obdlMGG3uXOR2ufzpTj3orotAnQ=", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hashed_host_matches(c.host, c.field), c.match) << c.host << " ~ " << c.field;
}

TEST(KnownHosts, NamesAreFiledInLowerCaseWithTheirPort) {
  // Port 22 is left out, and any other port puts the name in brackets, which also keeps the colons
  // of an IPv6 address apart from the one before the port. The hashed and pattern tests use names
  // in this same form.
  EXPECT_EQ(known_host_name("Example.ORG", 22), "example.org");
  EXPECT_EQ(known_host_name("Example.ORG", 2222), "[example.org]:2222");
  EXPECT_EQ(known_host_name("::1", 2200), "[::1]:2200");
}

// The host field is judged before the rest of the line. That is why "other.org garbage" is Other,
// while a bare "example.org" is Unreadable: only damage on a line that may concern the host is
// worth reporting.
TEST(KnownHosts, LinesAsTheOpenSshClientReadsThem) {
  using Kind = KnownHostLine::Kind;
  using enum KnownHostMarker;
  struct Case {
    std::string line;
    Kind kind;
    // The defaults suit the commonest row, an unmarked Ed25519 key, so most rows give just the
    // line and its kind. For Kind::Other and Kind::Unreadable the marker and type are not looked
    // at.
    KnownHostMarker marker = None;
    std::string type = "ssh-ed25519";
  } cases[] = {
      {"example.org ssh-ed25519 " + kEd, Kind::Entry},
      {" \texample.org\tssh-ed25519   " + kEd + "  a comment", Kind::Entry},
      {"example.org ssh-ed25519 " + kEd + "\r", Kind::Entry},
      {"other.org,Example.Org ssh-ed25519 " + kEd, Kind::Entry},
      {kHashedExample + " ssh-ed25519 " + kEd, Kind::Entry},
      {"example.org ssh-ed25519 " + kEd + std::string("\0junk", 5), Kind::Entry},  // ends at a NUL
      {"example.org ssh-ed25519 " + kEd + " \xff\xfe not UTF-8", Kind::Entry},
      {"example.org ecdsa-sha2-nistp256 " + kEcdsa, Kind::Entry, None, "ecdsa-sha2-nistp256"},
      {"example.org ssh-rsa " + kRsa, Kind::Entry, None, "ssh-rsa"},
      {"example.org rsa-sha2-512 " + kRsa, Kind::Entry, None, "ssh-rsa"},
      {"example.org sk-ssh-ed25519@openssh.com " + kSkEd, Kind::Entry, None, "sk-ssh-ed25519@openssh.com"},
      {"@revoked example.org ssh-ed25519 " + kEd, Kind::Entry, Revoked},
      {"@revoked\t* ssh-ed25519 " + kEd, Kind::Entry, Revoked},
      {"@cert-authority *.org ssh-ed25519 " + kEd, Kind::Entry, CertAuthority},
      // Not about this host.
      {"", Kind::Other},
      {"   ", Kind::Other},
      {"# example.org ssh-ed25519 " + kEd, Kind::Other},
      {"other.org ssh-ed25519 " + kEd, Kind::Other},
      {"other.org garbage", Kind::Other},
      {"\xff\xfe.org ssh-ed25519 " + kEd, Kind::Other},
      {"*.org,!example.org ssh-ed25519 " + kEd, Kind::Other},
      {"example.org:22 ssh-ed25519 " + kEd, Kind::Other},
      {"@revokd other.org ssh-ed25519 " + kEd, Kind::Other},
      {kHashedExamplePort + " ssh-ed25519 " + kEd, Kind::Other},
      {"example.org 1024 35 12345678901234567890", Kind::Other},  // an SSH-1 key
      // About this host (or maybe), but not readable: proves nothing.
      {"example.org", Kind::Unreadable},
      {"example.org ssh-ed25519", Kind::Unreadable},
      {"example.org ssh-ed25519 # " + kEd, Kind::Unreadable},
      {"example.org ssh-ed25519 " + kEd.substr(0, 64), Kind::Unreadable},  // truncated on a Base64 boundary
      {"example.org ssh-ed25519 " + kEd.substr(0, 50), Kind::Unreadable},
      {"example.org ssh-ed25519 " + kEcdsa, Kind::Unreadable},  // the blob is of another type
      {"example.org ecdsa-sha2-nistp384 " + kEcdsa, Kind::Unreadable},
      {"example.org ED25519 " + kEd, Kind::Unreadable},  // not a name OpenSSH knows
      {"example.org ssh-foo " + kEd, Kind::Unreadable},
      {"@revokd example.org ssh-ed25519 " + kEd, Kind::Unreadable},
      {"@revoked @revoked example.org ssh-ed25519 " + kEd, Kind::Unreadable},
      {"@revoked", Kind::Other},
      {"|1|iiYf*TAL6NZY2xDFfDlGWs3up9c=|obdlMGG3uXOR2ufzpTj3orotAnQ= ssh-ed25519 " + kEd, Kind::Unreadable},
  };
  for (const auto& c : cases) {
    // Each line is read on behalf of the same host, example.org on the default port, so a
    // bracketed name with a port does not match.
    const KnownHostLine got = read_known_host_line(c.line, "example.org");
    EXPECT_EQ(got.kind, c.kind) << c.line;
    // The entry's fields are compared only when an entry was both expected and found. A wrong kind
    // has been reported by the line above, and comparing further would only add noise.
    if (got.kind != Kind::Entry || c.kind != Kind::Entry) continue;
    EXPECT_EQ(got.entry.marker, c.marker) << c.line;
    // The type comes out as the key's own: the line that says rsa-sha2-512 yields ssh-rsa, since
    // that name is a signature algorithm used with an RSA key.
    EXPECT_EQ(got.entry.key_type, c.type) << c.line;
    // Picks the expected blob from the expected type; whatever is not Ed25519, RSA or a security
    // key falls through to the ECDSA key.
    EXPECT_EQ(got.entry.key, blob(c.type == "ssh-ed25519" ? kEd : c.type == "ssh-rsa" ? kRsa : c.type.starts_with("sk-") ? kSkEd : kEcdsa))
        << c.line;
  }
}

TEST(KnownHosts, AFileWithLongLinesCommentsAndCrlf) {
  std::string hosts;
  // Builds more than 10 KiB of other host names, so the matching name sits far into its line.
  for (int i = 0; hosts.size() < 10 * 1024; ++i) hosts += "host" + std::to_string(i) + ".example.net,";
  // Four things are mixed here: CRLF endings, a matching line behind a long host list, an equally
  // long line for other hosts with another key, and a last line without a newline. Only the first
  // long line and the last one name example.org.
  const std::string text = "# comment\r\n\r\n" + hosts + "example.org ssh-ed25519 " + kEd + "\r\n" + hosts +
                           "x ssh-ed25519 " + kEd2 + "\n" + "   \n" + "example.org ecdsa-sha2-nistp256 " + kEcdsa;
  // The findings add up over several scans. The later calls pass the same object, so both its
  // entries and its `unparsable` flag carry over.
  KnownHostFindings f;
  scan_known_hosts(text, "example.org", "f", f);
  ASSERT_EQ(f.entries.size(), 2u);
  EXPECT_EQ(f.entries[0].key, blob(kEd));
  EXPECT_EQ(f.entries[1].key_type, "ecdsa-sha2-nistp256");
  EXPECT_EQ(f.entries[1].file, "f");
  EXPECT_FALSE(f.unparsable);
  // A bad line about another host changes nothing; one about this host
  // leaves the rest readable but proves the host's absence no more.
  scan_known_hosts("other.org ssh-ed25519 AAAA\n", "example.org", "g", f);
  EXPECT_FALSE(f.unparsable);
  // "AAAA" is valid Base64 but far too short for a key. The bad line sets the flag, and the good
  // line after it still becomes the third entry.
  scan_known_hosts("example.org ssh-ed25519 AAAA\nexample.org ssh-ed25519 " + kEd2, "example.org", "g", f);
  EXPECT_TRUE(f.unparsable);
  EXPECT_EQ(f.entries.size(), 3u);
}

TEST(KnownHosts, FilesInTurnAndWhatIsNotAFile) {
  TempDir dir;
  const auto user = (dir / "known_hosts").string();
  const auto system = (dir / "ssh_known_hosts").string();
  // Lines longer than one read, straddling its ends.
  std::string filler;
  while (filler.size() < 300 * 1024) filler += "filler" + std::to_string(filler.size()) + ",";
  // The wanted line lies between two runs of more than 300 KiB. The last one has no key and no
  // newline, and since it names only other hosts it must not set `unparsable`.
  write_bytes(user, filler + "x ssh-ed25519 " + kEd2 + "\nexample.org ssh-ed25519 " + kEd + "\n" + filler);
  write_bytes(system, "example.org ssh-ed25519 " + kEd2);
  // Entries come back in the order of the paths given, each with the path it came from. The
  // missing file in the middle is skipped and does not count as unparsable, unlike the odd files
  // below.
  auto f = find_known_host("example.org", {user, (dir / "missing").string(), system});
  ASSERT_EQ(f.entries.size(), 2u);
  EXPECT_EQ(f.entries[0].file, user);
  EXPECT_EQ(f.entries[1].file, system);
  EXPECT_EQ(f.entries[1].key, blob(kEd2));
  EXPECT_FALSE(f.unparsable);

  // A FIFO (which must not hold the reader) and a folder in a file's place.
  const auto fifo = (dir / "fifo").string();
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder");
  // The link leads to the FIFO, so looking at the type of the path itself without following it
  // would not be enough.
  std::filesystem::create_symlink(fifo, dir / "link");
  for (const auto& odd : {fifo, (dir / "folder").string(), (dir / "link").string()}) {
    const auto start = std::chrono::steady_clock::now();
    auto g = find_known_host("example.org", {odd, user});
    // The time is measured after the call returns, so this catches a slow answer; a reader that
    // blocked for good would hang the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << odd;
    // Something that is not a file may hide entries, so it counts as unparsable. The plain file
    // listed after it is still read and gives its one entry.
    EXPECT_TRUE(g.unparsable) << odd;
    EXPECT_EQ(g.entries.size(), 1u) << odd;
  }
}

TEST(KnownHosts, AServersKeyIsJudgedAsTheOpenSshClientWould) {
  using enum HostKeyStatus;
  const std::vector<std::string> ed_and_rsa{"rsa-sha2-512", "rsa-sha2-256", "ssh-ed25519"};
  const std::vector<std::string> ed_only{"ssh-ed25519"};
  const std::vector<std::string> ed_certs{"ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519"};
  const std::vector<std::string> ed_and_sk{"sk-ssh-ed25519@openssh.com", "ssh-ed25519"};
  const std::string h = "h ";
  struct Case {
    std::string file;
    // The host-key algorithms the server offers, or nothing when the offer is not known. Without
    // an offer, a host known only by RSA is Unusable rather than Changed, because it cannot be
    // ruled out that the server also has that RSA key.
    std::optional<std::vector<std::string>> offered;
    HostKeyStatus status;
  } cases[] = {
      {"", ed_and_rsa, New},
      {h + "ssh-ed25519 " + kEd, ed_and_rsa, Match},
      {h + "ssh-ed25519 " + kEd2, ed_and_rsa, Changed},
      {h + "ecdsa-sha2-nistp256 " + kEcdsa, ed_only, Changed},  // any other key is a change
      {"x ssh-ed25519 " + kEd2, ed_and_rsa, New},
      // Known by RSA only: the OpenSSH client is shown and checks the RSA key.
      {h + "ssh-rsa " + kRsa, ed_and_rsa, Unusable},
      {h + "ssh-rsa " + kRsa, std::nullopt, Unusable},
      {h + "ssh-rsa " + kRsa, ed_only, Changed},  // a server without RSA key shows Ed25519 to both
      {h + "ssh-rsa " + kRsa + "\n" + h + "ssh-ed25519 " + kEd, ed_and_rsa, Match},
      {h + "ssh-rsa " + kRsa + "\n" + h + "ssh-ed25519 " + kEd2, ed_and_rsa, Changed},
      {h + "sk-ssh-ed25519@openssh.com " + kSkEd, ed_and_sk, Unusable},
      // Revoked keys: always refused; revoking another key is no listing.
      {"@revoked * ssh-ed25519 " + kEd + "\n" + h + "ssh-ed25519 " + kEd, ed_and_rsa, Revoked},
      {"@revoked h ssh-ed25519 " + kEd, ed_and_rsa, Revoked},
      {"@revoked h ssh-ed25519 " + kEd2, ed_and_rsa, New},
      // Certificate authorities: neither trust nor a change...
      {"@cert-authority h ssh-ed25519 " + kEd, ed_only, New},
      {"@cert-authority h ssh-ed25519 " + kEd2 + "\n" + h + "ssh-ed25519 " + kEd, ed_certs, Match},
      {h + "ssh-ed25519 " + kEd2, ed_certs, Changed},
      // ...but where the OpenSSH client would check the server's
      // certificate, what it would find cannot be told.
      {"@cert-authority h ssh-ed25519 " + kEd2, ed_certs, Unusable},
  };
  for (const auto& c : cases) {
    KnownHostFindings f;
    scan_known_hosts(c.file, "h", "/etc/ssh/ssh_known_hosts", f);
    // The server always shows kEd here; the rows vary only what the file holds and what the server
    // offers. The findings are built afresh for each row, so no entry leaks into the next.
    const auto got = judge_host_key(f, "h", "ssh-ed25519", blob(kEd), c.offered);
    EXPECT_EQ(got.status, c.status) << c.file;
  }

  // The note is compared in full because it has to name the file, the host and the key type that
  // stood in the way.
  KnownHostFindings f;
  scan_known_hosts(h + "ssh-rsa " + kRsa, "h", "/etc/ssh/ssh_known_hosts", f);
  EXPECT_EQ(judge_host_key(f, "h", "ssh-ed25519", blob(kEd), ed_and_rsa).note,
            "/etc/ssh/ssh_known_hosts knows h by its ssh-rsa key, which cannot be checked here: the SSH library "
            "checks RSA host keys only with SHA-1 signatures (ssh-rsa), which this server does not offer");
  // Scanned into the same findings, so they now hold the RSA entry and the revocation together;
  // the result must still name the file.
  scan_known_hosts("@revoked h ssh-ed25519 " + kEd, "h", "/etc/ssh/ssh_known_hosts", f);
  EXPECT_EQ(judge_host_key(f, "h", "ssh-ed25519", blob(kEd), ed_and_rsa).file, "/etc/ssh/ssh_known_hosts");
}

// Frames a payload as an unencrypted SSH packet: four length bytes, one byte with the padding
// size, the payload, then the padding. The length counts all that follows it but not its own four
// bytes.
std::string packet(const std::string& payload) {
  const std::size_t padding = 8 - (payload.size() + 5) % 8 + 4;
  std::string body = std::string(1, char(padding)) + payload + std::string(padding, '\0');
  std::string length(4, '\0');
  for (int i = 0; i < 4; ++i) length[i] = char((body.size() >> (24 - 8 * i)) & 0xff);
  return length + body;
}

// Builds the message in which a server lists its algorithms: message number 20 (0x14), a 16-byte
// cookie, then name lists in a fixed order. The host-key list is the second, so the key-exchange
// list has to be stepped over first. The zero bytes at the end read as empty lists, four bytes
// each.
std::string kexinit(const std::string& host_key_algorithms) {
  return packet("\x14" + std::string(16, 'c') + wire("curve25519-sha256,ext-info-s") + wire(host_key_algorithms) +
                wire("aes128-ctr") + std::string(100, '\0'));
}

TEST(KnownHosts, TheServersOfferIsReadFromTheStream) {
  // A server may send text lines before its version line, and another packet may come before the
  // algorithm list, so the reader has to pass over both. The bytes at the end belong to what
  // follows the message.
  const std::string good = "a line before the version\r\nSSH-2.0-OpenSSH_9.2\r\n" + packet("\x02" + wire("x")) +
                           kexinit("rsa-sha2-512,rsa-sha2-256,ssh-ed25519") + "encrypted from here";
  // One byte at a time splits every line ending, length and name; seven splits them at shifting
  // places; the full size delivers everything at once. The result has to be the same.
  for (std::size_t chunk : {std::size_t(1), std::size_t(7), good.size()}) {
    KexInitReader r;
    // Feeding goes on after the message is complete, so the reader must also put up with bytes
    // that arrive once it is done.
    for (std::size_t i = 0; i < good.size(); i += chunk)
      r.feed(std::span(reinterpret_cast<const unsigned char*>(good.data()) + i, std::min(chunk, good.size() - i)));
    ASSERT_TRUE(r.done()) << chunk;
    EXPECT_EQ(r.host_key_algorithms(), (std::vector<std::string>{"rsa-sha2-512", "rsa-sha2-256", "ssh-ed25519"}));
  }
  // `done` without algorithms means the reader gave up; not done means it is still waiting for
  // more. A caller has to check both, as neither bad stream that ends the reading yields a list.
  struct Case {
    std::string stream;
    bool done;
  } bad[] = {
      {good.substr(0, good.find("rsa-sha2-512")), false},                 // not all there yet
      {std::string(70 * 1024, 'x'), true},                                // never a version line
      {"SSH-2.0-x\r\n" + std::string("\x7f\xff\xff\xff\x04", 5), true},  // a length no packet has
  };
  for (const auto& c : bad) {
    KexInitReader r;
    r.feed(std::span(reinterpret_cast<const unsigned char*>(c.stream.data()), c.stream.size()));
    EXPECT_EQ(r.done(), c.done);
    EXPECT_FALSE(r.host_key_algorithms().has_value());
  }
}

}  // namespace
