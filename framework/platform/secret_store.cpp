/*
 * Keeps the process-wide secret store, built by makeLibsecretStore on the first call unless a test
 * set one. It maps accessibility values and error codes onto the names and the error domain used
 * elsewhere.
 */
#include "platform/secret_store.h"

#include <mutex>

namespace kx {

namespace {
std::mutex gStoreMutex;
std::shared_ptr<SecretStore> gStore;
}  // namespace

const char* secretAccessibilityName(SecretAccessibility accessibility) {
  switch (accessibility) {
    case SecretAccessibility::afterFirstUnlock:
      return "afterFirstUnlock";
    case SecretAccessibility::whenUnlocked:
      return "whenUnlocked";
  }
  // Reached only for a value outside the enum; it falls back to the default accessibility's name.
  return "afterFirstUnlock";
}

std::shared_ptr<SecretStore> secretStore() {
  std::lock_guard lock(gStoreMutex);
  if (!gStore) gStore = makeLibsecretStore();
  return gStore;
}

void setSecretStoreForTesting(std::shared_ptr<SecretStore> store) {
  std::lock_guard lock(gStoreMutex);
  gStore = std::move(store);
}

Error secretStoreError(SecretStoreErrorCode code, std::string message) {
  return Error::make(kSecretStoreErrorDomain, static_cast<int64_t>(code), std::move(message));
}

}  // namespace kx
