// The secret-service backend of SecretStore. Items carry our own schema, so a
// search never matches another application's items; the value goes over the
// service's session as bytes and is copied out of libsecret's buffer once.
//
// The store opens its own service proxy instead of using libsecret's
// process-wide one: that one keeps the session bus connection alive even after
// a disconnect, so once its bus has gone (a restarted session, a test's private
// bus) the process could never reach a new one. Ours is the connection's only
// holder; when its connection has closed it is dropped, and the next call
// connects afresh to the bus DBUS_SESSION_BUS_ADDRESS names then.
#include <libsecret/secret.h>

#include <mutex>

#include "platform/secret_store.h"

namespace kx {

namespace {

const SecretSchema* itemSchema() {
  static const SecretSchema schema = {
      "com.quandel.KXDeskbeamWork.GenericPassword",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"accessible", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// libsecret reports a missing service or bus through GIO's and D-Bus's
// domains and refusals through its own.
Error errorFrom(GError* error, const char* operation) {
  SecretStoreErrorCode code = SecretStoreErrorCode::failed;
  if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) code = SecretStoreErrorCode::unavailable;
  Error result = secretStoreError(code, std::string(operation) + ": " + (error->message ? error->message : ""));
  g_error_free(error);
  return result;
}

// The schema's attributes for one item, as libsecret takes them.
class Attributes {
 public:
  explicit Attributes(const SecretItemQuery& query) : table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_, const_cast<char*>("service"), const_cast<char*>(query.service.c_str()));
    g_hash_table_insert(table_, const_cast<char*>("account"), const_cast<char*>(query.account.c_str()));
    g_hash_table_insert(table_, const_cast<char*>("accessible"),
                        const_cast<char*>(secretAccessibilityName(query.accessible)));
  }
  ~Attributes() { g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* get() const { return table_; }

 private:
  GHashTable* table_;
};

class LibsecretStore final : public SecretStore {
 public:
  ~LibsecretStore() override {
    std::lock_guard lock(mutex_);
    dropConnection();
  }

  std::optional<Error> store(const SecretItemQuery& query, const Bytes& value) override {
    std::lock_guard lock(mutex_);
    GError* error = nullptr;
    SecretService* service = connect(&error);
    if (!service) return errorFrom(error, "store");
    // An empty buffer still needs a valid pointer for the service's session.
    static const char kEmpty = 0;
    const char* data = value.empty() ? &kEmpty : reinterpret_cast<const char*>(value.data());
    SecretValue* secret = secret_value_new(data, static_cast<gssize>(value.size()), "application/octet-stream");
    Attributes attributes(query);
    gboolean stored = secret_service_store_sync(service, itemSchema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                query.service.c_str(), secret, nullptr, &error);
    secret_value_unref(secret);
    if (error) return errorFrom(error, "store");
    if (!stored) return secretStoreError(SecretStoreErrorCode::failed, "store: the secret service did not keep the item");
    return std::nullopt;
  }

  Result<Bytes> lookup(const SecretItemQuery& query) override {
    std::lock_guard lock(mutex_);
    GError* error = nullptr;
    SecretService* service = connect(&error);
    if (!service) return errorFrom(error, "lookup");
    Attributes attributes(query);
    SecretValue* secret = secret_service_lookup_sync(service, itemSchema(), attributes.get(), nullptr, &error);
    if (error) {
      if (secret) secret_value_unref(secret);
      return errorFrom(error, "lookup");
    }
    if (!secret) return secretStoreError(SecretStoreErrorCode::notFound, "lookup: no matching item");
    gsize length = 0;
    const gchar* data = secret_value_get(secret, &length);
    Bytes value(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + length);
    secret_value_unref(secret);
    return value;
  }

  std::optional<Error> remove(const SecretItemQuery& query) override {
    std::lock_guard lock(mutex_);
    GError* error = nullptr;
    SecretService* service = connect(&error);
    if (!service) return errorFrom(error, "remove");
    Attributes attributes(query);
    gboolean removed = secret_service_clear_sync(service, itemSchema(), attributes.get(), nullptr, &error);
    if (error) return errorFrom(error, "remove");
    if (!removed) return secretStoreError(SecretStoreErrorCode::notFound, "remove: no matching item");
    return std::nullopt;
  }

 private:
  // The store's own service proxy (never libsecret's process-wide one), opened
  // on first use and again after its bus connection has closed.
  SecretService* connect(GError** error) {
    if (service_ && g_dbus_connection_is_closed(g_dbus_proxy_get_connection(G_DBUS_PROXY(service_)))) dropConnection();
    if (!service_) service_ = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, error);
    return service_;
  }

  void dropConnection() {
    if (service_) g_object_unref(service_);
    service_ = nullptr;
  }

  std::mutex mutex_;
  SecretService* service_ = nullptr;
};

}  // namespace

std::shared_ptr<SecretStore> makeLibsecretStore() { return std::make_shared<LibsecretStore>(); }

}  // namespace kx
