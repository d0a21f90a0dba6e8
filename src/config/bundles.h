#pragma once
// Configuration bundles: the host list, settings and snippets carried as one
// object {hosts, settings, snippets, version: 1} between installations. An
// import replaces the documents, or merges the host and snippet lists item
// by item on their `id`; settings are always replaced whole. The host list
// is read and written where it lives (the vault while it is enabled: the
// commands refuse while it is locked), the rest as plain documents; not a
// transaction (hosts, snippets, settings are written in that order and the
// first failure stops the import).
#include <cstddef>
#include <functional>

#include "util/json.h"
#include "util/result.h"

namespace pelko_lib::config {

inline constexpr const char* kUnsupportedBundleText = "unsupported bundle version";
// The bundle file: created owner-only; read only when it is a regular file
// of at most this size (a FIFO or a device is refused unread).
inline constexpr unsigned kBundleFileMode = 0600;
inline constexpr std::size_t kMaxBundleFileBytes = 16 * 1024 * 1024;

inline constexpr const char* kLockedExportText = "vault locked \u2014 unlock it to export the configuration";
inline constexpr const char* kLockedImportText = "vault locked \u2014 unlock it to import a configuration";

// Where the host list is read from and written to.
struct HostListPlace {
  std::function<Result<Json>()> read;  // [] when there is none yet
  std::function<Result<void>(const Json&)> write;
};
// hosts.json.
HostListPlace plain_host_list();

Result<Json> build_export_bundle(const HostListPlace& hosts);
Result<void> apply_import_bundle(const Json& bundle, bool merge, const HostListPlace& hosts);

// `existing`'s elements (none unless an array), each element of `incoming`
// replacing the first element with a matching `id` in place, or appended.
Json merge_by_id(const Json& existing, const Json& incoming);

// JSON equality in which integers and floating-point numbers never match
// (1 and 1.0 differ); integers compare by value whatever their sign type.
bool same_json(const Json& a, const Json& b);

}  // namespace pelko_lib::config
