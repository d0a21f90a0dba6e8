#pragma once
// Messages from the page: one JSON object {id, key, cmd, payload} as text,
// the id first. Only a message carrying this process's command key is ever
// acted on. The reader never trusts the text: every fault of a message it
// can find the id of becomes that message's one failure answer, and the
// arguments are held to the one depth limit of every JSON the program reads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace pelko_lib::shell {

inline constexpr const char* kWrongKeyText = "the command key is missing or wrong";
inline constexpr const char* kNoCommandNameText = "the command name is missing";

struct PageMessage {
  std::uint64_t id = 0;
  std::string cmd;  // as sent, when it could be read (also on a refusal)
  Json payload;
  std::optional<std::string> refusal;  // set: answer this failure, run nothing
};

// Nothing when the message cannot even be answered (no usable id). The
// payload may nest its arguments kMaxJsonDepth deep.
std::optional<PageMessage> parse_page_message(std::string_view text, std::string_view command_key);

// The command name of a message from the start of its text (a first piece
// of it, or all of it), when the members before its payload name one.
// Cheap: it never reads into the payload.
std::optional<std::string> peek_command_name(std::string_view text_start);

// True for URIs of the page's own origin.
bool is_own_origin(std::string_view uri);

// The grant's answer to a caller that may not call: the command is named as
// the caller sent it (cut short when long).
std::string not_allowed_text(std::string_view cmd);

}  // namespace pelko_lib::shell
