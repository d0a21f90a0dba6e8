/*
 * Hands a name and a body to a new detached pthread through one heap object, owned by the creator
 * until pthread_create succeeds and by the new thread from then on.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <memory>
#include <system_error>

namespace pelko_lib::platform {
namespace {
struct Start {
  std::string name;
  std::move_only_function<void()> body;
};

void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  pthread_setname_np(pthread_self(), start->name.c_str());
  auto body = std::move(start->body);
  // The body may run for the life of the process, so its carrier is freed first.
  start.reset();
  body();
  return nullptr;
}
}  // namespace

void spawn_detached(const std::string& name, std::move_only_function<void()> body, std::size_t stack_bytes) {
  auto owned = std::make_unique<Start>(Start{name.substr(0, 15), std::move(body)});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, thread_main, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "unable to start a thread");
  // The new thread may already have deleted the object, so only the pointer is dropped here.
  owned.release();
}

void name_this_thread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace pelko_lib::platform
