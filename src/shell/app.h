#pragma once
// The desktop application: builder, window and webview, the page's command
// transport and the run loop. Implemented on GTK3 and WebKitGTK; everything
// else talks to it through AppHandle and Host.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/app_handle.h"
#include "shell/context.h"
#include "shell/message_intake.h"

namespace pelko_lib::shell {

using Resolver = std::function<void(Result<Json>)>;
// Handles one of the program's own commands; false when the name is unknown.
using InvokeHandler = std::function<bool(std::string name, Json payload, AppHandle app, Resolver resolve)>;
using SetupHook = std::function<Result<void>(const AppHandle&)>;
using RunEventHandler = std::function<void(const AppHandle&, RunEvent&)>;

struct BuiltApp;

// Sets, before any thread starts, the environment the webview's processes
// are started with; a value the user set already is kept.
void prepare_webview_environment();

class App {
 public:
  class Builder {
   public:
    Builder();
    Builder& plugin(std::string key);
    template <class T>
    Builder& manage(std::shared_ptr<T> state) {
      core_->states.manage<T>(std::move(state));
      return *this;
    }
    Builder& invoke_handler(InvokeHandler handler);
    Builder& setup(SetupHook hook);
    // Which of the program's commands must run in the order they were sent
    // (a queue each), and which may overtake (kNoQueue); without it, all
    // keep one order.
    Builder& message_queues(MessageQueueOf queue_of);
    Builder& automation(bool allowed);
    Result<App> build(Context context);
    const std::string& command_key() const { return command_key_; }

   private:
    std::shared_ptr<AppCore> core_;
    std::vector<std::string> plugins_;
    InvokeHandler invoke_;
    SetupHook setup_;
    MessageQueueOf queue_of_;
    bool automation_ = false;
    std::string command_key_;
  };

  static Builder builder() { return Builder(); }
  [[noreturn]] void run(RunEventHandler on_run_event);
  AppHandle handle() const;

 private:
  std::shared_ptr<BuiltApp> impl_;
  friend class Builder;
};

// "'sha256-...'" sources of the scripts the shell injects.
std::vector<std::string> injected_script_hashes(const std::vector<std::string>& scripts);

}  // namespace pelko_lib::shell
