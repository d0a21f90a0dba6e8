#include "lib/run_app.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "biometric/user_verification.h"
#include "config/config_dir.h"
#include "exec/exec_state.h"
#include "lib/app_handle_cell.h"
#include "lib/bridge.h"
#include "lib/page_owned.h"
#include "quick_tunnel/quick_tunnel_state.h"
#include "remote_desktop/remote_desktop_state.h"
#include "session_lifecycle/session_save_state.h"
#include "sessions/app_state.h"
#include "shell/app.h"
#include "shell/context.h"
#include "sync/sync_state.h"
#include "vault/vault_change.h"
#include "vault/vault_state.h"
#include "webhook/webhook_state.h"

namespace pelko_lib::lib {
namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
bool g_automation = false;

[[noreturn]] void startup_failure(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(101);
}

struct ContextResult {
  std::optional<shell::Context> context;
};

void* context_thread_main(void* out) {
  auto* result = static_cast<ContextResult*>(out);
  try {
    result->context = shell::build_generated_context();
  } catch (...) {
    result->context.reset();
  }
  return nullptr;
}

shell::Context build_context_on_its_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  ContextResult result;
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread_main, &result);
  pthread_attr_destroy(&attr);
  if (rc != 0) startup_failure(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_setname_np(thread, "build-context");
  pthread_join(thread, nullptr);
  if (!result.context) startup_failure("the generated application context failed during its creation");
  return std::move(*result.context);
}

}  // namespace

void set_program_args(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") g_automation = true;
}

void run_app() {
  auto builder = shell::App::builder();
  for (const char* set : {"opener", "dialog", "global-shortcut", "notification", "updater", "process",
                          "clipboard-manager"})
    builder.plugin(set);

  builder.manage(std::make_shared<sessions::AppState>())
      .manage(std::make_shared<webhook::WebhookState>())
      .manage(std::make_shared<exec::ExecState>())
      .manage(std::make_shared<vault::VaultState>())
      .manage(std::make_shared<sync::SyncState>())
      .manage(std::make_shared<biometric::VerifierState>())
      .manage(std::make_shared<session_lifecycle::SessionSaveState>())
      .manage(std::make_shared<remote_desktop::RemoteDesktopState>())
      .manage(std::make_shared<quick_tunnel::QuickTunnelState>());

  builder.invoke_handler([](std::string name, Json payload, shell::AppHandle app, shell::Resolver resolve) {
    resolve = answer_for_current_page(app, name, std::move(resolve));
    return dispatch(CommandMessage{std::move(name), std::move(payload), false, std::move(app), std::move(resolve)});
  });
  // Commands that run on the GTK thread keep the order they were sent in,
  // and so do the documents' commands and relay input, each among
  // themselves; tasks and bodies on the pool run side by side anyway, so
  // their messages never wait.
  builder.message_queues([](std::string_view cmd) {
    const CommandSpec* spec = find_command(cmd);
    if (!spec || spec->mode == Mode::Task || spec->lane == Lane::Pool) return shell::kNoQueue;
    return spec->lane == Lane::Serial ? 1 : spec->lane == Lane::Input ? 2 : 0;
  });
  builder.setup([](const shell::AppHandle& app) {
    // Leftovers of writes that a crash interrupted go before the first
    // document command, on the documents' own lane.
    app.spawn_serial([] {
      if (auto r = config::remove_stale_temporaries(); !r)
        std::fprintf(stderr, "pelko: stale temporary files not removed: %s\n", r.error().c_str());
    });
    // A change of passcode that a crash interrupted is finished before the
    // vault's files are read by anyone; the vault commands try again and
    // report what stops it.
    app.spawn_serial([app] {
      app.state<vault::VaultState>().with([](vault::VaultRecord&) {
        if (auto r = vault::settle_vault_files(); !r) std::fprintf(stderr, "pelko: %s\n", r.error().c_str());
      });
    });
    return setup_hook(app);
  });
  builder.automation(g_automation);

  shell::Context context = build_context_on_its_thread();
  auto app = builder.build(std::move(context));
  if (!app) startup_failure("error while building pelko: " + app.error());
  app->run([](const shell::AppHandle& handle, shell::RunEvent& event) {
    if (event.kind == shell::RunEvent::Kind::PageReplaced) end_page_owned(handle);
    session_lifecycle::on_run_event(handle, event);
  });
}

}  // namespace pelko_lib::lib
