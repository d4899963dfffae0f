#pragma once
// An in-memory SecretStore with the secret service's matching rules (service,
// account and accessibility all match; storing replaces), and a switch that
// makes every call fail as a missing service does.
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "platform/secret_store.h"

namespace kx::testing {

class FakeSecretStore final : public SecretStore {
 public:
  std::optional<Error> store(const SecretItemQuery& query, const Bytes& value) override;
  Result<Bytes> lookup(const SecretItemQuery& query) override;
  std::optional<Error> remove(const SecretItemQuery& query) override;

  // Every later call answers this error (none restores normal service).
  void failWith(std::optional<Error> error);
  size_t itemCount() const;
  // The raw value of an item, for checking what a caller wrote.
  std::optional<Bytes> item(const SecretItemQuery& query) const;

 private:
  using Key = std::tuple<std::string, std::string, SecretAccessibility>;
  static Key keyOf(const SecretItemQuery& query) { return {query.service, query.account, query.accessible}; }

  mutable std::mutex mutex_;
  std::map<Key, Bytes> items_;
  std::optional<Error> failure_;
};

}  // namespace kx::testing
