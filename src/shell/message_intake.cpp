#include "shell/message_intake.h"

#include <set>

namespace pelko_lib::shell {

std::shared_ptr<MessageIntake::Slot> MessageIntake::arrive(bool own_page, std::string_view start) {
  auto slot = std::make_shared<Slot>();
  slot->own_page = own_page;
  // The id, key and name come before the payload, so the first piece
  // already tells which queue the message waits in.
  if (auto cmd = peek_command_name(start)) slot->queue = hooks_.queue_of(*cmd);
  order_.push_back(slot);
  return slot;
}

namespace {

std::string joined(std::vector<std::string>& pieces) {
  if (pieces.size() == 1) return std::move(pieces.front());
  std::size_t size = 0;
  for (const auto& p : pieces) size += p.size();
  std::string out;
  out.reserve(size);
  for (auto& p : pieces) {
    out += p;
    p = std::string();
  }
  return out;
}

}  // namespace

void MessageIntake::whole(std::string text, bool own_page) {
  auto slot = arrive(own_page, text);
  slot->bytes = text.size();
  slot->pieces.push_back(std::move(text));
  complete(slot);
}

void MessageIntake::piece(std::uint64_t n, bool last, std::string text, bool own_page) {
  auto it = arriving_.find(n);
  if (it == arriving_.end()) it = arriving_.emplace(n, arrive(own_page, text)).first;
  std::shared_ptr<Slot> slot = it->second;
  slot->bytes += text.size();
  slot->pieces.push_back(std::move(text));
  if (!last) return;
  arriving_.erase(it);
  complete(slot);
}

void MessageIntake::new_page() {
  for (auto& [n, slot] : arriving_) std::erase(order_, slot);
  arriving_.clear();
  drain();
}

void MessageIntake::complete(const std::shared_ptr<Slot>& slot) {
  if (slot->bytes <= kInlineReadBytes) {
    finish(*slot, parse_page_message(joined(slot->pieces), hooks_.command_key));
    drain();
    return;
  }
  // A long read goes to a worker; the slot keeps its place meanwhile.
  hooks_.off_main([self = shared_from_this(), slot, pieces = std::move(slot->pieces)]() mutable {
    std::string text = joined(pieces);
    auto message = parse_page_message(text, self->hooks_.command_key);
    text = std::string();
    self->hooks_.to_main([self, slot, message = std::move(message)]() mutable {
      self->finish(*slot, std::move(message));
      self->drain();
    });
  });
}

void MessageIntake::finish(Slot& slot, std::optional<PageMessage> message) {
  slot.pieces.clear();
  slot.read = true;
  // Only a message that will run keeps to an order; a refusal or a message
  // without an id is answered (or dropped) at once.
  slot.queue = message && !message->refusal && slot.own_page ? hooks_.queue_of(message->cmd) : kNoQueue;
  slot.message = std::move(message);
}

void MessageIntake::drain() {
  // A delivery that runs a nested main loop (a dialog) may bring more
  // messages; they wait for this loop, which looks again after each one.
  if (draining_) return;
  draining_ = true;
  for (;;) {
    std::set<int> held;     // queues with an earlier message still waiting
    bool hold_all = false;  // an earlier message of unknown queue is waiting
    auto next = order_.end();
    for (auto it = order_.begin(); it != order_.end(); ++it) {
      Slot& s = **it;
      if (s.read && (s.queue == kNoQueue || (!hold_all && !held.contains(s.queue)))) {
        next = it;
        break;
      }
      if (s.queue == kUnknownQueue) hold_all = true;
      else if (s.queue != kNoQueue) held.insert(s.queue);
    }
    if (next == order_.end()) break;
    std::shared_ptr<Slot> slot = *next;
    order_.erase(next);
    hooks_.deliver(Arrival{std::move(slot->message), slot->own_page});
  }
  draining_ = false;
}

}  // namespace pelko_lib::shell
