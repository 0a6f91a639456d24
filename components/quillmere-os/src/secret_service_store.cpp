/*
 * Stores credentials in the desktop's Secret Service through libsecret's synchronous calls, so
 * each method blocks until the keyring answers. Every call builds a table of attributes, service
 * plus usually account, which identifies the entry; the schema tells libsecret their types.
 * Failures arrive as a GError and are sorted by from_gerror into locked, unavailable or failed,
 * while a missing entry is recognised by an empty answer without an error. The C objects are
 * reference counted and must be released here.
 */
#include "quillmere/os/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <algorithm>

#include "quillmere/os/profile_dir.hpp"

namespace quillmere::os {
namespace {

// Saved with each entry and compared in lookups, so changing this name would leave existing
// credentials unfound.
constexpr const char* kSchemaName = "com.tarvexo.workspace.migration.Credential";
constexpr const char* kContentType = "application/octet-stream";

// Frees the GError on each way out of a method. libsecret requires the pointer to be null before
// the call, which the initialiser ensures.
struct GErrorHolder {
    GError* error = nullptr;
    ~GErrorHolder() {
        if (error != nullptr)
            g_error_free(error);
    }
};

// Attribute tables borrow the caller's strings; they live only for one synchronous call.
struct Attributes {
    // Created without free functions: the table holds bare pointers to the two strings below and
    // to literal keys, and releasing it leaves those alone.
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    std::string service;
    std::string account;
    ~Attributes() { g_hash_table_unref(table); }
};

// Returned on the heap because the table points into the strings of this very object. Moving the
// struct would move short strings, which are stored inside it, and leave the pointers dangling.
std::unique_ptr<Attributes> attributes(std::string_view service, std::string_view account,
                                       bool with_account) {
    auto a = std::make_unique<Attributes>();
    // The strings must have their final values before data() is taken, since a later assignment
    // could reallocate them.
    a->service = service;
    a->account = account;
    g_hash_table_insert(a->table, const_cast<char*>("service"), a->service.data());
    // Leaving the account out makes the table match all entries of the service, which is what
    // enumerate needs.
    if (with_account)
        g_hash_table_insert(a->table, const_cast<char*>("account"), a->account.data());
    return a;
}

// libsecret's messages describe the bus or the keyring, never the secret.
CredentialError from_gerror(const GError* error, const char* action) {
    const std::string detail =
        error != nullptr && error->message != nullptr ? error->message : "unknown error";
    // Checked before the general cases so that callers can tell a locked keyring, which the user
    // can unlock, from other failures.
    if (error != nullptr && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
        return CredentialError{CredentialError::Kind::Locked,
                               std::string("The system keyring is locked: ") + detail};
    // D-Bus and I/O errors mean the service could not be reached or did not answer properly. A
    // missing error is put in the same group.
    const bool unreachable =
        error == nullptr || error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR;
    if (unreachable) {
        return CredentialError{
            CredentialError::Kind::Unavailable,
            std::string("The system keyring (Secret Service) is not available: ") + detail};
    }
    return CredentialError{CredentialError::Kind::Failed,
                           std::string("The system keyring could not ") + action + ": " + detail};
}

CredentialError entry_not_found(std::string_view service, std::string_view account) {
    return CredentialError{CredentialError::Kind::NotFound,
                           "No credential " + std::string(account) + " of " + std::string(service)};
}

}  // namespace

// Both attributes are declared as strings, and the final nullptr ends the variable argument list.
// The schema is built once per store and shared by its calls.
struct SecretServiceStore::Schema {
    SecretSchema* schema = secret_schema_new(kSchemaName, SECRET_SCHEMA_NONE, "service",
                                             SECRET_SCHEMA_ATTRIBUTE_STRING, "account",
                                             SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    ~Schema() { secret_schema_unref(schema); }
};

SecretServiceStore::SecretServiceStore() : schema_(std::make_unique<Schema>()) {}
// Defined here because the unique_ptr needs the complete Schema type to delete it.
SecretServiceStore::~SecretServiceStore() = default;

std::expected<void, CredentialError> SecretServiceStore::write(std::string_view service,
                                                               std::string_view account,
                                                               const Secret& secret) {
    auto attrs = attributes(service, account, true);
    // Keyring managers show the label to the user, so it names the service and account but not the
    // secret.
    const std::string label =
        std::string(kApplicationId) + ": " + std::string(service) + " " + std::string(account);
    // The explicit length lets the secret contain zero bytes. libsecret makes its own copy, which
    // is released below before the result is checked, so that both outcomes free it.
    SecretValue* value =
        secret_value_new(secret.bytes().data(), static_cast<gssize>(secret.size()), kContentType);
    GErrorHolder error;
    // An entry in the collection with the same attributes is updated rather than doubled.
    const gboolean stored =
        secret_password_storev_binary_sync(schema_->schema, attrs->table, SECRET_COLLECTION_DEFAULT,
                                           label.c_str(), value, nullptr, &error.error);
    secret_value_unref(value);
    if (!stored)
        return std::unexpected(from_gerror(error.error, "store the credential"));
    return {};
}

std::expected<Secret, CredentialError> SecretServiceStore::read(std::string_view service,
                                                                std::string_view account) {
    auto attrs = attributes(service, account, true);
    GErrorHolder error;
    SecretValue* value =
        secret_password_lookupv_binary_sync(schema_->schema, attrs->table, nullptr, &error.error);
    // The error is checked first because a null value alone is ambiguous: with an error the lookup
    // failed, without one nothing matched.
    if (error.error != nullptr)
        return std::unexpected(from_gerror(error.error, "read the credential"));
    if (value == nullptr)
        return std::unexpected(entry_not_found(service, account));
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // bytes belongs to value, so the Secret has to be built before the reference is dropped.
    Secret secret(std::string_view(bytes, length));
    secret_value_unref(value);
    return secret;
}

std::expected<void, CredentialError> SecretServiceStore::remove(std::string_view service,
                                                                std::string_view account) {
    auto attrs = attributes(service, account, true);
    GErrorHolder error;
    const gboolean removed =
        secret_password_clearv_sync(schema_->schema, attrs->table, nullptr, &error.error);
    if (error.error != nullptr)
        return std::unexpected(from_gerror(error.error, "delete the credential"));
    // False without an error means that no entry matched, which is reported in the same way as in
    // read.
    if (!removed)
        return std::unexpected(entry_not_found(service, account));
    return {};
}

std::expected<std::vector<std::string>, CredentialError> SecretServiceStore::enumerate(
    std::string_view service, std::string_view prefix) {
    auto attrs = attributes(service, {}, false);
    GErrorHolder error;
    // Without SECRET_SEARCH_ALL the search would stop at one match. The flags do not ask for the
    // secrets to be loaded, as only the attributes are read here.
    GList* items = secret_password_searchv_sync(schema_->schema, attrs->table, SECRET_SEARCH_ALL,
                                                nullptr, &error.error);
    if (error.error != nullptr)
        return std::unexpected(from_gerror(error.error, "list the credentials"));
    std::vector<std::string> names;
    for (GList* at = items; at != nullptr; at = at->next) {
        // Returns a new reference, which is dropped at the end of the round. The name belongs to
        // this table, so it is copied into names before that.
        GHashTable* found = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(at->data));
        if (found == nullptr)
            continue;
        const auto* name = static_cast<const char*>(g_hash_table_lookup(found, "account"));
        if (name != nullptr && std::string_view(name).starts_with(prefix))
            names.emplace_back(name);
        g_hash_table_unref(found);
    }
    g_list_free_full(items, g_object_unref);
    // The service promises no order, and unique removes only neighbouring duplicates, so the sort
    // must come first: b, a, b becomes a, b, b and then a, b.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

}  // namespace quillmere::os

// GLib's D-Bus machinery under libsecret keeps per-process allocations alive until exit (async
// initialisation data, the shared bus connection). They are not ours to free; without this,
// every sanitizer run of a binary that uses the keyring would report them. Defined here so that
// it is linked exactly into the binaries that use this store.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgio-2.0.so\n"
           "leak:libsecret-1.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\n";
}
#endif
