#pragma once
// The page's messages between the webview and the command bridge. A message
// arrives whole or in pieces (the page cuts long ones, so that no single
// delivery holds the main thread long); once whole it is read
// (parse_page_message) at once when short and on a worker when long; and it
// is handed on in arrival order among the messages of its queue (the
// commands of one queue must run in the order they were sent), while a
// message of no queue is handed on as soon as it is read. A new page drops
// the messages of the old one that were still arriving; every message that
// had arrived whole is still handed on, once.
//
// Main thread only; reads on workers report back through `to_main`.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/transport.h"

namespace pelko_lib::shell {

// A command's place in the order: a queue number, or kNoQueue.
inline constexpr int kNoQueue = -1;
using MessageQueueOf = std::function<int(std::string_view cmd)>;

// Messages at most this long are read on the main thread as they arrive.
inline constexpr std::size_t kInlineReadBytes = 64 * 1024;

class MessageIntake : public std::enable_shared_from_this<MessageIntake> {
 public:
  struct Arrival {
    std::optional<PageMessage> message;  // nothing: no id to answer
    bool own_page = false;               // sent while our page was the top document
  };
  struct Hooks {
    std::string command_key;
    std::function<void(std::function<void()>)> off_main;  // runs a long read elsewhere
    std::function<void(std::function<void()>)> to_main;   // queues work back on the main thread
    MessageQueueOf queue_of;
    std::function<void(Arrival)> deliver;  // each message once, in order
  };

  explicit MessageIntake(Hooks hooks) : hooks_(std::move(hooks)) {}

  void whole(std::string text, bool own_page);
  // Piece of message `n` (numbered by the sender); `last` completes it.
  void piece(std::uint64_t n, bool last, std::string text, bool own_page);
  void new_page();

  // Messages not yet handed on (arriving, being read, or waiting their turn).
  std::size_t waiting() const { return order_.size(); }

 private:
  static constexpr int kUnknownQueue = -2;  // not yet known: holds back every queue
  struct Slot {
    int queue = kUnknownQueue;
    bool own_page = false;
    // Kept as they came: joined where the message is read, so that the
    // main thread never copies a long message's text.
    std::vector<std::string> pieces;
    std::size_t bytes = 0;
    bool read = false;
    std::optional<PageMessage> message;
  };

  std::shared_ptr<Slot> arrive(bool own_page, std::string_view start);
  void complete(const std::shared_ptr<Slot>& slot);
  void finish(Slot& slot, std::optional<PageMessage> message);
  void drain();

  Hooks hooks_;
  std::deque<std::shared_ptr<Slot>> order_;
  std::map<std::uint64_t, std::shared_ptr<Slot>> arriving_;
  bool draining_ = false;
};

}  // namespace pelko_lib::shell
