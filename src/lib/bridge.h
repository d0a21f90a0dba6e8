#pragma once
// The command bridge: the one door from the page to the core. `dispatch`
// finds a command by its exact name in the command table, decodes every
// argument before the body runs, runs sync bodies on the calling (main)
// thread and task bodies on the pool, and answers each call exactly once.
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/args.h"
#include "shell/app_handle.h"
#include "util/json.h"
#include "util/result.h"

namespace pelko_lib::lib {

enum class Mode { Sync, Task };

// Where a sync body runs. The page sees sync commands answer in order, but
// a body that can wait (disk, network, FIFOs, key derivation) must never hold
// the GTK thread: `Serial` runs such bodies one at a time in arrival order on
// one thread of their own (documents: a save is never overtaken by a later
// load), `Pool` on the elastic pool (independent waits, such as a probe of an
// unreachable port or a read of a FIFO, that must not queue behind another,
// and pure bodies whose answer can be as long as a pasted argument), `Input`
// one at a time in arrival order on another thread of their own (a relay's
// input: a send that waits for room in its relay's queue is never overtaken
// by the next send, and never holds up the documents' lane).
enum class Lane { Main, Serial, Pool, Input };

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
  Mode mode;
  Lane lane = Lane::Main;
};

// Every command the page may call, in the order of the command table.
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

// What a body receives: its decoded arguments and the application handle.
struct Call {
  std::string_view command;
  const Args& args;
  shell::AppHandle app;
};

using Body = std::function<Result<Json>(const Call&)>;

// A module registers the body of a command of the table at static
// initialisation: `static const BodyRegistration reg{"load_hosts", fn};`.
struct BodyRegistration {
  BodyRegistration(std::string_view command, Body body);
};

// The answer channel of one call: resolve with a value or reject with a text.
using Resolver = std::function<void(Result<Json>)>;

struct CommandMessage {
  std::string name;
  Json payload;                // the argument object as sent
  bool bytes_payload = false;  // the call carried a raw byte body
  shell::AppHandle app;
  Resolver resolve;
};

// Returns false when the name is not one of the program's commands; the
// message is then unanswered and the caller answers "Command {} not found".
bool dispatch(CommandMessage message);

namespace detail {
// Decodes (moving the values out of the message), runs `body` (none: "not
// available") and answers once; whatever the body throws becomes one
// failure line.
void run_call(const CommandSpec& spec, const Body& body, CommandMessage msg);
}  // namespace detail

// Names of table commands without a body in this build.
std::vector<std::string_view> commands_without_body();

}  // namespace pelko_lib::lib
