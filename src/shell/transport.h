#pragma once
// Messages from the page: {cmd, id, key, payload} as JSON text. Only a
// message carrying this process's command key is ever acted on.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace pelko_lib::shell {

struct PageMessage {
  std::uint64_t id = 0;
  std::string cmd;
  Json payload;
  std::optional<std::string> refusal;  // set: answer this failure, run nothing
};

// Nothing when the message cannot even be answered (no usable id).
std::optional<PageMessage> parse_page_message(std::string_view text, std::string_view command_key);

// True for URIs of the page's own origin.
bool is_own_origin(std::string_view uri);

}  // namespace pelko_lib::shell
