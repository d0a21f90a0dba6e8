#pragma once
// Our own reader of OpenSSH `known_hosts` files and matcher of their host
// patterns, following the OpenSSH client: comma lists of `*`/`?` patterns
// with `!` negation, names compared without letter case, `[host]:port` for
// other ports, hashed `|1|salt|hash` names, `@cert-authority` and `@revoked`
// markers, lines of any length, CRLF line ends, comments and blank lines.
// Everything here is pure except `find_known_host`, which reads files;
// any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelko_lib::sessions {

// How a comma list of host patterns judges a host.
enum class PatternMatch { None, Positive, Negated };

// `*` is any run of characters, `?` one character, everything else itself.
bool wildcard_match(std::string_view text, std::string_view pattern);
// `host` against a list such as "*.example.org,!bad.example.org": a matching
// negated pattern wins over every positive one. Letter case is ignored.
PatternMatch match_host_patterns(std::string_view host, std::string_view patterns);
// A hashed host field ("|1|{salt}|{hash}", HMAC-SHA1 of the name): whether it
// names `host` (already in its lookup form); none when the field is malformed.
std::optional<bool> hashed_host_matches(std::string_view host, std::string_view field);

// The name a host is filed under: the host in lower case for port 22, else
// "[host]:port".
std::string known_host_name(std::string_view host, std::uint16_t port);

enum class KnownHostMarker { None, CertAuthority, Revoked };

// One key that a known_hosts line gives for the host looked up.
struct KnownHostEntry {
  KnownHostMarker marker = KnownHostMarker::None;
  std::string key_type;            // the key blob's own type name ("ssh-ed25519", ...)
  std::vector<unsigned char> key;  // the raw key blob
  std::string file;                // the file it came from
};

// What one line says about a host.
struct KnownHostLine {
  enum class Kind {
    Other,       // a comment, a blank line, or a line about other hosts
    Entry,       // a key for this host
    Unreadable,  // a line that may be about this host but cannot be read
  };
  Kind kind = Kind::Other;
  KnownHostEntry entry;  // for Entry (its `file` left empty)
};
// `line` without its line feed; `host` in its lookup form.
KnownHostLine read_known_host_line(std::string_view line, std::string_view host);

// Everything a set of files says about one host.
struct KnownHostFindings {
  std::vector<KnownHostEntry> entries;  // in the order of the files and lines
  // Some line that may concern the host could not be read, or a file in a
  // known_hosts place is not a regular file: absence proves nothing.
  bool unparsable = false;
};
// Adds what `text` (a whole file's content) says about `host`.
void scan_known_hosts(std::string_view text, std::string_view host, const std::string& file,
                      KnownHostFindings& findings);
// Reads every file in turn. A missing or unreadable file adds nothing; one
// that is not a regular file (a FIFO, a folder) is never read and marks the
// findings unparsable.
KnownHostFindings find_known_host(std::string_view host, const std::vector<std::string>& files);

// The user's files, the first of which is the one appended to, then the
// system's: `~/.ssh/known_hosts`, `~/.ssh/known_hosts2`,
// `/etc/ssh/ssh_known_hosts`, `/etc/ssh/ssh_known_hosts2`.
std::vector<std::string> known_hosts_files();
// Replaces the system's files for this process (tests point them into a
// temporary folder); none restores the default. Thread-safe.
void set_system_known_hosts_files(std::optional<std::vector<std::string>> files);

// The type name an SSH key blob declares in its first field, when the blob is
// a well-formed key of a type OpenSSH can file in known_hosts.
std::optional<std::string> key_blob_type(std::span<const unsigned char> blob);

}  // namespace pelko_lib::sessions
