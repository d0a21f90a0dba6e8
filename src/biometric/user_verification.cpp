/*
 * Shows one user-verification prompt for a blocking caller and turns its outcome into true, false
 * or an error text. The prompt is started on the main thread and then polled on the calling
 * thread. Between them stands a ReplySlot, guarded by its mutex, which hands over the started
 * prompt and records when either side has gone. One deadline bounds both stages.
 */
#include "biometric/user_verification.h"

#include <condition_variable>
#include <optional>
#include <string>
#include <thread>

namespace pelko_lib::biometric {
namespace {

using Clock = std::chrono::steady_clock;
using PromptPtr = std::unique_ptr<platform::VerifierPrompt>;

// The one reply of the main thread to one request. The requester may give
// up first; the main thread then closes the prompt it started.
struct ReplySlot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Result<PromptPtr>> reply;
  bool sender_gone = false;
  bool requester_gone = false;
};

// Held by the work item: dropped unrun or after its reply, it tells the
// requester that no (further) reply will come.
struct Sender {
  std::shared_ptr<ReplySlot> slot;
  ~Sender() {
    std::lock_guard lock(slot->mutex);
    slot->sender_gone = true;
    slot->cv.notify_all();
  }
  void send(Result<PromptPtr> reply) {
    std::unique_lock lock(slot->mutex);
    // A requester that gave up will not poll this prompt, so it is cancelled here, after
    // unlocking, so that the call does not run under the slot's lock.
    if (slot->requester_gone) {
      lock.unlock();
      if (reply && *reply) (*reply)->cancel();
      return;
    }
    slot->reply = std::move(reply);
    slot->cv.notify_all();
  }
};

}  // namespace

bool biometric_probe(const shell::AppHandle& app) {
  auto* state = app.try_state<VerifierState>();
  auto verifier = state ? state->setup().verifier : platform::system_user_verifier();
  return verifier && verifier->available();
}

Result<bool> consent_result_outcome(int result) {
  using platform::ConsentResult;
  // With no default case, a number outside the listed ones leaves the switch and gets the general
  // failure text.
  switch (static_cast<ConsentResult>(result)) {
    case ConsentResult::Verified: return true;
    case ConsentResult::DeviceNotPresent:
    case ConsentResult::NotConfiguredForUser:
    case ConsentResult::DisabledByPolicy: return fail(kUnavailableText);
    case ConsentResult::DeviceBusy: return fail(kBusyText);
    case ConsentResult::RetriesExhausted:
    case ConsentResult::Canceled: return false;
  }
  return fail(kVerificationFailedText);
}

namespace {

Result<bool> run_request(const shell::AppHandle& app, std::string_view message) {
  auto* state = app.try_state<VerifierState>();
  const VerifierState::Setup setup = state ? state->setup() : VerifierState::Setup{platform::system_user_verifier(), kPromptLimit};
  // Taken before the hand-over: the whole request, the main thread's turn
  // included, stays within the limit.
  const auto deadline = Clock::now() + setup.prompt_limit;
  auto slot = std::make_shared<ReplySlot>();
  auto sender = std::make_shared<Sender>();
  sender->slot = slot;
  const bool handed = app.run_on_main([sender, verifier = setup.verifier, app, text = std::string(message)]() mutable {
    if (!app.has_window("main")) {
      sender->send(fail(kWindowClosedText));
    } else {
      try {
        sender->send(verifier->start(text));
      } catch (...) {
        sender->send(fail(kTaskFailedText));
      }
    }
    sender.reset();
  });
  // Gives up the requester's own share. While it was held, dropping the work item unrun would not
  // run ~Sender, and the wait below would last until the deadline.
  sender.reset();
  if (!handed) return fail("the main loop has ended, so no prompt can be shown");

  PromptPtr prompt;
  {
    std::unique_lock lock(slot->mutex);
    slot->cv.wait_until(lock, deadline, [&] { return slot->reply.has_value() || slot->sender_gone; });
    if (!slot->reply) {
      // Set under the lock that send() takes: a reply is either seen here or finds this flag and
      // is cancelled.
      slot->requester_gone = true;
      return fail(kPromptTimedOutText);
    }
    if (!*slot->reply) return fail(slot->reply->error());
    prompt = std::move(**slot->reply);
  }
  // With a 60 s limit, a main thread that took 10 s to start the prompt leaves 50 s here. The
  // answer is looked for before the clock, so one that is ready at the deadline still counts.
  while (true) {
    if (auto answer = prompt->poll()) {
      if (!*answer) return fail(answer->error());
      return consent_result_outcome(**answer);
    }
    if (Clock::now() >= deadline) {
      prompt->cancel();
      return fail(kPromptTimedOutText);
    }
    std::this_thread::sleep_for(kPromptPollInterval);
  }
}

}  // namespace

Result<bool> request_user_verification(const shell::AppHandle& app, std::string_view message) {
  try {
    return run_request(app, message);
  } catch (...) {
    return fail(kTaskFailedText);
  }
}

}  // namespace pelko_lib::biometric
