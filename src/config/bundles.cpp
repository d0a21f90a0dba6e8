/*
 * Builds a configuration bundle from the stored documents and applies one back, for four commands
 * that carry it either as a JSON value or through a file. Each command enters through
 * with_host_list, which picks the plain file or the vault and passes it on as a HostListPlace, so
 * the building and applying code does not know where the hosts live. The work runs inside the
 * vault state's with() call. Merging rests on same_json, which decides whether two ids match.
 */
#include "config/bundles.h"

#include <tuple>

#include "config/documents.h"
#include "lib/bridge.h"
#include "platform/file_io.h"
#include "util/json_text.h"
#include "util/os_error.h"
#include "util/utf8.h"
#include "vault/vault_change.h"
#include "vault/vault_files.h"
#include "vault/vault_state.h"

namespace pelko_lib::config {
namespace {

bool is_integer(const Json& v) { return v.is_number_integer(); }

// Compares by value across the signed and unsigned storage of integers. Both arguments must
// already be integers.
bool same_integer(const Json& a, const Json& b) {
  const bool au = a.is_number_unsigned(), bu = b.is_number_unsigned();
  if (au && bu) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  if (!au && !bu) return a.get<std::int64_t>() == b.get<std::int64_t>();
  // One unsigned, one signed: equal only when the signed one is not negative.
  const Json& s = au ? b : a;
  const Json& u = au ? a : b;
  // The sign is tested before the cast: -1 cast to 64 unsigned bits would equal
  // 18446744073709551615.
  return s.get<std::int64_t>() >= 0 && std::uint64_t(s.get<std::int64_t>()) == u.get<std::uint64_t>();
}

const Json* member_id(const Json& item) {
  if (!item.is_object()) return nullptr;
  auto it = item.find("id");
  return it == item.end() ? nullptr : &*it;
}

// A version of 1.0 or "1" is refused, because the number must be stored as an integer. Signed and
// unsigned 1 both pass. The caller must have checked that the bundle is an object.
bool version_is_one(const Json& bundle) {
  auto it = bundle.find("version");
  if (it == bundle.end() || !is_integer(*it)) return false;
  return same_integer(*it, Json(std::uint64_t(1)));
}

}  // namespace

bool same_json(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    // Settled before the type comparison below, which would tell a signed 1 from an unsigned 1.
    if (is_integer(a) != is_integer(b)) return false;
    if (is_integer(a)) return same_integer(a, b);
    return a.get<double>() == b.get<double>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_json(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Members are paired by position, so equality relies on both objects giving their keys in the
    // same order. The equal sizes checked above keep `ib` in range.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !same_json(*ia, *ib)) return false;
    return true;
  }
  return a == b;
}

// With ids 1 and 2 held and ids 2 and 3 incoming, the result has 1, the incoming 2 in the old
// place, then 3. The search covers items appended during this call, so of two new items with one
// id the later replaces the earlier. An item without an id is appended each time, so importing it
// twice stores it twice.
Json merge_by_id(const Json& existing, const Json& incoming) {
  Json result = existing.is_array() ? existing : Json::array();
  if (!incoming.is_array()) return result;
  for (const Json& item : incoming) {
    const Json* id = member_id(item);
    bool replaced = false;
    if (id) {
      for (Json& held : result) {
        const Json* held_id = member_id(held);
        if (held_id && same_json(*held_id, *id)) {
          held = item;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) result.push_back(item);
  }
  return result;
}

HostListPlace plain_host_list() {
  return {[] { return read_json_document("hosts.json", Json::array()); },
          [](const Json& hosts) { return write_json_document("hosts.json", hosts); }};
}

Result<Json> build_export_bundle(const HostListPlace& hosts) {
  Json bundle = Json::object();
  bundle["version"] = 1;
  auto list = hosts.read();
  if (!list) return fail(list.error());
  bundle["hosts"] = std::move(*list);
  for (auto [key, file, fallback] : {std::tuple{"settings", "settings.json", Json::object()},
                                     std::tuple{"snippets", "snippets.json", Json::array()}}) {
    auto value = read_json_document(file, fallback);
    if (!value) return fail(value.error());
    bundle[key] = std::move(*value);
  }
  return bundle;
}

Result<void> apply_import_bundle(const Json& bundle, bool merge, const HostListPlace& hosts) {
  // Checked before anything is written, so an unsupported bundle leaves the documents untouched.
  if (!bundle.is_object() || !version_is_one(bundle)) return fail(kUnsupportedBundleText);
  auto member = [&](const char* key) {
    auto it = bundle.find(key);
    // A missing list counts as []: a merge then adds nothing, while a replacing import stores an
    // empty list. Missing settings, by contrast, leave the stored ones alone.
    return it == bundle.end() ? Json::array() : *it;
  };
  const HostListPlace snippets{[] { return read_json_document("snippets.json", Json::array()); },
                               [](const Json& list) { return write_json_document("snippets.json", list); }};
  for (auto [key, place] : {std::pair{"hosts", &hosts}, std::pair{"snippets", &snippets}}) {
    Json incoming = member(key);
    if (merge) {
      // Local data that cannot be read stops the import here, before this list is overwritten.
      auto local = place->read();
      if (!local) return fail(local.error());
      incoming = merge_by_id(*local, incoming);
    }
    if (auto w = place->write(incoming); !w) return w;
  }
  if (auto it = bundle.find("settings"); it != bundle.end())
    if (auto w = write_json_document("settings.json", *it); !w) return w;
  return {};
}

namespace {

// Runs `fn` with the host list where it lives: the vault's while the vault
// is enabled, and then only while it is unlocked (else `locked_text`, with
// nothing read or written).
template <class Fn>
Result<Json> with_host_list(const lib::Call& c, const char* locked_text, Fn&& fn) {
  return c.app.state<vault::VaultState>().with([&](vault::VaultRecord& r) -> Result<Json> {
    // Settled before asking whether the vault is enabled. A failure ends the command before `fn`
    // touches any document.
    if (auto s = vault::settle_vault_files(); !s) return fail(s.error());
    if (!vault::vault_is_enabled()) return fn(plain_host_list());
    if (!r.key) return fail(locked_text);
    // The key stays in the vault record and the functions below hold it by reference, so the
    // HostListPlace must not be kept beyond the call to `fn`.
    const vault::SecretKey& key = *r.key;
    return fn(HostListPlace{[&] { return vault::read_vault_hosts(key); },
                            [&](const Json& hosts) -> Result<void> {
                              // The stored salt is read anew for each write and handed on with the
                              // held key. If it cannot be read, the host list is not written.
                              auto salt = vault::read_vault_salt();
                              if (!salt) return fail(salt.error());
                              return vault::write_vault_hosts(hosts, key, *salt);
                            }});
  });
}

Result<Json> export_to(const std::string& path, const HostListPlace& hosts) {
  // Refused first, since system calls that take a C string would end the path at the NUL and open
  // another file.
  if (has_nul(path)) return fail(std::string(kNulInPathText));
  auto bundle = build_export_bundle(hosts);
  if (!bundle) return fail(bundle.error());
  // A new bundle file is the user's alone (it holds the host list); an
  // existing one keeps its mode, and a link the user chose is written through.
  auto text = stored_json_text(*bundle);
  if (!text) return fail(text.error());
  auto written = platform::write_file_contents(path, *text, kBundleFileMode);
  if (!written) return fail(written.error().text);
  return Json();
}

Result<Json> import_from(const std::string& path, bool merge, const HostListPlace& hosts) {
  if (has_nul(path)) return fail(std::string(kNulInPathText));
  auto bytes = platform::read_user_file(path, kMaxBundleFileBytes);
  if (!bytes) return fail(bytes.error().text);
  // Size, encoding and syntax are all settled before apply_import_bundle runs, so a file that
  // fails one of them changes no document.
  if (!valid_utf8(*bytes)) return fail(kNotUtf8Text);
  auto bundle = parse_json_text(*bytes);
  if (!bundle) return fail(bundle.error());
  return null_or_failure(apply_import_bundle(*bundle, merge, hosts));
}

// These namespace-scope objects register their commands as they are constructed, during static
// initialization.
const lib::BodyRegistration export_bundle_body{"export_bundle", [](const lib::Call& c) {
  return with_host_list(c, kLockedExportText, [](const HostListPlace& hosts) { return build_export_bundle(hosts); });
}};
const lib::BodyRegistration export_bundle_to_body{"export_bundle_to", [](const lib::Call& c) {
  return with_host_list(c, kLockedExportText,
                        [&](const HostListPlace& hosts) { return export_to(c.args.text("path"), hosts); });
}};
const lib::BodyRegistration import_bundle_body{"import_bundle", [](const lib::Call& c) {
  return with_host_list(c, kLockedImportText, [&](const HostListPlace& hosts) {
    return null_or_failure(apply_import_bundle(c.args.json("bundle"), c.args.boolean("merge"), hosts));
  });
}};
const lib::BodyRegistration import_bundle_from_body{"import_bundle_from", [](const lib::Call& c) {
  return with_host_list(c, kLockedImportText, [&](const HostListPlace& hosts) {
    return import_from(c.args.text("path"), c.args.boolean("merge"), hosts);
  });
}};

}  // namespace
}  // namespace pelko_lib::config
