#include "sessions/ssh_host_keys.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/known_folders.h"
#include "util/encoding.h"
#include "util/os_error.h"

namespace pelko_lib::sessions {
namespace {

struct KnownHostsFree {
  void operator()(LIBSSH2_KNOWNHOSTS* h) const { libssh2_knownhost_free(h); }
};
using KnownHosts = std::unique_ptr<LIBSSH2_KNOWNHOSTS, KnownHostsFree>;

enum class Check { Match, Mismatch, NotFound };

// Loads the file into `hosts`; true when the reader stopped at a line it
// could not parse (entries before it stay loaded). Every other problem
// (missing, unreadable, no path) counts as an empty file.
bool load_known_hosts(LIBSSH2_KNOWNHOSTS* hosts, const std::optional<std::string>& path) {
  if (!path || path->find('\0') != std::string::npos) return false;
  return libssh2_knownhost_readfile(hosts, path->c_str(), LIBSSH2_KNOWNHOST_FILE_OPENSSH) ==
         LIBSSH2_ERROR_KNOWN_HOSTS;
}

// One lookup of the host pattern alone (port -1: libssh2 then neither
// brackets the name nor falls back to the bare host, as OpenSSH does not).
// `key_type` 0 compares against entries of every type.
Check check_host(LIBSSH2_KNOWNHOSTS* hosts, const std::string& pattern, std::span<const unsigned char> key,
                 int key_type) {
  const int rc = libssh2_knownhost_checkp(hosts, pattern.c_str(), -1, reinterpret_cast<const char*>(key.data()),
                                          key.size(),
                                          LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | key_type,
                                          nullptr);
  if (rc == LIBSSH2_KNOWNHOST_CHECK_MATCH) return Check::Match;
  if (rc == LIBSSH2_KNOWNHOST_CHECK_MISMATCH) return Check::Mismatch;
  return Check::NotFound;  // a failed check counts as not found
}

// The known_hosts key type of a host-key method name, or 0.
int known_host_key_type(std::string_view method) {
  if (method == "ssh-ed25519") return LIBSSH2_KNOWNHOST_KEY_ED25519;
  if (method == "ecdsa-sha2-nistp256") return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
  if (method == "ecdsa-sha2-nistp384") return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
  if (method == "ecdsa-sha2-nistp521") return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
  if (method == "ssh-rsa") return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
  if (method == "ssh-dss") return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
  return 0;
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

std::string known_host_pattern(const std::string& host, std::uint16_t port) {
  if (port == 22) return host;
  return "[" + host + "]:" + std::to_string(port);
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
  if (::stat(path->c_str(), &st) == 0 && st.st_size > 0) {
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    char last = '\n';
    if (fd >= 0) {
      if (::lseek(fd, -1, SEEK_END) >= 0 && ::read(fd, &last, 1) == 1 && last != '\n') separator = "\n";
      ::close(fd);
    }
  }
  const std::string line = separator + known_host_pattern(profile.host, profile.port) + " " + *type_name + " " +
                           base64_encode(std::span<const std::uint8_t>(key.data(), key.size())) + "\n";
  int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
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

void prefer_known_host_key_types(SshSession& session, const SshProfile& profile) {
  auto l = session.lock();
  KnownHosts hosts(libssh2_knownhost_init(session.raw()));
  if (!hosts || profile.host.find('\0') != std::string::npos) return;
  load_known_hosts(hosts.get(), known_hosts_path());
  const char** algs = nullptr;
  int count = libssh2_session_supported_algs(session.raw(), LIBSSH2_METHOD_HOSTKEY, &algs);
  if (count <= 0) return;
  const std::string pattern = known_host_pattern(profile.host, profile.port);
  // A key no entry can hold: any entry of the type then reports a mismatch,
  // which tells that the type is known for this host.
  static const unsigned char kProbe[] = {0};
  std::string known, rest;
  for (int i = 0; i < count; ++i) {
    std::string_view name = algs[i];
    const int type = known_host_key_type(name);
    std::string& list = type && check_host(hosts.get(), pattern, kProbe, type) == Check::Mismatch ? known : rest;
    if (!list.empty()) list += ",";
    list += name;
  }
  libssh2_free(session.raw(), algs);
  if (known.empty()) return;
  const std::string prefs = rest.empty() ? known : known + "," + rest;
  libssh2_session_method_pref(session.raw(), LIBSSH2_METHOD_HOSTKEY, prefs.c_str());
}

Result<void> verify_host_key(SshSession& session, const SshProfile& profile,
                             const std::optional<PromptContext>& context) {
  std::vector<unsigned char> key;
  std::optional<std::string> type_name;
  bool unparsable = false;
  Check check = Check::NotFound;
  const auto path = known_hosts_path();
  {
    auto l = session.lock();
    std::size_t len = 0;
    int type = 0;
    const char* blob = libssh2_session_hostkey(session.raw(), &len, &type);
    if (!blob || len == 0) return fail("handshake: the server sent no host key");
    key.assign(blob, blob + len);
    type_name = host_key_type_name(type);

    KnownHosts hosts(libssh2_knownhost_init(session.raw()));
    if (!hosts) return fail(last_ssh_error(session.raw()).text());
    unparsable = load_known_hosts(hosts.get(), path);
    if (profile.host.find('\0') == std::string::npos)
      check = check_host(hosts.get(), known_host_pattern(profile.host, profile.port), key, 0);
  }

  const bool strict = profile.strict.value_or(false);
  const std::string& host = profile.host;
  if (check == Check::Match) return {};
  if (check == Check::NotFound && strict)
    return fail("host key for " + host + " is not in ~/.ssh/known_hosts (strict mode). Fingerprint: " +
                host_key_fingerprint(key));
  if (!context) {
    if (check == Check::Mismatch) return fail(changed_text(host));
    if (unparsable)
      return fail("cannot verify the host key for " + host +
                  " — ~/.ssh/known_hosts is present but could not be parsed. Fix or remove the offending entry, "
                  "then retry.");
    return append_known_host(path, profile, key, type_name);  // first use
  }

  HostKeyQuestion q;
  q.host = host;
  q.port = profile.port;
  q.fingerprint = host_key_fingerprint(key);
  q.changed = check == Check::Mismatch;
  q.unverifiable = !q.changed && unparsable;
  q.key_type = type_name.value_or("ssh");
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
