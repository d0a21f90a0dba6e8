/*
 * Runs OpenSSH programs as child processes and gives tests their results or a live server to log
 * in to. Short programs such as ssh-keygen go through `run_process`, which waits for them, while
 * sshd and ssh-agent are started with `spawn` and later ended with `stop_process`; both paths
 * share `Exec` for arguments and environment. `Sshd::start` generates keys, writes a configuration
 * and polls the port until the server answers, and the other `Sshd` methods find the files it left
 * by their fixed names in the server's folder. So `authorize`, `certify` and the key getters
 * depend on what `start` created for the chosen options.
 */
#include "support/sshd.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <shadow.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace pelko_test {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, not an error, so `log()` works before sshd
// has written anything.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces the file unless `append` is set; `authorize` appends so that one user can hold several
// keys.
void write_all(const std::string& path, const std::string& text, bool append = false) {
  std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// "{type} {base64}" of a .pub file, without its comment.
std::string public_key_of(const std::string& pub_path) {
  std::string line = trim(read_all(pub_path));
  // Cuts at the second space: "ssh-ed25519 AAAA pelko-test" becomes "ssh-ed25519 AAAA". Without a
  // second space `find` gives npos and the whole line stays.
  return line.substr(0, line.find(' ', line.find(' ') + 1));
}

// Prepared before fork: the child only calls async-signal-safe functions.
struct Exec {
  // `args` and `envs` own the text, while `argv` and `envp` only point into them, so the object
  // must stay alive and unchanged until the fork.
  std::vector<std::string> args, envs;
  std::vector<char*> argv, envp;
  Exec(const std::vector<std::string>& a, const std::vector<std::string>& extra) : args(a) {
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    for (const auto& x : extra) {
      // The name keeps its '=', so "HOME=/x" replaces "HOME=..." but leaves a variable such as
      // "HOMEPAGE=..." alone. Entries must have the NAME=value form.
      auto name = x.substr(0, x.find('=') + 1);
      std::erase_if(envs, [&](const std::string& e) { return e.starts_with(name); });
      envs.push_back(x);
    }
    // Pointers are taken only once both vectors have stopped growing; a later reallocation would
    // move the strings and leave them dangling. exec needs the closing null pointers.
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
};

// Starts a program in its own process group with the given standard
// streams; returns its pid. It is sent SIGTERM should the test process die
// first (a test killed on a time-out must not leave servers behind), so
// start servers from a thread that lives as long as they should.
pid_t spawn(const Exec& ex, int in_fd, int out_fd) {
  // Read before the fork so the child can compare it with `getppid()` below.
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Parent and child both call setpgid, so the group exists whichever of them runs first;
    // `stop_process` signals the whole group.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl. If it died between fork and
    // prctl, the child already has another parent and must leave by itself.
    if (getppid() != parent) _exit(127);
    // The copies made by dup2 do not inherit close-on-exec, so streams 0 to 2 survive the exec
    // while the O_CLOEXEC originals close.
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(out_fd, 2);
    execvpe(ex.argv[0], ex.argv.data(), ex.envp.data());
    // Reached only when exec fails. The caller of `run_process` then sees status 127, as a shell
    // reports for a command it cannot find.
    _exit(127);
  }
  setpgid(pid, pid);
  return pid;
}

void stop_process(pid_t pid) {
  // The guard matters because kill gives such values a wider meaning: 0 is the caller's own group
  // and -1 is every process it may signal. It also makes stopping an unstarted or already stopped
  // server do nothing.
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  kill(pid, SIGTERM);
  // Polls 500 times at 10 ms, so a process gets about five seconds to end on SIGTERM before
  // SIGKILL follows.
  for (int i = 0; i < 500; ++i) {
    int st;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      kill(-pid, SIGKILL);  // whatever else of its group is left
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Binding to port 0 lets the kernel pick a port, which getsockname then reads back. The socket is
// closed again, so the number is not reserved for the caller.
std::uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(a.sin_port);
}

// A completed TCP connect is the sign of readiness that `Sshd::start` waits for; nothing is sent.
bool port_answers(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// sshd insists on being started by an absolute path because it executes itself again for
// connections.
constexpr const char* kSshd = "/usr/sbin/sshd";

}  // namespace

// Returns once the output pipe reaches end of file and the program has been reaped. A background
// process that inherits the output and keeps it open therefore keeps this call waiting.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          const std::vector<std::string>& env) {
  Exec ex(argv, env);
  int in[2], out[2];
  // With close-on-exec, a program spawned meanwhile from another thread does not inherit these
  // ends and hold them open.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = spawn(ex, in[0], out[1]);
  // The child has its own copies. If the parent kept the write end of `out`, the read loop below
  // would never see end of file.
  close(in[0]);
  close(out[1]);
  // Input is written from a second thread while this one reads. With both in one thread, a child
  // blocked on a full output pipe would stop reading its input, and both sides would wait forever.
  // Closing the descriptor gives the child end of input, also when `input` is empty.
  std::thread writer([fd = in[1], input] {
    std::size_t done = 0;
    while (done < input.size()) {
      ssize_t n = write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += std::size_t(n);
    }
    close(fd);
  });
  ProcessResult r;
  char buf[4096];
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.output.append(buf, std::size_t(n));
  }
  close(out[0]);
  writer.join();
  int st = 0;
  waitpid(pid, &st, 0);
  // An exit by signal has no exit status and is reported as -1.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// `dir_` is declared first, so the folder exists when HOME is set to it. Destruction runs the
// other way: both variables are restored before the folder is removed.
TempHome::TempHome() : home_("HOME", dir_.path().string()), agent_("SSH_AUTH_SOCK", std::nullopt) {}

namespace {

// True when the user's stored password hash is already that of `password`:
// then nothing needs writing (every test and benchmark run would otherwise
// rewrite the shadow file).
bool has_password(const char* name, const char* password) {
  const spwd* entry = getspnam(name);
  // Only hashes of the "$id$..." form are compared. Locked or empty entries count as not matching,
  // so `ensure_user` sets the password.
  if (!entry || !entry->sp_pwdp || entry->sp_pwdp[0] != '$') return false;
  // Copied because getspnam returns a pointer to static storage.
  const std::string stored = entry->sp_pwdp;
  crypt_data data{};
  // The stored hash serves as the setting: crypt_r takes method and salt from it, so the same
  // password yields the same string.
  const char* hashed = crypt_r(password, stored.c_str(), &data);
  return hashed && stored == hashed;
}

// Makes the user with this login shell (and password) unless it is there;
// an existing user whose password is already right is left untouched.
bool ensure_user(const char* name, const char* shell, const char* password, std::string* why) {
  // Records the reason, if wanted, and returns false, so a failure can be written as `return
  // say(...)`.
  auto say = [&](std::string text) {
    if (why) *why = std::move(text);
    return false;
  };
  if (geteuid() != 0) return say("the test user can only be made as root");
  // Test binaries run in parallel; useradd and chpasswd lock the user
  // database and would fail on contention, so take turns.
  int lock = open("/tmp/pelko-test-user.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return say("cannot open the test user lock");
  // Held over both the look-up and the change, so a second process finds the user already made and
  // skips useradd.
  flock(lock, LOCK_EX);
  bool ok = true;
  std::string text;
  if (!getpwnam(name)) {
    auto r = run_process({"useradd", "--create-home", "--shell", shell, name});
    // A failed useradd still counts as success when the user exists by now, for instance made by a
    // process that does not take this lock.
    if (r.status != 0 && !getpwnam(name)) ok = false, text = "useradd failed: " + r.output;
  }
  // A null password, as `ensure_shell_user` passes, leaves the account's password alone.
  if (ok && password && !has_password(name, password)) {
    auto r = run_process({"chpasswd"}, std::string(name) + ":" + password + "\n");
    if (r.status != 0) ok = false, text = "chpasswd failed: " + r.output;
  }
  flock(lock, LOCK_UN);
  close(lock);
  return ok ? true : say(text);
}

}  // namespace

bool ensure_test_user(std::string* why) { return ensure_user(kTestUser, "/bin/sh", kTestPassword, why); }

bool ensure_shell_user(const char* name, const char* shell, std::string* why) {
  return ensure_user(name, shell, nullptr, why);
}

// `path` should not exist yet: ssh-keygen asks before overwriting, and its input here is empty. An
// empty passphrase leaves the private key unencrypted.
KeyPair make_key(const std::string& path, const std::string& type, const std::string& passphrase, bool pem) {
  std::vector<std::string> argv{"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", "pelko-test", "-f", path};
  if (pem) argv.insert(argv.end(), {"-m", "PEM"});
  auto r = run_process(argv);
  if (r.status != 0) throw std::runtime_error("ssh-keygen failed: " + r.output);
  KeyPair k{path, path + ".pub", trim(read_all(path + ".pub"))};
  return k;
}

Sshd::Sshd() : Sshd(Options{}) {}

// Failures do not leave the constructor: they end up in `error_` with `pid_` at -1, so a test can
// check `running()` and skip.
Sshd::Sshd(Options options) {
  try {
    start(options);
  } catch (const std::exception& e) {
    error_ = e.what();
    pid_ = -1;
  }
}

Sshd::~Sshd() { stop(); }

// Returns false with `error_` set when the machine cannot run a server or no attempt succeeded; a
// failing ssh-keygen or a rejected configuration throws instead, and the constructor turns that
// into `error_`.
bool Sshd::start(const Options& options) {
  if (geteuid() != 0) {
    error_ = "the test sshd runs as root only";
    return false;
  }
  if (access(kSshd, X_OK) != 0) {
    error_ = std::string(kSshd) + " is not installed";
    return false;
  }
  std::filesystem::create_directories("/run/sshd");  // privilege separation
  // Authorized keys are read with the user's rights: the folders must be open.
  chmod(dir().c_str(), 0755);
  std::filesystem::create_directories(dir() + "/authorized");
  chmod((dir() + "/authorized").c_str(), 0755);

  std::string config;
  for (const auto& type : options.host_key_types) {
    // `host_public_key` and `host_key_fingerprint` rebuild this name from the type, e.g.
    // "host_ed25519", so the three must agree.
    const std::string key = dir() + "/host_" + type;
    auto r = run_process({"ssh-keygen", "-q", "-t", type, "-N", "", "-f", key});
    if (r.status != 0) throw std::runtime_error("ssh-keygen failed: " + r.output);
    config += "HostKey " + key + "\n";
  }
  if (options.host_certificate && !options.host_key_types.empty()) {
    const std::string ca = dir() + "/host_ca";
    const std::string key = dir() + "/host_" + options.host_key_types.front();
    auto r = run_process({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", ca});
    if (r.status == 0)
      r = run_process({"ssh-keygen", "-q", "-s", ca, "-h", "-I", "pelko-test-host", "-n", "127.0.0.1", key + ".pub"});
    if (r.status != 0) throw std::runtime_error("ssh-keygen failed: " + r.output);
    config += "HostCertificate " + key + "-cert.pub\n";
  }
  if (options.user_ca) {
    // `certify` signs with this key, so it works only when `user_ca` was set.
    auto r = run_process({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir() + "/user_ca"});
    if (r.status != 0) throw std::runtime_error("ssh-keygen failed: " + r.output);
    config += "TrustedUserCAKeys " + dir() + "/user_ca.pub\n";
  }
  // sshd keeps the first value it reads for a keyword: the test's own lines go first.
  for (const auto& line : options.extra_config) config += line + "\n";
  config += "ListenAddress 127.0.0.1\n"
            "PidFile " + dir() + "/sshd.pid\n"
            "AuthorizedKeysFile " + dir() + "/authorized/%u\n"
            "StrictModes no\n"
            "UsePAM yes\n"
            "PubkeyAuthentication yes\n"
            "PasswordAuthentication yes\n"
            "KbdInteractiveAuthentication yes\n"
            "AllowTcpForwarding yes\n"
            "AllowAgentForwarding yes\n"
            "PermitRootLogin prohibit-password\n"
            "LogLevel VERBOSE\n"
            "Subsystem sftp internal-sftp" + (options.sftp_options.empty() ? "" : " " + options.sftp_options) + "\n";

  // The port is free when chosen but could be taken before sshd binds it:
  // try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    const std::string path = dir() + "/sshd_config";
    // Only the port differs between attempts; the rest of the configuration is built once above.
    write_all(path, "Port " + std::to_string(port_) + "\n" + config);
    // A configuration that sshd rejects would fail on another port too, so this throws instead of
    // going on to the next attempt.
    auto check = run_process({kSshd, "-t", "-f", path});
    if (check.status != 0) throw std::runtime_error("sshd -t: " + check.output);

    int log_fd = open((dir() + "/sshd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // `-D` keeps sshd in the foreground, so the spawned pid is the listener itself, which
    // `connections` and `stop` rely on. `-e` sends its log to standard error, here sshd.log.
    Exec ex({kSshd, "-D", "-e", "-f", path}, {});
    pid_t pid = spawn(ex, null, log_fd);
    close(log_fd);
    close(null);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (port_answers(port_)) {
        pid_ = pid;
        return true;
      }
      int st;
      if (waitpid(pid, &st, WNOHANG) == pid) break;  // exited: try another port
      std::this_thread::sleep_for(10ms);
    }
    stop_process(pid);
    error_ = "sshd did not start: " + log();
  }
  return false;
}

std::string Sshd::log() const { return read_all(dir() + "/sshd.log"); }

namespace {
// The pids whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Entries of /proc that are not processes, and processes that ended meanwhile, have no
    // readable stat file and are passed over.
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the command may hold spaces, so read after ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // For "42 (my app) S 7 ..." the rest is " S 7 ...", which gives state "S" and parent 7.
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(static_cast<pid_t>(std::atol(entry.path().filename().c_str())));
  }
  return out;
}
}  // namespace

std::size_t Sshd::connections() const { return pid_ > 0 ? children_of(pid_).size() : 0; }

void Sshd::kill_connections() {
  if (pid_ <= 0) return;
  // Each connection is a monitor with its unprivileged child (which holds
  // the socket) and the user's programs: every one of them goes.
  std::vector<pid_t> tree = children_of(pid_);
  // `tree` grows while it is walked, so each process found is searched for children in turn. The
  // index stays valid when push_back reallocates, where an iterator would not.
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (pid_t grandchild : children_of(tree[i])) tree.push_back(grandchild);
  // Killing starts only after the whole tree is collected, since the children of a dead process
  // get a new parent and could no longer be found. The listener is not in the list.
  for (pid_t p : tree) kill(p, SIGKILL);
}

// May be called again, as the destructor does. The folder remains until the object goes, so
// `log()` can still be read afterwards.
void Sshd::stop() {
  stop_process(pid_);
  pid_ = -1;
}

// sshd reads the file at each login, so keys can be added while it runs. The folder comes from
// `start`; without it the write throws.
void Sshd::authorize(const std::string& user, const std::string& public_line) {
  const std::string path = dir() + "/authorized/" + user;
  write_all(path, public_line + "\n", true);
  chmod(path.c_str(), 0644);
}

// `type` must be one of the options' `host_key_types`; for another there is no file and the result
// is empty.
std::string Sshd::host_public_key(const std::string& type) const {
  return public_key_of(dir() + "/host_" + type + ".pub");
}

std::string Sshd::host_ca_public_key() const { return public_key_of(dir() + "/host_ca.pub"); }

std::string Sshd::host_key_fingerprint(const std::string& type) const {
  auto r = run_process({"ssh-keygen", "-l", "-E", "sha256", "-f", dir() + "/host_" + type + ".pub"});
  std::istringstream in(r.output);
  // ssh-keygen prints "256 SHA256:... comment (ED25519)"; the second word is wanted.
  std::string bits, fingerprint;
  in >> bits >> fingerprint;
  return fingerprint;
}

std::string Sshd::certify(const KeyPair& key, const std::string& principal) const {
  auto r = run_process({"ssh-keygen", "-q", "-s", dir() + "/user_ca", "-I", "pelko-test", "-n", principal,
                        key.public_path});
  if (r.status != 0) throw std::runtime_error("ssh-keygen -s failed: " + r.output);
  // ssh-keygen names the certificate after the key: "/t/id.pub" gives "/t/id-cert.pub".
  std::string base = key.public_path.substr(0, key.public_path.size() - 4);  // without ".pub"
  return base + "-cert.pub";
}

pelko_lib::sessions::SshProfile Sshd::profile(const std::string& user) const {
  pelko_lib::sessions::SshProfile p;
  p.host = "127.0.0.1";
  p.port = port_;
  p.username = user;
  return p;
}

// `-F /dev/null` keeps the client's configuration files out, and batch mode makes it fail where it
// would otherwise prompt.
std::vector<std::string> Sshd::ssh_command(const std::string& user, const std::string& identity,
                                           const std::string& known_hosts, const std::string& remote_command) const {
  return {"ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o",
          "StrictHostKeyChecking=accept-new", "-o", "UserKnownHostsFile=" + known_hosts, "-o", "HashKnownHosts=yes",
          "-i", identity, "-p", std::to_string(port_), user + "@127.0.0.1", remote_command};
}

// In the `sh -c` form the word after the script becomes `$0`, here "sftp", and the others become
// `$@`, so no argument needs quoting. `exec` replaces the shell, so the exit status is that of
// sftp. Its port option is a capital `-P`, unlike that of ssh.
std::vector<std::string> Sshd::sftp_command(const std::string& user, const std::string& identity,
                                            const std::string& known_hosts) const {
  // The client's ssh child makes its standard error non-blocking; were it
  // the same pipe as the listing on standard output, long output would be
  // lost on a full pipe. So standard error goes elsewhere.
  return {"sh", "-c", "exec \"$0\" \"$@\" 2>/dev/null", "sftp", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o",
          "StrictHostKeyChecking=accept-new", "-o", "UserKnownHostsFile=" + known_hosts, "-i", identity,
          "-P", std::to_string(port_), "-b", "-", user + "@127.0.0.1"};
}

std::uint16_t unused_port() { return free_port(); }

void trust_server(const TempHome& home, const Sshd& sshd) {
  std::filesystem::create_directories(home.file(".ssh"));
  // known_hosts writes a host on a port other than 22 as "[host]:port". The key is the default
  // ed25519 one, so the server must have that type.
  write_all(home.known_hosts(), "[127.0.0.1]:" + std::to_string(sshd.port()) + " " + sshd.host_public_key() + "\n");
}

// `-D` keeps the agent in the foreground so the spawned pid stays valid for stopping it. The
// socket file appearing means it is ready; after 3000 waits of 10 ms, about 30 seconds, it is
// stopped and `running()` stays false.
SshAgentProcess::SshAgentProcess() : socket_((dir_ / "agent.sock").string()) {
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  Exec ex({"ssh-agent", "-D", "-a", socket_}, {});
  pid_t pid = spawn(ex, null, null);
  close(null);
  for (int i = 0; i < 3000; ++i) {
    struct stat st{};
    if (stat(socket_.c_str(), &st) == 0) {
      pid_ = pid;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  stop_process(pid);
}

SshAgentProcess::~SshAgentProcess() { stop_process(pid_); }

bool SshAgentProcess::add(const std::string& private_path) const {
  // The socket is passed to this one child only, so the test's own SSH_AUTH_SOCK is not touched.
  return run_process({"ssh-add", "-q", private_path}, "", {"SSH_AUTH_SOCK=" + socket_}).status == 0;
}

std::optional<std::string> remote_output(pelko_lib::sessions::SshSession& session, const std::string& command) {
  // Held until return, so the channel calls on the raw session stay under the lock.
  auto l = session.lock();
  LIBSSH2_CHANNEL* ch = libssh2_channel_open_session(session.raw());
  if (!ch) return std::nullopt;
  std::optional<std::string> out;
  if (libssh2_channel_exec(ch, command.c_str()) == 0) {
    // Sets an empty string, so a command that prints nothing differs from one that could not be
    // started, which gives nullopt.
    out.emplace();
    char buf[4096];
    for (;;) {
      ssize_t n = libssh2_channel_read(ch, buf, sizeof buf);
      // Zero is end of output and a negative value an error; either way the text read so far is
      // returned.
      if (n <= 0) break;
      out->append(buf, std::size_t(n));
    }
  }
  libssh2_channel_close(ch);
  libssh2_channel_free(ch);
  return out;
}

}  // namespace pelko_test
