#pragma once
// Keychain stores: archived objects kept as generic-password items of the
// secret service, one item per key (service and account are both the key).
// Every failure is swallowed: a save that cannot reach the service leaves
// nothing behind, and a load answers none. Calls block on the secret
// service, so keep them off the run loop thread.
#include <string>

#include "base/value.h"
#include "platform/secret_store.h"

// The item a key stands for. The class is always a generic password (the only
// kind SecretStore keeps); the query names the rest.
using KXKeychainQuery = kx::SecretItemQuery;

class KXCastKeyChainStore {
 public:
  static KXKeychainQuery getKeychainQuery(const std::string& key);
  // Replaces the key's item with the object as a binary property list. A null
  // object (which no property list can hold) only removes the old item.
  static void save(const std::string& key, const kx::Value& object);
  // The stored object, or null when there is none or it cannot be read back.
  static kx::Value load(const std::string& key);
  static void deleteKeyData(const std::string& key);
};

// The older store: it keeps nothing and finds nothing, but still removes a
// key's item, so items left by KXCastKeyChainStore can be cleared through it.
class KXKeyChainStore {
 public:
  static KXKeychainQuery getKeychainQuery(const std::string& key);
  static void save(const std::string& key, const kx::Value& object);
  static kx::Value load(const std::string& key);
  static void deleteKeyData(const std::string& key);
};
