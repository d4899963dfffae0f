// The same contract runs against the in-memory fake and against libsecret on
// a gnome-keyring the test starts on its own private session bus; the latter
// is skipped, with the reason, where no such daemon can run.
#include "platform/secret_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>

#include "testing/fake_secret_store.h"
#include "testing/private_secret_service.h"

namespace kx {
namespace {

enum class Backend { fake, secretService };

// 0 for success, else the store's error code (after checking its domain).
int64_t codeOf(const std::optional<Error>& error) {
  // A missing error means success (0). Any error must carry the store's domain, so a code from
  // another domain fails the test instead of being compared.
  if (!error) return 0;
  EXPECT_EQ(error->domain, kSecretStoreErrorDomain);
  return error->code;
}
template <class T>
int64_t codeOf(const Result<T>& result) {
  // A failed Result is turned into its error, so both overloads share the domain check.
  return result ? 0 : codeOf(std::optional<Error>(result.error()));
}
constexpr int64_t kNotFound = static_cast<int64_t>(SecretStoreErrorCode::notFound);
constexpr int64_t kUnavailable = static_cast<int64_t>(SecretStoreErrorCode::unavailable);

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

class SecretStoreContract : public ::testing::TestWithParam<Backend> {
 protected:
  // The fake needs no setup. The libsecret case starts a private secret service first and skips
  // the test, with its failure text, when that service is not running.
  void SetUp() override {
    if (GetParam() == Backend::fake) {
      store_ = std::make_shared<testing::FakeSecretStore>();
      return;
    }
    service_ = std::make_unique<testing::PrivateSecretService>();
    if (!service_->running()) GTEST_SKIP() << "no private secret service here: " << service_->failure();
    store_ = makeLibsecretStore();
  }
  void TearDown() override {
    store_.reset();  // drops libsecret's connection before the bus goes away
    service_.reset();
  }

  std::unique_ptr<testing::PrivateSecretService> service_;
  std::shared_ptr<SecretStore> store_;
};

TEST_P(SecretStoreContract, KeepsEveryByteOfTheValue) {
  // A fixed seed makes the 64 KiB of pseudo-random bytes the same on every run.
  std::mt19937 random(7);
  Bytes large(64 * 1024);
  for (auto& b : large) b = static_cast<uint8_t>(random());
  // The values cover an empty value, embedded zero bytes, bytes that are not valid UTF-8,
  // multi-byte UTF-8 text with a newline, and a large blob.
  const std::vector<Bytes> values = {
      {},
      {0x00},
      {0x00, 0xff, 0x00, 0x80},
      bytesOf("bplist00\xd1\x01\x02"),
      bytesOf("password with \xe2\x82\xac and \n newline"),
      large,
  };
  // All items are stored before any is read, so each lookup also shows that later stores did not
  // overwrite earlier items.
  for (size_t i = 0; i < values.size(); ++i) {
    // Each value gets its own account, item0 to item5, under one service.
    SecretItemQuery query{"com.example.values", "item" + std::to_string(i)};
    ASSERT_EQ(codeOf(store_->store(query, values[i])), 0) << i;
  }
  for (size_t i = 0; i < values.size(); ++i) {
    auto found = store_->lookup({"com.example.values", "item" + std::to_string(i)});
    ASSERT_TRUE(found) << i << ": " << found.error().description();
    EXPECT_EQ(*found, values[i]) << i;
  }
}

TEST_P(SecretStoreContract, StoringAgainReplacesOnlyThatItem) {
  SecretItemQuery first{"svc", "one"}, second{"svc", "two"};
  ASSERT_EQ(codeOf(store_->store(first, bytesOf("old"))), 0);
  ASSERT_EQ(codeOf(store_->store(second, bytesOf("other"))), 0);
  ASSERT_EQ(codeOf(store_->store(first, bytesOf("new"))), 0);
  EXPECT_EQ(*store_->lookup(first), bytesOf("new"));
  EXPECT_EQ(*store_->lookup(second), bytesOf("other"));
  // One item left after one removal: the second store did not add a duplicate.
  EXPECT_EQ(codeOf(store_->remove(first)), 0);
  EXPECT_EQ(codeOf(store_->lookup(first)), kNotFound);
}

TEST_P(SecretStoreContract, ServiceAccountAndAccessibilityAllMatch) {
  const SecretItemQuery stored{"com.example.svc", "alice", SecretAccessibility::afterFirstUnlock};
  ASSERT_EQ(codeOf(store_->store(stored, bytesOf("s3cret"))), 0);
  // Every query here differs from the stored one by account, by service, by accessibility, by a
  // service that is only a prefix, or by both keys being empty. None of them may match, for
  // reading or for removing.
  const std::vector<SecretItemQuery> others = {
      {"com.example.svc", "bob"},
      {"com.example.other", "alice"},
      {"com.example.svc", "alice", SecretAccessibility::whenUnlocked},
      {"com.example.sv", "alice"},
      {"", ""},
  };
  for (const auto& other : others) {
    EXPECT_EQ(codeOf(store_->lookup(other)), kNotFound) << other.service << "/" << other.account;
    EXPECT_EQ(codeOf(store_->remove(other)), kNotFound) << other.service << "/" << other.account;
  }
  // The failed lookups and removals left the stored item in place.
  EXPECT_EQ(*store_->lookup(stored), bytesOf("s3cret"));
}

TEST_P(SecretStoreContract, AwkwardKeysStayApart) {
  // Empty and blank keys, non-ASCII text, quote and wildcard characters and a 1000-character key,
  // each used as both service and account.
  const std::vector<std::string> keys = {"", " ", "com.quandel.castsdk", "ключ 🔑", "a\"b'c;DROP TABLE x;--",
                                         "*", std::string(1000, 'k')};
  for (size_t i = 0; i < keys.size(); ++i)
    ASSERT_EQ(codeOf(store_->store({keys[i], keys[i]}, bytesOf(std::to_string(i)))), 0) << i;
  // Each key must give back its own index, so no two keys were treated as the same item.
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(*store_->lookup({keys[i], keys[i]}), bytesOf(std::to_string(i))) << i;
}

TEST_P(SecretStoreContract, RemoveDeletesAndThenReportsNothingToRemove) {
  SecretItemQuery query{"svc", "acct"};
  // Removing from an empty store gives notFound, not success.
  EXPECT_EQ(codeOf(store_->remove(query)), kNotFound);
  ASSERT_EQ(codeOf(store_->store(query, bytesOf("v"))), 0);
  EXPECT_EQ(codeOf(store_->remove(query)), 0);
  EXPECT_EQ(codeOf(store_->lookup(query)), kNotFound);
  EXPECT_EQ(codeOf(store_->remove(query)), kNotFound);
}

// Every contract test runs twice, once named Fake and once named SecretService.
INSTANTIATE_TEST_SUITE_P(Backends, SecretStoreContract, ::testing::Values(Backend::fake, Backend::secretService),
                         [](const auto& info) { return info.param == Backend::fake ? "Fake" : "SecretService"; });

TEST(LibsecretStore, TheValueNeverReachesADiskFileInTheClear) {
  testing::PrivateSecretService service;
  if (!service.running()) GTEST_SKIP() << "no private secret service here: " << service.failure();
  // A distinctive marker string makes any clear-text copy easy to find in the keyring's files.
  const std::string marker = "kx-marker-4f1c9a7e-never-in-clear";
  {
    // The store lives only in this block and is destroyed before the keyring's files are scanned.
    auto store = makeLibsecretStore();
    ASSERT_EQ(codeOf(store->store({"svc", "acct"}, bytesOf(marker))), 0);
    ASSERT_EQ(*store->lookup({"svc", "acct"}), bytesOf(marker));
  }
  size_t filesSeen = 0;
  // Every regular file under the private service's folder is read whole and must not contain the
  // marker.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(service.folder())) {
    if (!entry.is_regular_file()) continue;
    ++filesSeen;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content.find(marker), std::string::npos) << entry.path();
  }
  EXPECT_GT(filesSeen, 0u);  // the keyring did write its (encrypted) file
}

TEST(LibsecretStore, AMissingSecretServiceIsAnErrorNotAHang) {
  // Only a session bus runs, with no keyring daemon on it, so every call must come back as
  // unavailable.
  testing::PrivateSecretService busOnly(/*withKeyring=*/false);
  if (!busOnly.running()) GTEST_SKIP() << "no private session bus here: " << busOnly.failure();
  auto store = makeLibsecretStore();
  EXPECT_EQ(codeOf(store->store({"svc", "acct"}, bytesOf("v"))), kUnavailable);
  EXPECT_EQ(codeOf(store->lookup({"svc", "acct"})), kUnavailable);
  EXPECT_EQ(codeOf(store->remove({"svc", "acct"})), kUnavailable);
  store.reset();
}

TEST(SecretStoreSelection, TestsCanPutAStoreInPlaceAndRestoreTheDefault) {
  auto fake = std::make_shared<testing::FakeSecretStore>();
  setSecretStoreForTesting(fake);
  // Selection returns the very object that was set.
  EXPECT_EQ(secretStore(), fake);
  // nullptr makes the next secretStore call build the libsecret backend again.
  setSecretStoreForTesting(nullptr);
  auto real = secretStore();
  EXPECT_NE(real, nullptr);
  EXPECT_NE(real, fake);
  EXPECT_EQ(secretStore(), real);  // chosen once, then kept
  // Drops the store built here so that later tests get a fresh one.
  setSecretStoreForTesting(nullptr);
}

}  // namespace
}  // namespace kx
