#pragma once
// The client side of Telnet option negotiation as a pure byte machine: it
// takes what the server sent, chunk by chunk (a command may be split across
// chunks), and gives back the data bytes and the replies to send. The client
// never starts a negotiation; it answers by fixed rules: it accepts the
// server's ECHO and SGA, offers SGA, TTYPE ("xterm-256color") and NAWS, and
// refuses everything else, answering each repeated request only once.
// Not thread-safe: one reader owns a state.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelko_lib::transports::telnet {

inline constexpr std::uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250, kSe = 240;
inline constexpr std::uint8_t kEcho = 1, kSga = 3, kTtype = 24, kNaws = 31;
inline constexpr std::uint8_t kTtypeIs = 0, kTtypeSend = 1;
inline constexpr std::string_view kTerminalType = "xterm-256color";
// Bytes kept of one subnegotiation; only its first two are ever looked at.
inline constexpr std::size_t kMaxSubnegotiationBytes = 1024;

enum class ParseState { Data, Iac, Will, Wont, Do, Dont, Subnegotiation, SubnegotiationIac };

// Option byte to the verb last sent for it.
using ReplyMemory = std::array<std::optional<std::uint8_t>, 256>;

struct TelnetState {
  TelnetState(std::uint16_t c, std::uint16_t r) : cols(c), rows(r) {}
  ParseState parse = ParseState::Data;
  bool naws_enabled = false;
  std::uint16_t cols, rows;
  std::string subneg;
  ReplyMemory local_replies{};   // WILL/WONT: answers about our options
  ReplyMemory remote_replies{};  // DO/DONT: answers about the server's options
};

// Parses `chunk`, appending its data bytes to `data` and the answers to `replies`.
void feed(TelnetState& state, std::string_view chunk, std::string& data, std::string& replies);

// IAC verb option, unless `verb` is what `memory` already holds for `option`.
void reply_once(ReplyMemory& memory, std::uint8_t verb, std::uint8_t option, std::string& replies);

// One window-size report: IAC SB NAWS, width and height big-endian with any
// 255 doubled, IAC SE.
std::string naws(std::uint16_t cols, std::uint16_t rows);

}  // namespace pelko_lib::transports::telnet
