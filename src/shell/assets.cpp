/*
 * Answers page requests from the compressed table. serve normalises the path, walks the fallbacks
 * with find, takes the body from decoded and picks a content type. decoded unpacks through
 * brotli_decode and remembers the result only weakly, under decoded_mutex_; the entries themselves
 * are read without a lock. A response's body is a view into its owner, so the two must be kept
 * together.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

namespace pelko_lib::shell {

std::string AssetTable::normalise(std::string_view path) {
  std::string key(path);
  for (char& c : key)
    if (c == '\\') c = '/';
  // An empty path becomes "/". A second pass changes nothing, so serve can hand its key to find,
  // which normalises again.
  if (key.empty() || key[0] != '/') key.insert(key.begin(), '/');
  return key;
}

const AssetEntry* AssetTable::find(std::string_view path) const {
  std::string key = normalise(path);
  for (const auto& e : entries_)
    if (e.path == key) return &e;
  return nullptr;
}

std::optional<std::string> brotli_decode(const unsigned char* data, std::size_t size) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  std::size_t avail_in = size;
  const uint8_t* next_in = data;
  BrotliDecoderResult r;
  do {
    char buf[65536];
    std::size_t avail_out = sizeof buf;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(buf);
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(buf, sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  // All input was supplied at the start, so a result asking for more means a truncated stream and
  // ends as a failure, dropping the partial output.
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::shared_ptr<const std::string> AssetTable::decoded(const AssetEntry& entry) const {
  // The index comes from the entry's address, so the argument must be an element of entries_, as
  // find returns, and not a copy.
  const std::size_t index = static_cast<std::size_t>(&entry - entries_.data());
  // Held through decoding, so simultaneous requests for one file unpack it once; requests for
  // other files wait meanwhile.
  std::lock_guard lock(decoded_mutex_);
  auto& slot = decoded_.at(index);
  if (auto held = slot.lock()) return held;
  auto body = brotli_decode(entry.data, entry.size);
  if (!body) return nullptr;
  auto shared = std::make_shared<const std::string>(std::move(*body));
  slot = shared;
  return shared;
}

std::optional<std::string> AssetTable::get(std::string_view path) const {
  const AssetEntry* e = find(path);
  if (!e) return std::nullopt;
  auto body = decoded(*e);
  if (!body) return std::nullopt;
  return *body;
}

std::string content_type_for(std::string_view path, std::string_view body) {
  auto ends = [&](std::string_view suffix) { return path.ends_with(suffix); };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".json")) return "application/json";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".wasm")) return "application/wasm";
  // Fonts and anything else: by the content's signature.
  if (body.starts_with("wOF2")) return "font/woff2";
  if (body.starts_with("wOFF")) return "font/woff";
  // The explicit length matters: the literal begins with a zero byte, so without it the view would
  // be empty and match every body that gets this far.
  if (body.starts_with(std::string_view("\0\1\0\0", 4)) || body.starts_with("true")) return "font/ttf";
  if (body.starts_with("OTTO")) return "font/otf";
  return "application/octet-stream";
}

AssetResponse AssetTable::serve(std::string_view path, const std::string& csp) const {
  std::string key = normalise(path);
  const AssetEntry* e = find(key);
  // "/settings" is tried as itself, then "/settings.html", "/settings/index.html" and finally
  // "/index.html", which is answered with status 200.
  if (!e) e = find(key + ".html");
  if (!e) e = find(key + "/index.html");
  if (!e) e = find("index.html");
  AssetResponse r;
  auto failure = [&r](std::string text) {
    r.status = 500;
    r.content_type = "text/plain";
    r.owner = std::make_shared<const std::string>(std::move(text));
    r.body = *r.owner;
    return r;
  };
  if (!e) return failure("asset not found: index.html");
  r.owner = decoded(*e);
  if (!r.owner) return failure("asset could not be decoded: " + std::string(e->path));
  r.body = *r.owner;
  // Typed by the entry found, not the path asked for, so a fallback page is still sent as HTML and
  // gets the policy.
  r.content_type = content_type_for(e->path, r.body);
  if (e->path.ends_with(".html")) r.csp = csp;
  return r;
}

}  // namespace pelko_lib::shell
