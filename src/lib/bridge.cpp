/*
 * Routes a named command to its registered body and resolves the message with the outcome.
 * BodyRegistration objects fill a mutex-guarded table; dispatch finds the command's spec and picks
 * the pool, the serial lane, the input lane or the calling thread. There run_call decodes the
 * arguments, calls the body and turns failures and exceptions into an error answer.
 */
#include "lib/bridge.h"

#include <cstdio>
#include <map>
#include <mutex>

namespace pelko_lib::lib {
namespace {

struct BodyTable {
  std::mutex mutex;
  std::map<std::string, Body, std::less<>> bodies;
};
BodyTable& body_table() {
  static BodyTable t;
  return t;
}

// Returns a copy, so the body runs without the table's lock; an empty Body means none is
// registered.
Body find_body(std::string_view name) {
  auto& t = body_table();
  std::lock_guard lock(t.mutex);
  auto it = t.bodies.find(name);
  return it == t.bodies.end() ? Body() : it->second;
}

// Decodes every argument, moving each value out of the message's payload.
Result<Args> decode_all(const CommandSpec& spec, CommandMessage& msg) {
  Args args;
  Json empty = Json::object();
  // A payload that isn't an object counts as having no keys: optional arguments are then absent
  // and required ones fail.
  Json& object = msg.payload.is_object() ? msg.payload : empty;
  for (const ArgSpec& arg : spec.args) {
    auto wrap = [&](const std::string& inner) {
      return "invalid args `" + std::string(arg.key) + "` for command `" + std::string(spec.name) + "`: " + inner;
    };
    // Checked per argument, so a command that takes none still accepts a bytes payload.
    if (msg.bytes_payload) {
      return fail(wrap("command " + std::string(spec.name) + " expected a value for key " + std::string(arg.key) +
                       " but the IPC call used a bytes payload"));
    }
    auto it = object.find(arg.key);
    auto decoded = decode_arg(spec.name, arg, it == object.end() ? nullptr : &*it);
    if (!decoded) return fail(wrap(decoded.error()));
    if (decoded->has_value()) args.put(arg.key, std::move(*decoded));
  }
  return args;
}

}  // namespace

void detail::run_call(const CommandSpec& spec, const Body& body, CommandMessage msg) {
  Result<Json> answer;
  try {
    auto args = decode_all(spec, msg);
    if (!args) {
      answer = fail(args.error());
    } else if (body) {
      answer = body(Call{spec.name, *args, msg.app});
    } else {
      answer = fail("command " + std::string(spec.name) + " is not available in this build");
    }
  } catch (const std::exception& e) {
    answer = fail("command " + std::string(spec.name) + " failed: " + e.what());
  } catch (...) {
    answer = fail("command " + std::string(spec.name) + " failed");
  }
  // Kept outside the try, so a decoding failure, a missing body and a throwing body all reach this
  // single resolve.
  msg.resolve(std::move(answer));
}

BodyRegistration::BodyRegistration(std::string_view command, Body body) {
  if (!find_command(command)) {
    std::fprintf(stderr, "pelko: body registered for unknown command %.*s\n", int(command.size()), command.data());
    std::abort();
  }
  auto& t = body_table();
  std::lock_guard lock(t.mutex);
  // emplace leaves an existing entry alone and returns false, which exposes a duplicate
  // registration at once.
  if (!t.bodies.emplace(std::string(command), std::move(body)).second) {
    std::fprintf(stderr, "pelko: two bodies for command %.*s\n", int(command.size()), command.data());
    std::abort();
  }
}

const CommandSpec* find_command(std::string_view name) {
  // Built once; it keeps views and pointers into the command table, whose entries must therefore
  // stay in place.
  static const auto index = [] {
    std::map<std::string_view, const CommandSpec*> m;
    for (const auto& spec : command_table()) m.emplace(spec.name, &spec);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

bool dispatch(CommandMessage msg) {
  const CommandSpec* spec = find_command(msg.name);
  // An unknown name returns false with the message left unresolved.
  if (!spec) return false;
  // Copied out first because msg is moved into the closure handed to this same handle.
  auto app = msg.app;
  // Task mode wins over the lane: such a command goes to the pool whatever lane it names.
  if (spec->mode == Mode::Task || spec->lane == Lane::Pool) {
    // Task bodies may wait on the network or on a person: they run on the
    // elastic pool, and nothing of the message is read on this thread.
    app.spawn_blocking(
        [spec, msg = std::move(msg)]() mutable { detail::run_call(*spec, find_body(spec->name), std::move(msg)); });
  } else if (spec->lane == Lane::Serial) {
    app.spawn_serial(
        [spec, msg = std::move(msg)]() mutable { detail::run_call(*spec, find_body(spec->name), std::move(msg)); });
  } else if (spec->lane == Lane::Input) {
    app.spawn_input(
        [spec, msg = std::move(msg)]() mutable { detail::run_call(*spec, find_body(spec->name), std::move(msg)); });
  } else {
    detail::run_call(*spec, find_body(spec->name), std::move(msg));
  }
  return true;
}

std::vector<std::string_view> commands_without_body() {
  std::vector<std::string_view> out;
  for (const auto& spec : command_table())
    if (!find_body(spec.name)) out.push_back(spec.name);
  return out;
}

}  // namespace pelko_lib::lib
