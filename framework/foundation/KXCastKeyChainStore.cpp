#include "foundation/KXCastKeyChainStore.h"

#include "base/value_codec.h"

namespace {

KXKeychainQuery queryFor(const std::string& key) {
  return KXKeychainQuery{key, key, kx::SecretAccessibility::afterFirstUnlock};
}

}  // namespace

KXKeychainQuery KXCastKeyChainStore::getKeychainQuery(const std::string& key) { return queryFor(key); }

void KXCastKeyChainStore::save(const std::string& key, const kx::Value& object) {
  auto store = kx::secretStore();
  KXKeychainQuery query = getKeychainQuery(key);
  (void)store->remove(query);
  // The original gated writing the item's data on the OS release that brought
  // the keychain call it needed; the secret service always takes data, so the
  // data is always written (a Linux VERSION_ID such as "10" is no macOS version).
  auto archive = kx::toBinaryPropertyList(object);
  if (!archive) return;
  (void)store->store(query, *archive);
}

kx::Value KXCastKeyChainStore::load(const std::string& key) {
  auto data = kx::secretStore()->lookup(getKeychainQuery(key));
  if (!data) return kx::Value();
  auto object = kx::parsePropertyList(*data);
  if (!object) return kx::Value();
  return std::move(*object);
}

void KXCastKeyChainStore::deleteKeyData(const std::string& key) {
  (void)kx::secretStore()->remove(getKeychainQuery(key));
}

KXKeychainQuery KXKeyChainStore::getKeychainQuery(const std::string& key) { return queryFor(key); }

void KXKeyChainStore::save(const std::string&, const kx::Value&) {}

kx::Value KXKeyChainStore::load(const std::string&) { return kx::Value(); }

void KXKeyChainStore::deleteKeyData(const std::string& key) {
  (void)kx::secretStore()->remove(getKeychainQuery(key));
}
