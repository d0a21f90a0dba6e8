#pragma once
// A first-in-first-out queue between threads with any number of sending ends
// and one receiving end, bounded (a capacity in items) or unbounded (0).
// The receiver sees the queue closed once every sender is gone and the
// queue is empty; senders see it closed once the receiver is gone. All
// members are thread-safe; Sender is copyable (each copy is one sending
// end), Receiver is move-only.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace pelko_lib {

namespace channel_detail {
template <class T>
struct Shared {
  explicit Shared(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> items;
  std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;

  bool full() const { return capacity != 0 && items.size() >= capacity; }
};
}  // namespace channel_detail

enum class TrySend { Sent, Full, Closed };

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Sender(const Sender& other) : shared_(other.shared_) {
    if (shared_) {
      std::lock_guard lock(shared_->mutex);
      ++shared_->senders;
    }
  }
  Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { reset(); }

  // Waits while a bounded queue is full. False when the receiver is gone.
  bool send(T item) {
    if (!shared_) return false;
    std::unique_lock lock(shared_->mutex);
    shared_->writable.wait(lock, [&] { return !shared_->receiver_alive || !shared_->full(); });
    if (!shared_->receiver_alive) return false;
    shared_->items.push_back(std::move(item));
    shared_->readable.notify_one();
    return true;
  }

  // Waits while a bounded queue is full, at most until `deadline` (then
  // Full).
  TrySend send_until(T item, std::chrono::steady_clock::time_point deadline) {
    if (!shared_) return TrySend::Closed;
    std::unique_lock lock(shared_->mutex);
    shared_->writable.wait_until(lock, deadline, [&] { return !shared_->receiver_alive || !shared_->full(); });
    if (!shared_->receiver_alive) return TrySend::Closed;
    if (shared_->full()) return TrySend::Full;
    shared_->items.push_back(std::move(item));
    shared_->readable.notify_one();
    return TrySend::Sent;
  }

  // Never waits.
  TrySend try_send(T item) {
    if (!shared_) return TrySend::Closed;
    std::lock_guard lock(shared_->mutex);
    if (!shared_->receiver_alive) return TrySend::Closed;
    if (shared_->full()) return TrySend::Full;
    shared_->items.push_back(std::move(item));
    shared_->readable.notify_one();
    return TrySend::Sent;
  }

  void reset() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      if (--shared_->senders == 0) shared_->readable.notify_all();
    }
    shared_.reset();
  }
  explicit operator bool() const { return shared_ != nullptr; }

 private:
  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  // Waits for the next item; nothing once the queue is closed and empty.
  std::optional<T> recv() {
    if (!shared_) return std::nullopt;
    std::unique_lock lock(shared_->mutex);
    shared_->readable.wait(lock, [&] { return !shared_->items.empty() || shared_->senders == 0; });
    return pop(lock);
  }

  enum class Status { Item, Empty, Closed };
  struct Received {
    Status status;
    std::optional<T> item;
  };

  Received try_recv() {
    if (!shared_) return {Status::Closed, std::nullopt};
    std::unique_lock lock(shared_->mutex);
    return classify(lock);
  }

  // Waits until an item arrives, the queue closes or `deadline` passes.
  Received recv_until(std::chrono::steady_clock::time_point deadline) {
    if (!shared_) return {Status::Closed, std::nullopt};
    std::unique_lock lock(shared_->mutex);
    shared_->readable.wait_until(lock, deadline,
                                 [&] { return !shared_->items.empty() || shared_->senders == 0; });
    return classify(lock);
  }

  // Releases the receiving end: queued items are dropped and every sender,
  // waiting or not, sees the queue closed.
  void reset() {
    if (!shared_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_alive = false;
      dropped.swap(shared_->items);
      shared_->writable.notify_all();
    }
    shared_.reset();
  }
  explicit operator bool() const { return shared_ != nullptr; }

 private:
  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    if (shared_->items.empty()) return std::nullopt;
    T item = std::move(shared_->items.front());
    shared_->items.pop_front();
    shared_->writable.notify_one();
    return item;
  }
  Received classify(std::unique_lock<std::mutex>& lock) {
    if (!shared_->items.empty()) return {Status::Item, pop(lock)};
    return {shared_->senders == 0 ? Status::Closed : Status::Empty, std::nullopt};
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

// A new queue with one sending and one receiving end.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = 0) {
  auto shared = std::make_shared<channel_detail::Shared<T>>(capacity);
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace pelko_lib
