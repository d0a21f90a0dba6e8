#include "sessions/ssh_host_keys.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/known_folders.h"
#include "util/encoding.h"
#include "util/os_error.h"

namespace pelko_lib::sessions {
namespace {

// The OpenSSH client's host-key algorithms, in its order, with the key type
// each one shows.
struct OpenSshAlgorithm {
  std::string_view name;
  std::string_view key_type;
  bool certificate;
};
constexpr std::array kOpenSshAlgorithms{
    OpenSshAlgorithm{"ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519", true},
    OpenSshAlgorithm{"ecdsa-sha2-nistp256-cert-v01@openssh.com", "ecdsa-sha2-nistp256", true},
    OpenSshAlgorithm{"ecdsa-sha2-nistp384-cert-v01@openssh.com", "ecdsa-sha2-nistp384", true},
    OpenSshAlgorithm{"ecdsa-sha2-nistp521-cert-v01@openssh.com", "ecdsa-sha2-nistp521", true},
    OpenSshAlgorithm{"sk-ssh-ed25519-cert-v01@openssh.com", "sk-ssh-ed25519@openssh.com", true},
    OpenSshAlgorithm{"sk-ecdsa-sha2-nistp256-cert-v01@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com", true},
    OpenSshAlgorithm{"rsa-sha2-512-cert-v01@openssh.com", "ssh-rsa", true},
    OpenSshAlgorithm{"rsa-sha2-256-cert-v01@openssh.com", "ssh-rsa", true},
    OpenSshAlgorithm{"ssh-ed25519", "ssh-ed25519", false},
    OpenSshAlgorithm{"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256", false},
    OpenSshAlgorithm{"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384", false},
    OpenSshAlgorithm{"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521", false},
    OpenSshAlgorithm{"sk-ssh-ed25519@openssh.com", "sk-ssh-ed25519@openssh.com", false},
    OpenSshAlgorithm{"sk-ecdsa-sha2-nistp256@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com", false},
    OpenSshAlgorithm{"rsa-sha2-512", "ssh-rsa", false},
    OpenSshAlgorithm{"rsa-sha2-256", "ssh-rsa", false},
};

// The host-key algorithms we offer, all of which this library checks: the
// OpenSSH client's plain ones first, in its order, then the two it no longer
// offers. Host certificates are left out: the library cannot check them.
constexpr std::array<std::string_view, 6> kOurAlgorithms{
    "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "ssh-rsa", "ssh-dss"};

bool has_plain_entry_of_type(const KnownHostFindings& f, std::string_view type) {
  return std::ranges::any_of(f.entries, [&](const KnownHostEntry& e) {
    return e.marker == KnownHostMarker::None && e.key_type == type;
  });
}

const KnownHostEntry* first_entry(const KnownHostFindings& f, KnownHostMarker marker, std::string_view type = {}) {
  for (const auto& e : f.entries)
    if (e.marker == marker && (type.empty() || e.key_type == type)) return &e;
  return nullptr;
}

// The algorithm the OpenSSH client would settle on with this server: its
// list with the algorithms of key types the files hold first (every
// certificate one when a @cert-authority line names the host), the first
// of them that the server offers.
const OpenSshAlgorithm* openssh_choice(const KnownHostFindings& f,
                                       const std::optional<std::vector<std::string>>& offered) {
  const bool authority = first_entry(f, KnownHostMarker::CertAuthority) != nullptr;
  auto preferred = [&](const OpenSshAlgorithm& a) {
    return (a.certificate && authority) || has_plain_entry_of_type(f, a.key_type);
  };
  auto is_offered = [&](const OpenSshAlgorithm& a) {
    return !offered || std::ranges::find(*offered, a.name) != offered->end();
  };
  for (bool first_round : {true, false})
    for (const auto& a : kOpenSshAlgorithms)
      if (preferred(a) == first_round && is_offered(a)) return &a;
  return nullptr;
}

// A file as people know it: under the home folder with "~/".
std::string shown_file(const std::string& file) {
  if (auto home = platform::home_folder()) {
    const std::string prefix = home->string() + "/";
    if (file.starts_with(prefix)) return "~/" + file.substr(prefix.size());
  }
  return file;
}

std::string why_unusable(std::string_view type) {
  if (type == "ssh-rsa")
    return "the SSH library checks RSA host keys only with SHA-1 signatures (ssh-rsa), which this server does not "
           "offer";
  if (type.starts_with("sk-")) return "the SSH library cannot check security-key host keys";
  return "the SSH library cannot check " + std::string(type) + " host keys from this server";
}

std::string changed_text(const std::string& host) {
  return "REMOTE HOST KEY CHANGED for " + host +
         " — possible man-in-the-middle. Remove the old entry from ~/.ssh/known_hosts to override.";
}

}  // namespace

std::optional<std::string> known_hosts_path() {
  auto home = platform::home_folder();
  if (!home) return std::nullopt;
  return (*home / ".ssh" / "known_hosts").string();
}

std::string host_key_fingerprint(std::span<const unsigned char> key) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, key.data(), key.size());
  std::string b64 = base64_encode(std::span<const std::uint8_t>(digest, sizeof digest));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

std::optional<std::string> host_key_type_name(int type) {
  switch (type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA: return "ssh-rsa";
    case LIBSSH2_HOSTKEY_TYPE_DSS: return "ssh-dss";
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return "ecdsa-sha2-nistp256";
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return "ecdsa-sha2-nistp384";
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return "ecdsa-sha2-nistp521";
    case LIBSSH2_HOSTKEY_TYPE_ED25519: return "ssh-ed25519";
    default: return std::nullopt;
  }
}

Result<void> append_known_host(const std::optional<std::string>& path, const SshProfile& profile,
                               std::span<const unsigned char> key, const std::optional<std::string>& type_name) {
  if (!path || !type_name) return {};
  if (path->find('\0') != std::string::npos) return fail("path contains a NUL character");
  // Missing folders, `~/.ssh` among them, are made owner-only; a failure
  // shows up in the open below.
  for (std::size_t slash = path->find('/', 1); slash != std::string::npos; slash = path->find('/', slash + 1))
    ::mkdir(path->substr(0, slash).c_str(), 0700);

  std::string separator;
  struct stat st{};
  if (::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    char last = '\n';
    if (fd >= 0) {
      if (::lseek(fd, -1, SEEK_END) >= 0 && ::read(fd, &last, 1) == 1 && last != '\n') separator = "\n";
      ::close(fd);
    }
  }
  // Written in lower case, as the OpenSSH client writes names.
  const std::string line = separator + known_host_name(profile.host, profile.port) + " " + *type_name + " " +
                           base64_encode(std::span<const std::uint8_t>(key.data(), key.size())) + "\n";
  // Non-blocking: a FIFO in the file's place fails rather than waits.
  int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return fail(os_error_text(errno));
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string text = n < 0 ? os_error_text(errno) : "failed to write whole buffer";
      ::close(fd);
      return fail(text);
    }
    done += std::size_t(n);
  }
  ::close(fd);
  return {};
}

HostKeyJudgement judge_host_key(const KnownHostFindings& f, const std::string& host,
                                const std::optional<std::string>& key_type, std::span<const unsigned char> key,
                                const std::optional<std::vector<std::string>>& offered) {
  auto same_key = [&](const KnownHostEntry& e) { return std::ranges::equal(e.key, key); };
  for (const auto& e : f.entries)
    if (e.marker == KnownHostMarker::Revoked && same_key(e)) return {HostKeyStatus::Revoked, shown_file(e.file), ""};
  for (const auto& e : f.entries)
    if (e.marker == KnownHostMarker::None && same_key(e)) return {HostKeyStatus::Match, "", ""};

  // Where the OpenSSH client would have checked a host certificate, or a
  // key of a type this library cannot use, what the files say about that
  // decides, and we cannot see it.
  if (const OpenSshAlgorithm* choice = openssh_choice(f, offered)) {
    if (const KnownHostEntry* authority = first_entry(f, KnownHostMarker::CertAuthority);
        authority && choice->certificate)
      return {HostKeyStatus::Unusable, "",
              shown_file(authority->file) + " vouches for " + host +
                  " through a @cert-authority line, and the SSH library cannot check host certificates"};
    if (const KnownHostEntry* known = first_entry(f, KnownHostMarker::None, choice->key_type);
        known && choice->key_type != key_type)
      return {HostKeyStatus::Unusable, "",
              shown_file(known->file) + " knows " + host + " by its " + known->key_type +
                  " key, which cannot be checked here: " + why_unusable(known->key_type)};
  }
  if (first_entry(f, KnownHostMarker::None)) return {HostKeyStatus::Changed, "", ""};
  return {HostKeyStatus::New, "", ""};
}

void prefer_known_host_key_types(SshSession& session, const SshProfile& profile) {
  if (profile.host.find('\0') != std::string::npos) return;
  const KnownHostFindings known =
      find_known_host(known_host_name(profile.host, profile.port), known_hosts_files());
  auto l = session.lock();
  const char** algs = nullptr;
  const int count = libssh2_session_supported_algs(session.raw(), LIBSSH2_METHOD_HOSTKEY, &algs);
  if (count <= 0) return;
  std::vector<std::string_view> supported(algs, algs + count);
  std::string first, rest;
  for (std::string_view name : kOurAlgorithms) {
    if (std::ranges::find(supported, name) == supported.end()) continue;
    std::string& list = has_plain_entry_of_type(known, name) ? first : rest;
    if (!list.empty()) list += ",";
    list += name;
  }
  libssh2_free(session.raw(), algs);
  const std::string prefs = first.empty() ? rest : rest.empty() ? first : first + "," + rest;
  if (!prefs.empty()) libssh2_session_method_pref(session.raw(), LIBSSH2_METHOD_HOSTKEY, prefs.c_str());
}

Result<void> verify_host_key(SshSession& session, const SshProfile& profile,
                             const std::optional<PromptContext>& context,
                             const std::optional<std::vector<std::string>>& offered) {
  std::vector<unsigned char> key;
  std::optional<std::string> type_name;
  {
    auto l = session.lock();
    std::size_t len = 0;
    int type = 0;
    const char* blob = libssh2_session_hostkey(session.raw(), &len, &type);
    if (!blob || len == 0) return fail("handshake: the server sent no host key");
    key.assign(blob, blob + len);
    type_name = host_key_type_name(type);
  }
  const std::string& host = profile.host;
  KnownHostFindings known;
  if (host.find('\0') == std::string::npos)
    known = find_known_host(known_host_name(host, profile.port), known_hosts_files());
  const HostKeyJudgement judged = judge_host_key(known, host, type_name, key, offered);
  const HostKeyStatus status = judged.status;
  const std::string shown_type = type_name.value_or("ssh");

  if (status == HostKeyStatus::Revoked)  // never asked, never recorded
    return fail("REVOKED HOST KEY for " + host + " — the server's " + shown_type + " key is marked @revoked in " +
                judged.file + ": someone may be using a stolen key. Refusing to connect.");
  if (status == HostKeyStatus::Match) return {};
  const bool strict = profile.strict.value_or(false);
  if (strict && status != HostKeyStatus::Changed)
    return fail("host key for " + host + " is not in ~/.ssh/known_hosts (strict mode). Fingerprint: " +
                host_key_fingerprint(key));
  const auto path = known_hosts_path();
  if (!context) {
    if (status == HostKeyStatus::Changed) return fail(changed_text(host));
    if (status == HostKeyStatus::Unusable)
      return fail("cannot verify the host key for " + host + " — " + judged.note + ". The server showed its " +
                  shown_type + " key (" + host_key_fingerprint(key) +
                  "), which no known_hosts line lists: connect interactively once to check it.");
    if (known.unparsable)
      return fail("cannot verify the host key for " + host +
                  " — ~/.ssh/known_hosts is present but could not be parsed. Fix or remove the offending entry, "
                  "then retry.");
    return append_known_host(path, profile, key, type_name);  // first use
  }

  HostKeyQuestion q;
  q.host = host;
  q.port = profile.port;
  q.fingerprint = host_key_fingerprint(key);
  q.changed = status == HostKeyStatus::Changed;
  q.unverifiable = !q.changed && known.unparsable;
  q.key_type = shown_type;
  if (status == HostKeyStatus::Unusable) q.known_key_note = judged.note + ".";
  if (q.unverifiable)
    std::fprintf(stderr,
                 "pelko: ~/.ssh/known_hosts is present but could not be fully parsed; cannot verify the host key for "
                 "%s — prompting as UNVERIFIABLE, not first-use.\n",
                 host.c_str());
  if (!ask_host_key(*context, q)) return fail("host key not trusted for " + host);
  if (q.unverifiable) return {};  // this connection only
  if (auto r = append_known_host(path, profile, key, type_name); !r) return r;
  if (!q.changed)
    (void)context->app.emit("host-key-added",
                            Json{{"host", host}, {"port", profile.port}, {"fingerprint", q.fingerprint}});
  return {};
}

}  // namespace pelko_lib::sessions
