/*
 * Keeps secrets in a map keyed by service, account and accessibility, with each operation under
 * one mutex. A set failure is returned by store, lookup and remove before the map is touched,
 * while itemCount and item ignore it, so tests can still inspect the contents.
 */
#include "testing/fake_secret_store.h"

namespace kx::testing {

std::optional<Error> FakeSecretStore::store(const SecretItemQuery& query, const Bytes& value) {
  std::lock_guard lock(mutex_);
  if (failure_) return failure_;
  // Storing under an existing key replaces its value.
  items_[keyOf(query)] = value;
  return std::nullopt;
}

Result<Bytes> FakeSecretStore::lookup(const SecretItemQuery& query) {
  std::lock_guard lock(mutex_);
  if (failure_) return *failure_;
  auto it = items_.find(keyOf(query));
  if (it == items_.end()) return secretStoreError(SecretStoreErrorCode::notFound, "lookup: no matching item");
  return it->second;
}

std::optional<Error> FakeSecretStore::remove(const SecretItemQuery& query) {
  std::lock_guard lock(mutex_);
  if (failure_) return failure_;
  // An erase count of 0 means no item matched, which is reported as notFound.
  if (items_.erase(keyOf(query)) == 0) return secretStoreError(SecretStoreErrorCode::notFound, "remove: no matching item");
  return std::nullopt;
}

void FakeSecretStore::failWith(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

size_t FakeSecretStore::itemCount() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::optional<Bytes> FakeSecretStore::item(const SecretItemQuery& query) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(keyOf(query));
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kx::testing
