/*
 * Parses an absolute URL into its parts and a normalised href. parse_web_url cleans the text,
 * reads the scheme, and splits http, https, ws, wss and ftp URLs into credentials, host, port,
 * path, query and fragment; for other schemes, file included, the text after the colon is kept
 * without being split. parse_host turns the host into an ASCII name, a dotted IPv4 form or a
 * bracketed IPv6 form. A host helper that can't read its input returns nullopt, which passes up
 * and makes the whole parse fail.
 */
#include "util/web_url.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace pelko_lib {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// file has no default port, so it has to be named separately; parse_web_url then handles it in a
// branch of its own.
bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// The sets build on each other: SpecialQuery and Path extend Query, and Userinfo extends Path, so
// a character added to Query is escaped in all of them. Fragment stands alone. The percent sign is
// in none, which keeps escapes already in the input from being encoded twice.
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case Set::C0: return false;
    case Set::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::SpecialQuery: return in_set(c, Set::Query) || c == '\'';
    case Set::Path: return in_set(c, Set::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case Set::Userinfo:
      return in_set(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= ']') || c == '|';
  }
  return false;
}

std::string encode(std::string_view s, Set set) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Works on bytes, so a non-ASCII character becomes one escape per UTF-8 byte: é gives %C3%A9.
    if (in_set(c, set)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A percent sign without two hex digits after it is copied as it is; "%4" at the end and "%zz"
    // both stay unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += char(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Punycode (RFC 3492) of one label of code points.
std::optional<std::string> punycode(const std::vector<char32_t>& in) {
  constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  std::string out;
  for (char32_t c : in)
    if (c < 0x80) out += char(c);
  // b counts the ASCII characters copied up front and h all characters handled so far. The hyphen
  // separates the copied part from the encoded deltas and is left out when nothing was copied.
  std::size_t b = out.size(), h = b;
  if (b) out += '-';
  std::uint32_t n = 128, delta = 0, bias = 72;
  // Recomputes the bias after each inserted character so that the next delta takes few digits. The
  // first delta is damped much harder than later ones: 745 / 700 leaves 1, where a later one would
  // be halved to 372.
  auto adapt = [&](std::uint32_t d, std::uint32_t points, bool first) {
    d = first ? d / damp : d / 2;
    d += d / points;
    std::uint32_t k = 0;
    while (d > ((base - tmin) * tmax) / 2) {
      d /= base - tmin;
      k += base;
    }
    return k + (base - tmin + 1) * d / (d + skew);
  };
  auto digit = [](std::uint32_t d) { return char(d < 26 ? 'a' + d : '0' + d - 26); };
  while (h < in.size()) {
    std::uint32_t m = 0x10FFFF + 1;
    for (char32_t c : in)
      if (c >= n && c < m) m = c;
    // Tests by division before the multiplication below, which could otherwise wrap around in 32
    // bits.
    if ((m - n) > (0xFFFFFFFFu - delta) / (h + 1)) return std::nullopt;
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t c : in) {
      if (c < n) ++delta;
      if (c == n) {
        // Writes delta as digits of varying base, lowest first. For "bücher", delta is 124 * 6 =
        // 744, plus 1 for the "b" before the ü, so 745; the digits are 10, 21 and 0, and the
        // result is "bcher-kva".
        std::uint32_t q = delta;
        for (std::uint32_t k = base;; k += base) {
          std::uint32_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
          if (q < t) break;
          out += digit(t + (q - t) % (base - t));
          q = (q - t) / (base - t);
        }
        out += digit(q);
        bias = adapt(delta, h + 1, h == b);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

std::optional<std::vector<char32_t>> utf8_decode(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    // The high bits of the lead byte give the length, with 0 for a byte that can't lead. The mask
    // 0x7f >> len then keeps its payload bits, for example 0x0f for three bytes.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (!len || i + len > s.size()) return std::nullopt;
    char32_t cp = len == 1 ? c : c & (0x7f >> len);
    for (int k = 1; k < len; ++k) {
      unsigned char cc = s[i + k];
      if ((cc >> 6) != 2) return std::nullopt;
      cp = (cp << 6) | (cc & 0x3f);
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// One IPv4 part: decimal, 0x hex or leading-zero octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && lower(s[1]) == 'x') {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // Only a bare "0x" reaches this, and it counts as zero. A single "0" has no prefix removed and
  // goes through the loop as decimal.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = hex_value(c);
    // Also refuses digits outside the radix, so "08", read as octal, is no number.
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * radix + d;
    if (v > 0xFFFFFFFFFFull) return v;  // surely too large; keep it bounded
  }
  return v;
}

// The dot-separated labels of a host, without one trailing empty label.
std::vector<std::string_view> host_labels(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i)
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  // One trailing dot is tolerated: "1.2.3.4." gives four labels. The size test keeps the single
  // empty label of an empty host, so the result is never empty and callers may use back().
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  return parts;
}

bool ends_in_number(std::string_view host) {
  auto parts = host_labels(host);
  std::string_view last = parts.back();
  if (last.empty()) return false;
  // Catches labels such as "09", which ipv4_number rejects. The host then goes to parse_ipv4 and
  // is refused there instead of passing as a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = host_labels(host);
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  // The last number fills all the bytes the earlier ones leave. With two parts it must be below
  // 2^24: "1.2" becomes 2 + (1 << 24), written 1.0.0.2.
  if (nums.back() >= (std::uint64_t(1) << (8 * (5 - nums.size())))) return std::nullopt;
  std::uint64_t v = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) +
         "." + std::to_string(v & 255);
}

// Fills `a` from the left, with `piece` as the next free slot and `compress` as the slot where
// "::" stood, or -1. Pieces read after the "::" are moved to the right end once the input is used
// up.
std::optional<std::string> parse_ipv6(std::string_view s) {
  std::array<std::uint16_t, 8> a{};
  int piece = 0, compress = -1;
  std::size_t i = 0;
  if (s.starts_with("::")) {
    i = 2;
    compress = 0;
  } else if (s.starts_with(":")) {
    return std::nullopt;
  }
  while (i < s.size()) {
    if (piece == 8) return std::nullopt;
    if (s[i] == ':') {
      // A second "::" would leave the number of zeros in each gap undetermined.
      if (compress >= 0) return std::nullopt;
      ++i;
      compress = piece;
      continue;
    }
    std::uint32_t value = 0;
    int len = 0;
    while (len < 4 && i < s.size() && hex_value(s[i]) >= 0) {
      value = value * 16 + hex_value(s[i]);
      ++i;
      ++len;
    }
    if (i < s.size() && s[i] == '.') {
      // The dotted form takes two pieces, so it must start at piece 6 or earlier.
      if (len == 0 || piece > 6) return std::nullopt;
      // The digits just read as hex belong to the first decimal number; step back and read them
      // again as decimal.
      i -= len;
      int seen = 0;
      while (i < s.size()) {
        int v4 = -1;
        if (seen > 0) {
          if (s[i] == '.' && seen < 4) ++i;
          else return std::nullopt;
        }
        if (i >= s.size() || !is_digit(s[i])) return std::nullopt;
        while (i < s.size() && is_digit(s[i])) {
          int d = s[i] - '0';
          if (v4 == -1) v4 = d;
          else if (v4 == 0) return std::nullopt;
          else v4 = v4 * 10 + d;
          if (v4 > 255) return std::nullopt;
          ++i;
        }
        // Two decimal numbers share one piece: 1.2 becomes 0x0102. Hence piece advances after the
        // second and the fourth.
        a[piece] = std::uint16_t(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (i < s.size() && s[i] == ':') {
      ++i;
      // A single colon at the end is refused. For "1::" the second colon is still unread at this
      // point, so it passes.
      if (i >= s.size()) return std::nullopt;
    } else if (i < s.size()) {
      return std::nullopt;
    }
    a[piece++] = std::uint16_t(value);
  }
  if (compress >= 0) {
    if (piece > 7) return std::nullopt;  // "::" stands for at least one piece
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialise with the longest run of two or more zero pieces compressed.
  int best = -1, best_len = 1;
  for (int k = 0; k < 8;) {
    if (a[k] != 0) {
      ++k;
      continue;
    }
    int j = k;
    while (j < 8 && a[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs, and best_len starting at 1
    // leaves a lone zero piece uncompressed.
    if (j - k > best_len) best = k, best_len = j - k;
    k = j;
  }
  std::string out = "[";
  static constexpr char hex[] = "0123456789abcdef";
  for (int k = 0; k < 8; ++k) {
    if (k == best) {
      // After a nonzero piece one colon is already written, so a second completes the "::"; at the
      // start both are needed.
      out += k == 0 ? "::" : ":";
      k += best_len - 1;
      continue;
    }
    std::string p;
    std::uint16_t v = a[k];
    do {
      p.insert(p.begin(), hex[v & 15]);
      v >>= 4;
    } while (v);
    out += p;
    if (k < 7) out += ':';
  }
  return out + "]";
}

std::optional<std::string> parse_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Decoding comes before the character checks below, so an escaped delimiter such as %2F is
  // refused just like a plain slash.
  std::string domain = percent_decode(input);
  auto cps = utf8_decode(domain);
  if (!cps) return std::nullopt;
  std::string ascii;
  std::vector<char32_t> label;
  // Finishes one label. A plain ASCII label is only lowercased; one with other characters becomes
  // "xn--" plus its Punycode, with just its ASCII letters lowercased first.
  auto flush = [&]() -> bool {
    bool plain = std::all_of(label.begin(), label.end(), [](char32_t c) { return c < 0x80; });
    if (plain) {
      for (char32_t c : label) ascii += lower(char(c));
    } else {
      for (char32_t& c : label)
        if (c < 0x80) c = char32_t(lower(char(c)));
      auto p = punycode(label);
      if (!p) return false;
      ascii += "xn--" + *p;
    }
    label.clear();
    return true;
  };
  for (char32_t c : *cps) {
    // Three other full stops, ideographic, fullwidth and halfwidth, separate labels too and come
    // out as a plain dot.
    if (c == '.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61) {
      if (!flush()) return std::nullopt;
      ascii += '.';
    } else if (c == 0xAD) {
      // soft hyphen: mapped away
    } else {
      label.push_back(c);
    }
  }
  if (!flush()) return std::nullopt;
  // Reached by a host of nothing but soft hyphens, which all disappear.
  if (ascii.empty()) return std::nullopt;
  for (unsigned char c : ascii) {
    if (c <= 0x20 || c == 0x7f || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' ||
        c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|')
      return std::nullopt;
  }
  // Once the last label is numeric the host must be a valid IPv4 address; there is no falling back
  // to a name.
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

// The escaped dot counts as a dot in either letter case, so "%2E" in a path is resolved like "."
// and not kept as a segment.
bool is_single_dot(std::string_view s) {
  std::string l;
  for (char c : s) l += lower(c);
  return l == "." || l == "%2e";
}
bool is_double_dot(std::string_view s) {
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<WebUrl> parse_web_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines inside
  // are removed.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string s;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') s += c;

  std::size_t colon = s.find(':');
  if (colon == std::string::npos || colon == 0 || !is_alpha(s[0])) return std::nullopt;
  WebUrl url;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = s[i];
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    url.scheme += lower(c);
  }
  std::string_view rest = std::string_view(s).substr(colon + 1);
  if (!is_special(url.scheme)) {
    // Needs a character other than a slash after the "//": "//x" has a host, while "//" and "///x"
    // have none.
    url.has_host = rest.starts_with("//") && rest.size() > 2 && rest[2] != '/';
    url.href = url.scheme + ":" + std::string(rest);
    return url;
  }
  if (url.scheme == "file") {
    url.has_host = false;
    url.href = "file:" + std::string(rest);
    return url;
  }
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  // The slashes and backslashes before the authority are already skipped, however many there were,
  // so their number makes no difference to the host.
  std::size_t end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view after = end == std::string_view::npos ? std::string_view() : rest.substr(end);

  std::string userinfo;
  // The last "@" ends the credentials; earlier ones belong to them and are escaped, so "a@b@h"
  // gives user "a%40b" and host "h".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::size_t c = cred.find(':');
    std::string user = encode(cred.substr(0, c), Set::Userinfo);
    std::string pass = c == std::string_view::npos ? "" : encode(cred.substr(c + 1), Set::Userinfo);
    // Assembled before user and pass are moved into the result, since the href needs them further
    // down.
    userinfo = user;
    if (!pass.empty()) userinfo += ":" + pass;
    url.username = std::move(user);
    url.password = std::move(pass);
    if (authority.empty()) return std::nullopt;
  }
  // Port: after the last ":" outside brackets.
  std::string_view host_text = authority, port_text;
  std::size_t close = authority.rfind(']');
  std::size_t pc = authority.rfind(':');
  // Colons inside brackets belong to the IPv6 address: "[::1]" has no port, "[::1]:8080" has one.
  if (pc != std::string_view::npos && (close == std::string_view::npos || pc > close)) {
    host_text = authority.substr(0, pc);
    port_text = authority.substr(pc + 1);
  }
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  std::string port;
  if (!port_text.empty()) {
    std::uint64_t p = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return std::nullopt;
      p = p * 10 + (c - '0');
      // Checked after each digit, so a long run of digits can't overflow p.
      if (p > 65535) return std::nullopt;
    }
    // The scheme's default port is dropped from both href and url.port, so http with ":80" or
    // ":0080" equals http with no port. An empty port after the colon counts as none.
    if (p != default_port(url.scheme)) {
      port = ":" + std::to_string(p);
      url.port = std::uint16_t(p);
    }
  }

  std::string_view path_text = after, query, fragment;
  bool has_query = false, has_fragment = false;
  // The fragment is cut off first because a "?" after "#" belongs to it: "/a#b?c" has fragment
  // "b?c" and no query.
  if (auto h = path_text.find('#'); h != std::string_view::npos) {
    fragment = path_text.substr(h + 1);
    path_text = path_text.substr(0, h);
    has_fragment = true;
  }
  if (auto q = path_text.find('?'); q != std::string_view::npos) {
    query = path_text.substr(q + 1);
    path_text = path_text.substr(0, q);
    has_query = true;
  }
  std::vector<std::string> segments;
  if (!path_text.empty()) {
    path_text.remove_prefix(1);  // the separator that ended the authority
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path_text.size(); ++i) {
      if (i == path_text.size() || path_text[i] == '/' || path_text[i] == '\\') {
        std::string_view seg = path_text.substr(start, i - start);
        bool last = i == path_text.size();
        if (is_double_dot(seg)) {
          // At the root there is nothing to remove, so surplus ".." segments are ignored.
          if (!segments.empty()) segments.pop_back();
          // A final dot segment leaves an empty segment so that the path ends in a slash:
          // "/a/b/.." becomes "/a/".
          if (last) segments.emplace_back();
        } else if (is_single_dot(seg)) {
          if (last) segments.emplace_back();
        } else {
          segments.push_back(encode(seg, Set::Path));
        }
        start = i + 1;
      }
    }
  }
  std::string path;
  for (auto& seg : segments) path += "/" + seg;
  // Without any segment, as when the authority is followed directly by "?" or by nothing, the path
  // is still "/".
  if (path.empty()) path = "/";

  url.has_host = true;
  // Reads host and path, so it has to run before the two moves below.
  url.href = url.scheme + "://" + (userinfo.empty() ? "" : userinfo + "@") + *host + port + path;
  url.host = std::move(*host);
  url.path = std::move(path);
  // The flag, not the text, decides: a bare "?" gives an empty query and stays in the href, while
  // no "?" leaves the query unset. The fragment works the same way.
  if (has_query) {
    url.query = encode(query, Set::SpecialQuery);
    url.href += "?" + *url.query;
  }
  if (has_fragment) {
    url.fragment = encode(fragment, Set::Fragment);
    url.href += "#" + *url.fragment;
  }
  return url;
}

}  // namespace pelko_lib
