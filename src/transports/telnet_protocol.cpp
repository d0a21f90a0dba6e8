/*
 * Sorts what a Telnet server sent into terminal data and negotiation, one byte at a time. The
 * parse position and the partly collected subnegotiation live in TelnetState, so a caller must
 * pass the same state for each chunk, in arrival order. A verb with its option byte goes to
 * `answer`, an ended subnegotiation to `complete_subnegotiation`, and both append to `replies`,
 * which the caller has to send.
 */
#include "transports/telnet_protocol.h"

namespace pelko_lib::transports::telnet {
namespace {

void put(std::string& out, std::uint8_t byte) { out.push_back(static_cast<char>(byte)); }

// WILL and WONT are answered with DO or DONT through `remote_replies`, DO and DONT with WILL or
// WONT through `local_replies`. The two memories stay apart because an option such as SGA can be
// settled separately for each side.
void answer(TelnetState& s, std::uint8_t verb, std::uint8_t option, std::string& replies) {
  switch (verb) {
    case kWill:
      reply_once(s.remote_replies, option == kEcho || option == kSga ? kDo : kDont, option, replies);
      break;
    case kWont:
      reply_once(s.remote_replies, kDont, option, replies);
      break;
    case kDo:
      if (option == kSga || option == kTtype || option == kNaws) {
        reply_once(s.local_replies, kWill, option, replies);
        if (option == kNaws) {
          // The size goes out on every DO NAWS, even when WILL is not repeated.
          s.naws_enabled = true;
          replies += naws(s.cols, s.rows);
        }
      } else {
        reply_once(s.local_replies, kWont, option, replies);
      }
      break;
    case kDont:
      if (option == kNaws) s.naws_enabled = false;
      reply_once(s.local_replies, kWont, option, replies);
      break;
  }
}

void complete_subnegotiation(const TelnetState& s, std::string& replies) {
  // The size test comes first, so an empty or one-byte subnegotiation is never indexed.
  if (s.subneg.size() < 2 || static_cast<std::uint8_t>(s.subneg[0]) != kTtype ||
      static_cast<std::uint8_t>(s.subneg[1]) != kTtypeSend)
    return;
  for (std::uint8_t b : {kIac, kSb, kTtype, kTtypeIs}) put(replies, b);
  replies += kTerminalType;
  put(replies, kIac);
  put(replies, kSe);
}

void keep(TelnetState& s, std::uint8_t byte) {
  // Bytes past the limit are dropped while parsing goes on, so IAC SE still ends an overlong
  // subnegotiation.
  if (s.subneg.size() < kMaxSubnegotiationBytes) put(s.subneg, byte);
}

}  // namespace

void reply_once(ReplyMemory& memory, std::uint8_t verb, std::uint8_t option, std::string& replies) {
  // An unset entry equals no verb, so the first answer always goes out. WILL ECHO, WILL ECHO, WONT
  // ECHO gives DO, nothing, DONT.
  if (memory[option] == verb) return;
  memory[option] = verb;
  put(replies, kIac);
  put(replies, verb);
  put(replies, option);
}

std::string naws(std::uint16_t cols, std::uint16_t rows) {
  std::string out;
  for (std::uint8_t b : {kIac, kSb, kNaws}) put(out, b);
  for (std::uint16_t value : {cols, rows}) {
    for (std::uint8_t b : {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)}) {
      put(out, b);
      // Undoubled, a size byte of 255 would read as the start of a command: 511 columns go out as
      // 1, 255, 255.
      if (b == kIac) put(out, b);
    }
  }
  put(out, kIac);
  put(out, kSe);
  return out;
}

void feed(TelnetState& s, std::string_view chunk, std::string& data, std::string& replies) {
  using P = ParseState;
  for (char ch : chunk) {
    auto byte = static_cast<std::uint8_t>(ch);
    switch (s.parse) {
      case P::Data:
        if (byte == kIac) s.parse = P::Iac;
        else put(data, byte);
        break;
      case P::Iac:
        // Data is the default; the verbs and SB override it below because they need more bytes.
        s.parse = P::Data;
        switch (byte) {
          case kSb: s.subneg.clear(); s.parse = P::Subnegotiation; break;
          case kWill: s.parse = P::Will; break;
          case kWont: s.parse = P::Wont; break;
          case kDo: s.parse = P::Do; break;
          case kDont: s.parse = P::Dont; break;
          case kIac: put(data, byte); break;
          default: break;  // NOP, GA and the other commands carry nothing for us
        }
        break;
      case P::Will: answer(s, kWill, byte, replies); s.parse = P::Data; break;
      case P::Wont: answer(s, kWont, byte, replies); s.parse = P::Data; break;
      case P::Do: answer(s, kDo, byte, replies); s.parse = P::Data; break;
      case P::Dont: answer(s, kDont, byte, replies); s.parse = P::Data; break;
      case P::Subnegotiation:
        if (byte == kIac) s.parse = P::SubnegotiationIac;
        else keep(s, byte);
        break;
      case P::SubnegotiationIac:
        if (byte == kSe) {
          complete_subnegotiation(s, replies);
          s.parse = P::Data;
        } else if (byte == kIac) {
          // A doubled IAC inside a subnegotiation stands for one 255 byte of its content.
          keep(s, byte);
          s.parse = P::Subnegotiation;
        } else {
          s.parse = P::Data;  // malformed: the subnegotiation is abandoned
        }
        break;
    }
  }
}

}  // namespace pelko_lib::transports::telnet
