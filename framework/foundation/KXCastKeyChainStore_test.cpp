// The keychain stores over the in-memory secret store, and one round trip over
// a gnome-keyring the test starts on its own session bus (skipped, with the
// reason, where none can run).
#include "foundation/KXCastKeyChainStore.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/value_codec.h"
#include "testing/fake_secret_store.h"
#include "testing/private_secret_service.h"

namespace {

using kx::Value;

// Installs a fresh in-memory secret store for each test and removes it afterwards. Items never
// carry over between tests, and itemCount reflects only this test's saves.
class KeyChainStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { kx::setSecretStoreForTesting(fake_); }
  void TearDown() override { kx::setSecretStoreForTesting(nullptr); }

  std::shared_ptr<kx::testing::FakeSecretStore> fake_ = std::make_shared<kx::testing::FakeSecretStore>();
};

// Covers every value kind the stores must round-trip: non-ASCII text, bytes including 0x00 and
// 0xff, a boolean, nested arrays and dictionaries, and an integer next to a real of the same
// number.
Value sampleObject() {
  kx::Dictionary inner;
  inner.set("count", Value(3));
  inner.set("ratio", Value(3.0));
  kx::Dictionary root;
  root.set("name", Value("客厅 TV"));
  root.set("token", Value(kx::Bytes{0x00, 0x01, 0xfe, 0xff}));
  root.set("ok", Value(true));
  root.set("list", Value(kx::Array{Value(1), Value("two"), Value(inner)}));
  return Value(root);
}

// Both classes must address the same item for a key, which is what lets KXKeyChainStore delete
// items written by KXCastKeyChainStore.
TEST_F(KeyChainStoreTest, QueryNamesTheKeyAsServiceAndAccountAvailableAfterFirstUnlock) {
  for (const auto& query : {KXCastKeyChainStore::getKeychainQuery("com.quandel.token"),
                            KXKeyChainStore::getKeychainQuery("com.quandel.token")}) {
    EXPECT_EQ(query.service, "com.quandel.token");
    EXPECT_EQ(query.account, "com.quandel.token");
    EXPECT_EQ(query.accessible, kx::SecretAccessibility::afterFirstUnlock);
  }
}

// Each object gets its own key, so the final count must equal the number of objects. The type
// check catches an integer coming back as a real.
TEST_F(KeyChainStoreTest, SavedObjectsLoadBackUnchanged) {
  const std::vector<Value> objects = {sampleObject(), Value("plain text"), Value(42), Value(42.0),
                                      Value(kx::Bytes{}), Value(kx::Array{}), Value(false)};
  for (size_t i = 0; i < objects.size(); ++i) {
    const std::string key = "key" + std::to_string(i);
    KXCastKeyChainStore::save(key, objects[i]);
    Value loaded = KXCastKeyChainStore::load(key);
    EXPECT_EQ(loaded, objects[i]) << i << ": " << loaded.description();
    EXPECT_EQ(loaded.type(), objects[i].type()) << i;  // 42 stays an integer, 42.0 a real
  }
  EXPECT_EQ(fake_->itemCount(), objects.size());
}

// Reads the raw item to check the stored format: it starts with the binary property list header
// and parses back to the saved object.
TEST_F(KeyChainStoreTest, TheItemHoldsABinaryPropertyListUnderTheKeysQuery) {
  KXCastKeyChainStore::save("k", sampleObject());
  auto raw = fake_->item(KXCastKeyChainStore::getKeychainQuery("k"));
  ASSERT_TRUE(raw);
  ASSERT_GE(raw->size(), 8u);
  EXPECT_EQ(std::string(raw->begin(), raw->begin() + 8), "bplist00");
  EXPECT_EQ(*kx::parsePropertyList(*raw), sampleObject());
}

// save removes the old item before storing, so one key keeps exactly one item.
TEST_F(KeyChainStoreTest, SavingAgainReplacesTheObject) {
  KXCastKeyChainStore::save("k", Value("first"));
  KXCastKeyChainStore::save("k", Value("second"));
  EXPECT_EQ(KXCastKeyChainStore::load("k"), Value("second"));
  EXPECT_EQ(fake_->itemCount(), 1u);
}

// A null value cannot be archived, so after the remove nothing is stored and load answers null.
TEST_F(KeyChainStoreTest, SavingNullOnlyRemovesTheOldObject) {
  KXCastKeyChainStore::save("k", Value("first"));
  KXCastKeyChainStore::save("k", Value());
  EXPECT_TRUE(KXCastKeyChainStore::load("k").isNull());
  EXPECT_EQ(fake_->itemCount(), 0u);
}

// Bypasses save and puts bytes straight into the fake. Empty data, a bare header, a header
// followed by junk, an XML start and arbitrary bytes must all load as null.
TEST_F(KeyChainStoreTest, LoadAnswersNoneForMissingOrUnreadableItems) {
  EXPECT_TRUE(KXCastKeyChainStore::load("missing").isNull());
  const std::vector<kx::Bytes> unreadable = {
      {},
      {'b', 'p', 'l', 'i', 's', 't', '0', '0'},
      {'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
      {'<', '?', 'x', 'm', 'l'},
      {0x00, 0x01, 0x02},
  };
  for (size_t i = 0; i < unreadable.size(); ++i) {
    ASSERT_FALSE(fake_->store(KXCastKeyChainStore::getKeychainQuery("bad"), unreadable[i]));
    EXPECT_TRUE(KXCastKeyChainStore::load("bad").isNull()) << i;
  }
}

// Deleting a key that was never saved must do nothing and must leave other items in place.
TEST_F(KeyChainStoreTest, DeleteKeyDataRemovesOnlyThatKey) {
  KXCastKeyChainStore::save("a", Value("A"));
  KXCastKeyChainStore::save("b", Value("B"));
  KXCastKeyChainStore::deleteKeyData("a");
  KXCastKeyChainStore::deleteKeyData("never-saved");
  EXPECT_TRUE(KXCastKeyChainStore::load("a").isNull());
  EXPECT_EQ(KXCastKeyChainStore::load("b"), Value("B"));
}

// While the fake fails every call, the second save stores nothing and both deletes do nothing.
// Once failures stop, the first value is still there, which shows the failed save did not erase
// it.
TEST_F(KeyChainStoreTest, FailuresOfTheSecretServiceAreSwallowed) {
  KXCastKeyChainStore::save("k", Value("kept"));
  fake_->failWith(kx::secretStoreError(kx::SecretStoreErrorCode::unavailable, "no service"));
  KXCastKeyChainStore::save("k", Value("lost"));
  EXPECT_TRUE(KXCastKeyChainStore::load("k").isNull());
  KXCastKeyChainStore::deleteKeyData("k");
  KXKeyChainStore::deleteKeyData("k");
  fake_->failWith(std::nullopt);
  EXPECT_EQ(KXCastKeyChainStore::load("k"), Value("kept"));
}

// The older store's save and load do nothing, yet its delete removes the item KXCastKeyChainStore
// wrote.
TEST_F(KeyChainStoreTest, TheOlderStoreKeepsNothingButStillDeletes) {
  KXKeyChainStore::save("k", Value("ignored"));
  EXPECT_EQ(fake_->itemCount(), 0u);
  KXCastKeyChainStore::save("k", Value("stored"));
  EXPECT_TRUE(KXKeyChainStore::load("k").isNull());
  KXKeyChainStore::deleteKeyData("k");
  EXPECT_TRUE(KXCastKeyChainStore::load("k").isNull());
  EXPECT_EQ(fake_->itemCount(), 0u);
}

// Runs against a real secret service that the test starts privately; it skips, with the reported
// failure, where none can start.
TEST(KeyChainStoreOnSecretService, RoundTripThroughGnomeKeyring) {
  kx::testing::PrivateSecretService service;
  if (!service.running()) GTEST_SKIP() << "no private secret service here: " << service.failure();
  kx::setSecretStoreForTesting(kx::makeLibsecretStore());
  KXCastKeyChainStore::save("com.quandel.castsdk.test", sampleObject());
  EXPECT_EQ(KXCastKeyChainStore::load("com.quandel.castsdk.test"), sampleObject());
  EXPECT_TRUE(KXKeyChainStore::load("com.quandel.castsdk.test").isNull());
  KXCastKeyChainStore::save("com.quandel.castsdk.test", Value("replaced"));
  EXPECT_EQ(KXCastKeyChainStore::load("com.quandel.castsdk.test"), Value("replaced"));
  KXKeyChainStore::deleteKeyData("com.quandel.castsdk.test");
  EXPECT_TRUE(KXCastKeyChainStore::load("com.quandel.castsdk.test").isNull());
  kx::setSecretStoreForTesting(nullptr);  // drops the bus connection before the bus stops
}

}  // namespace
