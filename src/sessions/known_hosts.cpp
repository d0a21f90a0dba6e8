#include "sessions/known_hosts.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

#include "platform/known_folders.h"
#include "platform/unique_fd.h"
#include "util/encoding.h"

namespace pelko_lib::sessions {
namespace {

// OpenSSH copies each pattern of a list into a buffer of this size and
// treats a longer one as making the whole list match nothing.
constexpr std::size_t kMaxPatternBytes = 1023;
// The salt and the digest of a hashed name (HMAC-SHA1).
constexpr std::size_t kHashBytes = 20;
constexpr std::string_view kHashMagic = "|1|";
// RSA keys below this size are refused by OpenSSH, so their lines are not
// keys at all.
constexpr std::size_t kMinRsaModulusBits = 1024;
constexpr std::size_t kReadChunkBytes = 64 * 1024;

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::size_t skip_blanks(std::string_view s, std::size_t i) {
  while (i < s.size() && is_blank(s[i])) ++i;
  return i;
}

std::size_t word_end(std::string_view s, std::size_t i) {
  while (i < s.size() && !is_blank(s[i])) ++i;
  return i;
}

// Base64 as OpenSSH's decoder takes it: white space anywhere is skipped (so a
// CR left by a CRLF line end does no harm), the rest must be canonical.
std::optional<std::vector<std::uint8_t>> decode_base64_word(std::string_view word) {
  std::string text;
  text.reserve(word.size());
  for (char c : word)
    if (c != '\r' && c != '\n' && c != '\v' && c != '\f' && !is_blank(c)) text += c;
  if (text.empty()) return std::nullopt;
  return base64_decode(text);
}

// Reads the fields of an SSH wire-format key blob.
class BlobReader {
 public:
  explicit BlobReader(std::span<const unsigned char> b) : b_(b) {}
  std::optional<std::string_view> string() {
    if (b_.size() < 4) return std::nullopt;
    const std::uint32_t n = std::uint32_t(b_[0]) << 24 | std::uint32_t(b_[1]) << 16 | std::uint32_t(b_[2]) << 8 | b_[3];
    if (b_.size() - 4 < n) return std::nullopt;
    std::string_view s(reinterpret_cast<const char*>(b_.data() + 4), n);
    b_ = b_.subspan(4 + n);
    return s;
  }
  // A positive multiple-precision integer; its size in bits.
  std::optional<std::size_t> positive_mpint() {
    auto s = string();
    if (!s || s->empty() || (static_cast<unsigned char>((*s)[0]) & 0x80)) return std::nullopt;
    std::size_t i = 0;
    while (i < s->size() && (*s)[i] == 0) ++i;
    if (i == s->size()) return std::nullopt;
    std::size_t bits = (s->size() - i) * 8;
    for (unsigned char top = static_cast<unsigned char>((*s)[i]); !(top & 0x80); top <<= 1) --bits;
    return bits;
  }
  bool done() const { return b_.empty(); }

 private:
  std::span<const unsigned char> b_;
};

// An uncompressed or compressed point of a curve whose coordinates take
// `bytes` bytes.
bool ec_point_fits(std::string_view q, std::size_t bytes) {
  if (q.empty()) return false;
  const auto form = static_cast<unsigned char>(q[0]);
  return (form == 4 && q.size() == 1 + 2 * bytes) || ((form == 2 || form == 3) && q.size() == 1 + bytes);
}

struct CurveInfo {
  std::string_view type, curve;
  std::size_t bytes;
};
constexpr std::array kCurves{CurveInfo{"ecdsa-sha2-nistp256", "nistp256", 32},
                             CurveInfo{"ecdsa-sha2-nistp384", "nistp384", 48},
                             CurveInfo{"ecdsa-sha2-nistp521", "nistp521", 66}};

bool plain_key_body_ok(std::string_view type, BlobReader& r) {
  if (type == "ssh-ed25519" || type == "sk-ssh-ed25519@openssh.com") {
    auto pk = r.string();
    if (!pk || pk->size() != 32) return false;
    return type == "ssh-ed25519" || r.string().has_value();  // the security key's application
  }
  if (type == "ssh-rsa") {
    auto e = r.positive_mpint();
    auto n = r.positive_mpint();
    return e && n && *n >= kMinRsaModulusBits;
  }
  if (type == "ssh-dss") {
    for (int i = 0; i < 4; ++i)
      if (!r.positive_mpint()) return false;
    return true;
  }
  if (type == "sk-ecdsa-sha2-nistp256@openssh.com") {
    auto curve = r.string();
    auto q = r.string();
    return curve == "nistp256" && q && ec_point_fits(*q, 32) && r.string().has_value();
  }
  for (const auto& c : kCurves)
    if (type == c.type) {
      auto curve = r.string();
      auto q = r.string();
      return curve == c.curve && q && ec_point_fits(*q, c.bytes);
    }
  return false;
}

constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";

// The blob type that a type word of a known_hosts line stands for (OpenSSH
// also files RSA keys under the names of its SHA-2 signatures), or none for
// a word OpenSSH does not know.
std::optional<std::string> blob_type_of_word(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kWords{{
      {"ssh-ed25519", "ssh-ed25519"},
      {"sk-ssh-ed25519@openssh.com", "sk-ssh-ed25519@openssh.com"},
      {"ssh-rsa", "ssh-rsa"},
      {"rsa-sha2-256", "ssh-rsa"},
      {"rsa-sha2-512", "ssh-rsa"},
      {"ssh-dss", "ssh-dss"},
      {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256"},
      {"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384"},
      {"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521"},
      {"sk-ecdsa-sha2-nistp256@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com"},
      {"webauthn-sk-ecdsa-sha2-nistp256@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com"},
      {"ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519-cert-v01@openssh.com"},
      {"sk-ssh-ed25519-cert-v01@openssh.com", "sk-ssh-ed25519-cert-v01@openssh.com"},
      {"ssh-rsa-cert-v01@openssh.com", "ssh-rsa-cert-v01@openssh.com"},
      {"rsa-sha2-256-cert-v01@openssh.com", "ssh-rsa-cert-v01@openssh.com"},
      {"rsa-sha2-512-cert-v01@openssh.com", "ssh-rsa-cert-v01@openssh.com"},
      {"ssh-dss-cert-v01@openssh.com", "ssh-dss-cert-v01@openssh.com"},
      {"ecdsa-sha2-nistp256-cert-v01@openssh.com", "ecdsa-sha2-nistp256-cert-v01@openssh.com"},
      {"ecdsa-sha2-nistp384-cert-v01@openssh.com", "ecdsa-sha2-nistp384-cert-v01@openssh.com"},
      {"ecdsa-sha2-nistp521-cert-v01@openssh.com", "ecdsa-sha2-nistp521-cert-v01@openssh.com"},
      {"sk-ecdsa-sha2-nistp256-cert-v01@openssh.com", "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com"},
      {"webauthn-sk-ecdsa-sha2-nistp256-cert-v01@openssh.com", "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com"},
  }};
  for (const auto& [w, type] : kWords)
    if (word == w) return std::string(type);
  return std::nullopt;
}

// A legacy SSH-1 RSA line ("host 2048 35 ..."): OpenSSH passes over it.
bool is_ssh1_key(std::string_view word) {
  return !word.empty() && word.size() < 8 && word.find_first_not_of("0123456789") == std::string_view::npos;
}

std::mutex g_system_files_mutex;
std::optional<std::vector<std::string>> g_system_files;

std::vector<std::string> system_files() {
  std::lock_guard lock(g_system_files_mutex);
  if (g_system_files) return *g_system_files;
  return {"/etc/ssh/ssh_known_hosts", "/etc/ssh/ssh_known_hosts2"};
}

// Feeds each line of `fd` (without its line feed) to `on_line`, however long.
template <class OnLine>
void for_each_line(int fd, OnLine&& on_line) {
  std::string carry;
  char buffer[kReadChunkBytes];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a read error ends the file as OpenSSH's reader does
    std::string_view chunk(buffer, std::size_t(n));
    for (std::size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
      if (carry.empty()) {
        on_line(chunk.substr(0, nl));
      } else {
        carry.append(chunk.substr(0, nl));
        on_line(std::string_view(carry));
        carry.clear();
      }
    }
    carry.append(chunk);
  }
  if (!carry.empty()) on_line(std::string_view(carry));
}

void add_line(std::string_view line, std::string_view host, const std::string& file, KnownHostFindings& findings) {
  KnownHostLine read = read_known_host_line(line, host);
  if (read.kind == KnownHostLine::Kind::Unreadable) findings.unparsable = true;
  if (read.kind != KnownHostLine::Kind::Entry) return;
  read.entry.file = file;
  findings.entries.push_back(std::move(read.entry));
}

}  // namespace

bool wildcard_match(std::string_view text, std::string_view pattern) {
  // Greedy with one backtrack point: the last `*` seen and where the text
  // stood then. Linear in practice, never exponential.
  std::size_t t = 0, p = 0;
  std::size_t star = std::string_view::npos, star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

PatternMatch match_host_patterns(std::string_view host, std::string_view patterns) {
  std::string name(host);
  for (char& c : name) c = lower(c);
  bool positive = false;
  std::size_t i = 0;
  while (i < patterns.size()) {
    const bool negated = patterns[i] == '!';
    if (negated) ++i;
    const std::size_t end = std::min(patterns.find(',', i), patterns.size());
    if (end - i >= kMaxPatternBytes) return PatternMatch::None;
    std::string pattern(patterns.substr(i, end - i));
    for (char& c : pattern) c = lower(c);
    i = end < patterns.size() ? end + 1 : end;
    if (wildcard_match(name, pattern)) {
      if (negated) return PatternMatch::Negated;
      positive = true;
    }
  }
  return positive ? PatternMatch::Positive : PatternMatch::None;
}

std::optional<bool> hashed_host_matches(std::string_view host, std::string_view field) {
  if (!field.starts_with(kHashMagic)) return std::nullopt;
  std::string_view rest = field.substr(kHashMagic.size());
  const std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  auto salt = decode_base64_word(rest.substr(0, bar));
  auto digest = decode_base64_word(rest.substr(bar + 1));
  if (!salt || salt->size() != kHashBytes || !digest || digest->size() != kHashBytes) return std::nullopt;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (!HMAC(EVP_sha1(), salt->data(), int(salt->size()), reinterpret_cast<const unsigned char*>(host.data()),
            host.size(), mac, &mac_len) ||
      mac_len != kHashBytes)
    return std::nullopt;
  // OpenSSH compares the whole field with the one it would write.
  const std::string expected = std::string(kHashMagic) + base64_encode(*salt) + "|" +
                               base64_encode(std::span<const std::uint8_t>(mac, mac_len));
  return field == expected;
}

std::string known_host_name(std::string_view host, std::uint16_t port) {
  std::string name;
  for (char c : host) name += lower(c);
  if (port == 22) return name;
  return "[" + name + "]:" + std::to_string(port);
}

std::optional<std::string> key_blob_type(std::span<const unsigned char> blob) {
  BlobReader r(blob);
  auto type = r.string();
  if (!type || !blob_type_of_word(*type) || *blob_type_of_word(*type) != *type) return std::nullopt;
  // Certificates are taken by their type; their body is not needed to
  // compare them with a server's key.
  if (type->ends_with(kCertSuffix)) return std::string(*type);
  if (!plain_key_body_ok(*type, r) || !r.done()) return std::nullopt;
  return std::string(*type);
}

KnownHostLine read_known_host_line(std::string_view line, std::string_view host) {
  using Kind = KnownHostLine::Kind;
  // The line ends at a NUL, as it does for OpenSSH's C-string reader.
  line = line.substr(0, line.find('\0'));
  std::size_t i = skip_blanks(line, 0);
  if (i == line.size() || line[i] == '#') return {};

  KnownHostMarker marker = KnownHostMarker::None;
  bool bad_marker = false;
  while (i < line.size() && line[i] == '@') {
    const std::size_t end = word_end(line, i);
    const std::string_view word = line.substr(i, end - i);
    const bool spaced = end < line.size();
    if (marker != KnownHostMarker::None || bad_marker || !spaced) bad_marker = true;
    else if (word == "@cert-authority") marker = KnownHostMarker::CertAuthority;
    else if (word == "@revoked") marker = KnownHostMarker::Revoked;
    else bad_marker = true;
    i = skip_blanks(line, end);
  }

  const std::size_t hosts_end = word_end(line, i);
  const std::string_view hosts = line.substr(i, hosts_end - i);
  if (hosts.starts_with('|')) {
    auto matched = hashed_host_matches(host, hosts);
    if (!matched) return {Kind::Unreadable, {}};  // it may be this host's
    if (!*matched) return {};
  } else if (match_host_patterns(host, hosts) != PatternMatch::Positive) {
    return {};
  }
  // From here on the line is about this host: what cannot be read proves
  // nothing about it.
  if (bad_marker) return {Kind::Unreadable, {}};
  i = skip_blanks(line, hosts_end);
  if (i == line.size() || line[i] == '#') return {Kind::Unreadable, {}};
  const std::size_t type_end = word_end(line, i);
  const std::string_view word = line.substr(i, type_end - i);
  if (is_ssh1_key(word)) return {};
  const auto type = blob_type_of_word(word);
  if (!type) return {Kind::Unreadable, {}};
  i = skip_blanks(line, type_end);
  const auto blob = decode_base64_word(line.substr(i, word_end(line, i) - i));
  if (!blob) return {Kind::Unreadable, {}};
  const auto blob_type = key_blob_type(*blob);
  if (!blob_type || *blob_type != *type) return {Kind::Unreadable, {}};
  KnownHostLine out{Kind::Entry, {}};
  out.entry.marker = marker;
  out.entry.key_type = *blob_type;
  out.entry.key.assign(blob->begin(), blob->end());
  return out;
}

void scan_known_hosts(std::string_view text, std::string_view host, const std::string& file,
                      KnownHostFindings& findings) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    add_line(text.substr(0, nl), host, file, findings);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

KnownHostFindings find_known_host(std::string_view host, const std::vector<std::string>& files) {
  KnownHostFindings findings;
  for (const std::string& file : files) {
    if (file.find('\0') != std::string::npos) continue;
    // Non-blocking, so a FIFO in the file's place cannot hold the connect.
    platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) continue;  // missing or unreadable: nothing known from it
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      findings.unparsable = true;
      continue;
    }
    for_each_line(fd.get(), [&](std::string_view line) { add_line(line, host, file, findings); });
  }
  return findings;
}

std::vector<std::string> known_hosts_files() {
  std::vector<std::string> files;
  if (auto home = platform::home_folder()) {
    files.push_back((*home / ".ssh" / "known_hosts").string());
    files.push_back((*home / ".ssh" / "known_hosts2").string());
  }
  for (auto& f : system_files()) files.push_back(std::move(f));
  return files;
}

void set_system_known_hosts_files(std::optional<std::vector<std::string>> files) {
  std::lock_guard lock(g_system_files_mutex);
  g_system_files = std::move(files);
}

}  // namespace pelko_lib::sessions
