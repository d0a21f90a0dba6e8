#pragma once
// Real SSH peers for tests: an OpenSSH server of our own (never the
// system's), an ssh-agent, keys made with ssh-keygen, a local test user with
// a password, and the small process and environment helpers they need.
//
// Typical use (see tests/test_ssh_connect.cpp):
//
//   pelko_test::TempHome home;                 // ~/.ssh/known_hosts lives here
//   pelko_test::Sshd sshd;                     // 127.0.0.1, a free high port
//   ASSERT_TRUE(sshd.running()) << sshd.error();
//   auto key = pelko_test::make_key(home.file("id_ed25519"));
//   sshd.authorize(pelko_test::kTestUser, key.public_line);
//   auto profile = sshd.profile(pelko_test::kTestUser);   // host, port, user
//   profile.auth = "key"; profile.key_path = key.private_path;
//   auto session = pelko_lib::sessions::ssh_connect(profile);
//
// Every server and agent is started by its object and stopped by its pid
// (and process group) when the object goes. The server runs as root (the
// tests do, in CI); when the test process is not root, `Sshd::running()` is
// false and `error()` says why, so tests can skip.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sessions/ssh_profile.h"
#include "sessions/ssh_session.h"
#include "support/temp_dir.h"

namespace pelko_test {

// A program run to its end: exit status (-1 when it did not exit normally)
// and its standard output and error, interleaved.
struct ProcessResult {
  int status = -1;
  std::string output;
};
// Runs argv[0] (searched in PATH) with `input` on its standard input and
// `env` ("NAME=value") added to the environment.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = "",
                          const std::vector<std::string>& env = {});

// A temporary home folder ($HOME) for the scope, so `~/.ssh/known_hosts` and
// "~/" key paths are the test's own. SSH_AUTH_SOCK is unset meanwhile, so no
// agent of the environment takes part unless the test starts one.
class TempHome {
 public:
  TempHome();
  std::string path() const { return dir_.path().string(); }
  std::string file(const std::string& name) const { return (dir_ / name).string(); }
  std::string known_hosts() const { return file(".ssh/known_hosts"); }

 private:
  TempDir dir_;
  ScopedEnv home_;
  ScopedEnv agent_;
};

// The local user for password and keyboard-interactive (PAM) logins.
inline constexpr const char* kTestUser = "pelkotest";
inline constexpr const char* kTestPassword = "pelko-Test-pw-1";
// Creates the user when missing and (re)sets its password; idempotent and
// safe to call from test binaries running in parallel. False (with `why`)
// when that is impossible, e.g. when not running as root.
bool ensure_test_user(std::string* why = nullptr);
// Users whose login shell is bash or zsh, for shell integration tests (key
// login only).
inline constexpr const char* kBashUser = "pelkobash";
inline constexpr const char* kZshUser = "pelkozsh";
bool ensure_shell_user(const char* name, const char* shell, std::string* why = nullptr);

struct KeyPair {
  std::string private_path;
  std::string public_path;   // private_path + ".pub"
  std::string public_line;   // the .pub file's line, without its line feed
};
// ssh-keygen -t `type` (ed25519, ecdsa, rsa) -N `passphrase` -f `path`;
// `pem` writes the private key in the old PEM format. Throws on failure.
KeyPair make_key(const std::string& path, const std::string& type = "ed25519", const std::string& passphrase = "",
                 bool pem = false);

// A running OpenSSH sshd on 127.0.0.1 and a free high port, with its own
// host keys, configuration, pid file and authorized keys in a temporary
// folder: AuthorizedKeysFile `{dir}/authorized/%u`, StrictModes no, UsePAM
// yes, password and keyboard-interactive logins on, TCP forwarding allowed,
// the internal SFTP server as `sftp`.
class Sshd {
 public:
  struct Options {
    // Host keys, one per type ("ed25519", "ecdsa", "rsa"); the server
    // offers them all.
    std::vector<std::string> host_key_types{"ed25519"};
    // Trust user certificates signed by a CA of the fixture (`certify`).
    bool user_ca = false;
    // Present a certificate for the first host key, signed by a host CA of
    // the fixture (`host_ca_public_key`) for the principal 127.0.0.1.
    bool host_certificate = false;
    // Further sshd_config lines, e.g. "PasswordAuthentication no"; they
    // take precedence over the fixture's own.
    std::vector<std::string> extra_config;
    // Options of the internal SFTP server, e.g. "-P posix-rename".
    std::string sftp_options;
  };

  Sshd();
  explicit Sshd(Options options);
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  bool running() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string dir() const { return dir_.path().string(); }
  // What sshd wrote to its standard error (LogLevel VERBOSE).
  std::string log() const;
  // Open connections: the server's child processes, one per connection.
  std::size_t connections() const;

  // Adds a public-key line to the user's authorized keys.
  void authorize(const std::string& user, const std::string& public_line);
  // "{type} {base64}" of the server's host key of that type ("ed25519", ...).
  std::string host_public_key(const std::string& type = "ed25519") const;
  // "{type} {base64}" of the CA that signed the host certificate.
  std::string host_ca_public_key() const;
  // The key's fingerprint as `ssh-keygen -lf` prints it ("SHA256:...").
  std::string host_key_fingerprint(const std::string& type = "ed25519") const;
  // Signs the key's public half with the fixture's CA (Options::user_ca)
  // for `principal`; returns the certificate's path ("{key}-cert.pub").
  std::string certify(const KeyPair& key, const std::string& principal) const;

  // A profile for this server: host 127.0.0.1, its port, `user`.
  pelko_lib::sessions::SshProfile profile(const std::string& user) const;
  // The OpenSSH client's command line to this server: batch mode, only the
  // given identity, the given known_hosts file (accept-new).
  std::vector<std::string> ssh_command(const std::string& user, const std::string& identity,
                                       const std::string& known_hosts, const std::string& remote_command) const;
  // The OpenSSH SFTP client to this server with the same options, reading
  // its batch of commands from standard input (`sftp -b -`); its standard
  // error is dropped.
  std::vector<std::string> sftp_command(const std::string& user, const std::string& identity,
                                        const std::string& known_hosts) const;

  // Kills the processes that serve the open connections (SIGKILL), as
  // when the server dies under them; the listener stays.
  void kill_connections();
  // Stops the server (SIGTERM to its process group, then SIGKILL) and waits.
  void stop();

 private:
  bool start(const Options& options);
  TempDir dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string error_;
};

// A port on 127.0.0.1 that nothing listens on (free when asked).
std::uint16_t unused_port();

// Writes the server's host key as the only line of the home's known_hosts,
// so that connects to it ask nothing.
void trust_server(const TempHome& home, const Sshd& sshd);

// An ssh-agent of the test's own on a socket in a temporary folder, stopped
// by its pid when the object goes.
class SshAgentProcess {
 public:
  SshAgentProcess();
  ~SshAgentProcess();
  SshAgentProcess(const SshAgentProcess&) = delete;
  SshAgentProcess& operator=(const SshAgentProcess&) = delete;
  bool running() const { return pid_ > 0; }
  const std::string& socket() const { return socket_; }
  // ssh-add of an unencrypted key; false when ssh-add failed.
  bool add(const std::string& private_path) const;

 private:
  TempDir dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

// Runs `command` over an exec channel of `session` (blocking mode) and
// returns its standard output; nothing when the channel failed.
std::optional<std::string> remote_output(pelko_lib::sessions::SshSession& session, const std::string& command);

}  // namespace pelko_test
