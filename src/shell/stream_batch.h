#pragma once
// A stream's output (a session's or a run's) as it goes to the page in one
// delivery: in Base64 inside the batch's JSON. Pure functions.
#include <cstddef>
#include <string>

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
// written: "[" and the elements so far) as [0, name, {"data": Base64,
// members}].
void append_stream(std::string& batch, const OutItem& item);

}  // namespace pelko_lib::shell
