#pragma once
// A stream's output (a session's or a run's) as it goes to the page in one
// delivery: in Base64 inside the batch's JSON, or where it is UTF-8 as text
// beside it. Pure functions.
#include <cstddef>
#include <string>
#include <string_view>

namespace pelko_lib::shell {

// One element of the page's batch: its JSON text, or a stream's output still
// as the bytes read (`name` set, `json` its payload's members without
// braces), written when its delivery leaves.
struct OutItem {
  std::string json;
  std::string name;
  std::string bytes;
  std::size_t size() const { return json.size() + bytes.size() + 1; }
};

// Appends a stream's output to a delivery's `batch` (a JSON array being
// written: "[" and the elements so far) and `text`, as append_stream_as_text
// when kStreamTextEnabled, else in Base64 as the payload's `data`
// ([0, name, {...}]).
void append_stream(std::string& batch, std::string& text, const OutItem& item);

// Whether output travels as text. Measured here in the terminal benchmark,
// text passed as an argument made floods slower than Base64 inside the
// batch's JSON (12 MB numbered flood 2.4-2.8x xterm against 1.3x, 50 MB cat
// 1.9-2.4x against 0.7x), so it is off; the page reads both forms.
inline constexpr bool kStreamTextEnabled = false;

// The part that is UTF-8 without NUL goes into `text` as it is, the element
// [2, name, {members}, units, bytes] giving its length in UTF-16 units (as
// the page counts) and in bytes. A sequence the read cut at either end, and
// output that is not UTF-8 at all, go in Base64 as the payload's `data`
// ([0, name, {...}]) beside it, in their order, so the widget's own decoder
// joins them.
void append_stream_as_text(std::string& batch, std::string& text, const OutItem& item);

}  // namespace pelko_lib::shell
