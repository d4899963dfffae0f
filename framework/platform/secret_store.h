#pragma once
// SecretStore: generic-password items kept by the desktop's secret service,
// found by service and account. Values are opaque bytes; nothing here ever
// writes a value to a file, a log or an error text.
//
// The real backend talks to the secret service (libsecret over D-Bus) with
// synchronous calls, so callers must stay off the run loop thread: a locked
// collection may wait on the desktop's unlock prompt.
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/value.h"

namespace kx {

inline constexpr const char* kSecretStoreErrorDomain = "KXSecretStoreErrorDomain";

enum class SecretStoreErrorCode : int64_t {
  notFound = 1,     // no item matches
  unavailable = 2,  // no secret service answers (no session bus, no service, D-Bus failure)
  failed = 3,       // the service refused (locked collection, dismissed prompt, bad item)
};

// When the item may be read. The desktop unlocks a whole collection at log-in,
// so this is kept as an attribute of the item and matched like the others:
// an item stored with one accessibility is not found with another.
enum class SecretAccessibility { afterFirstUnlock, whenUnlocked };
const char* secretAccessibilityName(SecretAccessibility accessibility);

struct SecretItemQuery {
  std::string service;
  std::string account;
  SecretAccessibility accessible = SecretAccessibility::afterFirstUnlock;
  bool operator==(const SecretItemQuery&) const = default;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Adds the item, replacing one with the same service, account and accessibility.
  virtual std::optional<Error> store(const SecretItemQuery& query, const Bytes& value) = 0;
  // The value of the first matching item; notFound when none matches.
  virtual Result<Bytes> lookup(const SecretItemQuery& query) = 0;
  // Removes every matching item; notFound when none matched.
  virtual std::optional<Error> remove(const SecretItemQuery& query) = 0;
};

// The store the framework uses: the libsecret backend unless a test set another.
std::shared_ptr<SecretStore> secretStore();
// Tests put a fake (or a backend on a private bus) in place; nullptr restores the default.
void setSecretStoreForTesting(std::shared_ptr<SecretStore> store);

// The libsecret backend on the session bus named by DBUS_SESSION_BUS_ADDRESS.
// Destroying it releases its service proxy and with it the bus connection, so
// a test can stop its private bus afterwards.
std::shared_ptr<SecretStore> makeLibsecretStore();

Error secretStoreError(SecretStoreErrorCode code, std::string message);

}  // namespace kx
