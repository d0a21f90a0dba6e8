#include "platform/open_url.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_environment.h"
#include "platform/os_error.h"

namespace pelko_lib::platform {

Result<void> open_url(const std::string& url) {
  if (url.find('\0') != std::string::npos) return fail("url contains a NUL character");
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  // The user's browser gets their environment, not our web engine's settings.
  std::vector<std::string> env = child_environment({});
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a terminal signal to us never reaches it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = posix_spawnp(&pid, "xdg-open", nullptr, &attr, const_cast<char* const*>(argv), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(os_error_text(rc));
  // Reap it without holding the caller.
  std::thread([pid] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace pelko_lib::platform
