#pragma once
// The line tokenizer of ssh_config texts: splits a text into lines and each
// line into its keyword and arguments, with quotes removed and escapes
// applied, as OpenSSH reads them ("#" begins a comment only where a word
// would begin). A pure text routine; it never fails, and a line it cannot
// read (an unclosed quote) is dropped.
#include <string>
#include <string_view>
#include <vector>

namespace pelko_lib::ssh_config {

// Two or more tokens: the keyword, then its arguments. A token may be empty.
using TokenLine = std::vector<std::string>;

// The token lines of `text` in text order; lines with fewer than two tokens
// (blank lines, comments, a keyword alone) are left out.
std::vector<TokenLine> tokenize_config_line(std::string_view text);

// Keyword comparisons: ASCII letters without regard to case, anything else
// exactly.
bool is_include_line(const TokenLine& line);
bool is_identity_file_line(const TokenLine& line);

}  // namespace pelko_lib::ssh_config
