#include "shell/stream_batch.h"

#include "util/encoding.h"

namespace pelko_lib::shell {

void append_stream(std::string& batch, const OutItem& item) {
  if (batch.size() > 1) batch += ',';
  batch += "[0,\"";
  batch += item.name;
  batch += "\",{\"data\":\"";
  batch += base64_encode(item.bytes);
  batch += "\",";
  batch += item.json;
  batch += "}]";
}

}  // namespace pelko_lib::shell
