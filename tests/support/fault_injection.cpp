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
#include <thread>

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

bool install(sock_filter* filter, unsigned short length, unsigned flags, long* listener = nullptr) {
  sock_fprog program{length, filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  long r = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program);
  if (r < 0) return false;
  if (listener) *listener = r;
  return true;
}

}  // namespace

bool forbid_removals() {
  if (kAuditArch == 0) return false;
  constexpr unsigned kRefused = SECCOMP_RET_ERRNO | EPERM;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unlinkat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kRefused),
#ifdef __NR_unlink
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unlink, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kRefused),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rmdir, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kRefused),
#endif
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  return install(filter, static_cast<unsigned short>(sizeof filter / sizeof filter[0]), 0);
}

bool fail_folder_flushes() {
  if (kAuditArch == 0) return false;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  long listener = -1;
  if (!install(filter, static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
               SECCOMP_FILTER_FLAG_NEW_LISTENER, &listener))
    return false;
  // The answering thread never calls fsync itself, so the filter it inherits
  // never waits on it.
  std::thread(answer_flushes, int(listener)).detach();
  return true;
}

}  // namespace pelko_test
