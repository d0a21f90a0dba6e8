#include "ssh_config/tokenizer.h"

#include "util/utf8.h"

namespace pelko_lib::ssh_config {
namespace {

bool is_escapable(char32_t c) { return is_white_space(c) || c == '"' || c == '#' || c == '\'' || c == '\\'; }

// One line, already without its line end, as scalar values.
class LineReader {
 public:
  explicit LineReader(std::string_view line) {
    for (std::size_t i = 0; i < line.size();) {
      DecodedChar d = decode_utf8_at(line, i);
      chars_.push_back(d.value);
      i += d.length;
    }
  }

  // The tokens of the line; empty when the line is dropped.
  std::vector<std::string> read() {
    while (at_ < chars_.size()) {
      const char32_t c = chars_[at_];
      if (c == '\\') {
        if (at_ + 1 < chars_.size() && is_escapable(chars_[at_ + 1])) {
          append(chars_[at_ + 1]);
          at_ += 2;
        } else {
          append(c);
          ++at_;
        }
        continue;
      }
      ++at_;
      if (quote_) {
        if (c == quote_)
          quote_ = 0;
        else
          append(c);
      } else if (c == '"' || c == '\'') {
        quote_ = c;
        started_ = true;
      } else if (c == '#' && !started_) {
        break;  // a comment begins a word, as OpenSSH reads it; inside one "#" is a character
      } else if ((c == '=' && tokens_.empty()) || is_white_space(c)) {
        separator();
      } else {
        append(c);
      }
    }
    if (quote_) return {};
    complete();
    return std::move(tokens_);
  }

 private:
  void append(char32_t c) {
    append_utf8(current_, c);
    started_ = true;
  }
  void complete() {
    if (!started_) return;
    tokens_.push_back(std::move(current_));
    current_.clear();
    started_ = false;
  }
  // Between the keyword and its first argument any run of white space and
  // "=" separates, so "Include = conf" and "Include ==conf" both give "conf".
  void separator() {
    complete();
    if (tokens_.size() != 1 || started_) return;
    while (at_ < chars_.size() && (is_white_space(chars_[at_]) || chars_[at_] == '=')) ++at_;
  }

  std::u32string chars_;
  std::size_t at_ = 0;
  std::vector<std::string> tokens_;
  std::string current_;
  bool started_ = false;
  char32_t quote_ = 0;
};

bool keyword_is(const TokenLine& line, std::string_view lower) {
  const std::string& k = line.front();
  if (k.size() != lower.size()) return false;
  for (std::size_t i = 0; i < k.size(); ++i) {
    char c = k[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::vector<TokenLine> tokenize_config_line(std::string_view text) {
  std::vector<TokenLine> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (auto tokens = LineReader(line).read(); tokens.size() >= 2) lines.push_back(std::move(tokens));
  }
  return lines;
}

bool is_include_line(const TokenLine& line) { return !line.empty() && keyword_is(line, "include"); }
bool is_identity_file_line(const TokenLine& line) { return !line.empty() && keyword_is(line, "identityfile"); }

}  // namespace pelko_lib::ssh_config
