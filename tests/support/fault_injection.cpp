#include "support/fault_injection.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <thread>
#include <utility>
#include <vector>

namespace pelko_test {
namespace {

#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned kAuditArch = 0;
#endif

// Answers each fsync the filter hands over: a folder's fails, any other goes
// on as the kernel would run it. The callers share our descriptor table, so
// the descriptor in the call can be looked at directly.
void answer_flushes(int listener) {
  for (;;) {
    seccomp_notif request;
    std::memset(&request, 0, sizeof request);
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      return;
    }
    seccomp_notif_resp response;
    std::memset(&response, 0, sizeof response);
    response.id = request.id;
    struct stat st{};
    if (fstat(int(request.data.args[0]), &st) == 0 && S_ISDIR(st.st_mode))
      response.error = -EIO;
    else
      response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
  }
}

// Installs a filter that gives each listed system call its answer and lets
// every other one run (a call from another architecture ends the process).
bool install(std::initializer_list<std::pair<unsigned, unsigned>> answers, unsigned flags, long* listener = nullptr) {
  if (kAuditArch == 0) return false;
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (auto [call, answer] : answers) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, answer));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  long r = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program);
  if (r < 0) return false;
  if (listener) *listener = r;
  return true;
}

}  // namespace

bool forbid_removals() {
  constexpr unsigned kRefused = SECCOMP_RET_ERRNO | EPERM;
  return install({{__NR_unlinkat, kRefused},
#ifdef __NR_unlink
                  {__NR_unlink, kRefused},
                  {__NR_rmdir, kRefused}
#endif
                 },
                 0);
}

bool fail_folder_flushes() {
  long listener = -1;
  if (!install({{__NR_fsync, SECCOMP_RET_USER_NOTIF}}, SECCOMP_FILTER_FLAG_NEW_LISTENER, &listener)) return false;
  // The answering thread never calls fsync itself, so the filter it inherits
  // never waits on it.
  std::thread(answer_flushes, int(listener)).detach();
  return true;
}

}  // namespace pelko_test
