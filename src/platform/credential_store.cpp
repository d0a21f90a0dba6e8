/*
 * Reads, stores and deletes secrets through libsecret's blocking calls, each item being found by
 * its service and account texts. Every operation makes its own copies of the texts and a table
 * pointing into them, passes these with the one constant schema, and turns a GError into the
 * failure it returns. Nothing is cached between calls.
 */
#include "platform/credential_store.h"

#include <libsecret/secret.h>

#include <memory>

namespace pelko_lib::platform {
namespace {

// Without the schema's name among the attributes: items other programs store
// under the same two attributes are the same items.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.tuvo.pelko.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
  };
  return &s;
}

// These deleters let unique_ptr release the library's objects with its own functions on every
// return path.
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct TableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};

// Takes ownership of the error and frees it. The flag is true for I/O errors, D-Bus errors and a
// locked collection, and false for anything else, including a call that failed without giving an
// error.
CredentialFailure failure_of(GError* raw) {
  std::unique_ptr<GError, ErrorFree> error(raw);
  if (!error) return {false, "unknown error"};
  const bool no_access = error->domain == G_IO_ERROR || error->domain == G_DBUS_ERROR ||
                         (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED);
  return {no_access, error->message ? error->message : ""};
}

// The attributes as libsecret's *_v calls take them. The texts must outlive
// the table (it does not copy them).
std::unique_ptr<GHashTable, TableUnref> attributes(const std::string& service, const std::string& account) {
  std::unique_ptr<GHashTable, TableUnref> table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return table;
}

}  // namespace

CredentialResult<std::optional<std::string>> credential_read(std::string_view service, std::string_view account) {
  // The views need not end in a NUL and the table keeps bare pointers, so these copies must live
  // until the call returns.
  const std::string s(service), a(account);
  auto attrs = attributes(s, a);
  GError* error = nullptr;
  std::unique_ptr<SecretValue, ValueUnref> value(
      secret_password_lookupv_binary_sync(schema(), attrs.get(), nullptr, &error));
  if (error) return std::unexpected(failure_of(error));
  // No value and no error means that no item matched, which is not a failure; a stored empty
  // secret comes back as an empty string instead.
  if (!value) return std::optional<std::string>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // Built with the length, so a secret holding NUL bytes comes back whole.
  return std::optional<std::string>(std::string(bytes, length));
}

CredentialResult<void> credential_write(std::string_view service, std::string_view account, std::string_view label,
                                        std::string_view secret) {
  const std::string s(service), a(account), l(label);
  auto attrs = attributes(s, a);
  // The value copies the bytes into the library's secure memory.
  std::unique_ptr<SecretValue, ValueUnref> value(secret_value_new(secret.data(), secret.size(), "text/plain"));
  GError* error = nullptr;
  // An item already stored under the same attributes is updated rather than doubled.
  const gboolean ok = secret_password_storev_binary_sync(schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, l.c_str(),
                                                         value.get(), nullptr, &error);
  if (!ok || error) return std::unexpected(failure_of(error));
  return {};
}

CredentialResult<bool> credential_delete(std::string_view service, std::string_view account) {
  const std::string s(service), a(account);
  auto attrs = attributes(s, a);
  GError* error = nullptr;
  const gboolean removed = secret_password_clearv_sync(schema(), attrs.get(), nullptr, &error);
  if (error) return std::unexpected(failure_of(error));
  // False without an error means there was nothing to delete.
  return removed != FALSE;
}

}  // namespace pelko_lib::platform
