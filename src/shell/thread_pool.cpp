/*
 * Runs submitted tasks on detached threads that share one queue under one mutex. submit wakes an
 * idle worker or, below the limit, starts another; a worker drains the queue and leaves after
 * idling for the timeout or once the pool is stopping. Detached threads cannot be joined, so the
 * destructor waits for the thread count to reach zero.
 */
#include "shell/thread_pool.h"

#include <pthread.h>

#include <cstdio>
#include <thread>

namespace pelko_lib::shell {

ThreadPool::ThreadPool(std::string name, std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : name_(std::move(name)), max_threads_(max_threads), idle_timeout_(idle_timeout) {}

ThreadPool::~ThreadPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  all_done_.wait(lock, [&] { return threads_ == 0; });
}

void ThreadPool::submit(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  // The size already counts the new task: 2 idle workers and 1 older task give 2 > 1 and a
  // wake-up, while 1 idle worker gives 1 > 1 and falls through.
  if (idle_ > queue_.size() - 1) {
    wake_.notify_one();
    return;
  }
  if (threads_ < max_threads_) {
    ++threads_;
    std::thread(&ThreadPool::worker_main, this).detach();
  }
}

void ThreadPool::worker_main() {
  // Linux takes at most 15 characters and the NUL, and refuses longer names.
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = wake_.wait_for(lock, idle_timeout_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "pelko: task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "pelko: task failed\n");
    }
    lock.lock();
  }
  // Notified with the mutex held, so the destructor cannot free the condition variable during the
  // call.
  if (--threads_ == 0) all_done_.notify_all();
}

}  // namespace pelko_lib::shell
