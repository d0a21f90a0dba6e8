#include "shell/transport.h"

#include <sodium.h>

namespace pelko_lib::shell {

std::optional<PageMessage> parse_page_message(std::string_view text, std::string_view command_key) {
  Json msg = Json::parse(text, nullptr, false);
  if (!msg.is_object()) return std::nullopt;
  auto id = msg.find("id");
  if (id == msg.end() || !id->is_number_unsigned()) return std::nullopt;
  PageMessage out;
  out.id = id->get<std::uint64_t>();
  auto key = msg.find("key");
  const std::string* sent = key != msg.end() && key->is_string() ? &key->get_ref<const std::string&>() : nullptr;
  if (!sent || sent->size() != command_key.size() ||
      sodium_memcmp(sent->data(), command_key.data(), command_key.size()) != 0) {
    out.refusal = "the command key is missing or wrong";
    return out;
  }
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) {
    out.refusal = "the command name is missing";
    return out;
  }
  out.cmd = cmd->get<std::string>();
  auto payload = msg.find("payload");
  out.payload = payload == msg.end() ? Json::object() : std::move(*payload);
  return out;
}

bool is_own_origin(std::string_view uri) { return uri.starts_with("pelko://localhost/"); }

}  // namespace pelko_lib::shell
