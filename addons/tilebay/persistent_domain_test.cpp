// The Dock's domain file as the add-on writes it and as the framework's
// Settings reads it (and the other way round), and the lock around edits.
#include "tilebay/persistent_domain.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "testing/test_env.h"

namespace {

// Points both readers at one temporary folder: PersistentDomain through XDG_CONFIG_HOME, the
// framework's Settings through setStorageRoot. They then share a single domain file.
class PersistentDomainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Remembered so TearDown can restore the caller's value; a variable that was unset before is
    // unset again afterwards.
    if (old) saved_ = old;
    ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
    // This must equal StorageRoot's "$XDG_CONFIG_HOME/KXDeskbeam", or the two sides would read
    // different files.
    kx::Settings::setStorageRoot(dir_.path() / "KXDeskbeam");
  }
  void TearDown() override {
    if (saved_) ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
  }
  kx::testing::TempDir dir_;
  std::optional<std::string> saved_;
};

// Returns the string under key, or an empty string when the key is absent or holds another type.
// The copy uses the stored length rather than a terminator.
std::string Text(plist_t dict, const char* key) {
  plist_t item = plist_dict_get_item(dict, key);
  if (!item || plist_get_node_type(item) != PLIST_STRING) return {};
  uint64_t n = 0;
  const char* p = plist_get_string_ptr(item, &n);
  return std::string(p, n);
}

}  // namespace

TEST_F(PersistentDomainTest, SameFileAsTheFrameworkSettingsBothWays) {
  PersistentDomain domain("com.apple.dock");
  // The paths must agree before the round trip below proves anything.
  EXPECT_EQ(domain.Path(), kx::Settings::suite("com.apple.dock").path());

  ASSERT_EQ(domain.Update([](plist_t d) {
    plist_dict_set_item(d, "written-by", plist_new_string("add-on"));
    plist_t apps = plist_new_array();
    plist_array_append_item(apps, plist_new_string("/Applications/Notes.app"));
    plist_dict_set_item(d, "persistent-apps", apps);
    return true;
  }), PersistentDomain::Result::kSaved);
  kx::Settings::setStorageRoot(dir_.path() / "KXDeskbeam");  // forget the cache: read the file again
  kx::Settings& settings = kx::Settings::suite("com.apple.dock");
  EXPECT_EQ(settings.string("written-by").value_or(""), "add-on");
  ASSERT_TRUE(settings.object("persistent-apps").isArray());

  // The framework now writes over the add-on's value, and the Read below must find the framework's
  // edit in the file.
  ASSERT_TRUE(settings.set("written-by", kx::Value("framework")));
  std::string seen;
  // A Read answers kUnchanged even though the body returns true.
  EXPECT_EQ(domain.Read([&](plist_t d) {
    seen = Text(d, "written-by");
    return true;  // ignored by a read
  }), PersistentDomain::Result::kUnchanged);
  EXPECT_EQ(seen, "framework");
}

// Four threads each append forty strings through Update. If two read-modify-writes interleaved,
// one append would be lost and the array would hold fewer than 4 × 40 = 160 entries.
TEST_F(PersistentDomainTest, ConcurrentEditsUnderTheLockLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kEdits = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      PersistentDomain domain("com.apple.dock");
      for (int i = 0; i < kEdits; ++i) {
        auto r = domain.Update([&](plist_t d) {
          plist_t apps = plist_dict_get_item(d, "persistent-apps");
          // The first edit to get the lock finds no array and creates it; every later edit appends
          // to that array.
          if (!apps) {
            apps = plist_new_array();
            plist_dict_set_item(d, "persistent-apps", apps);
          }
          plist_array_append_item(apps, plist_new_string((std::to_string(t) + ":" + std::to_string(i)).c_str()));
          return true;
        });
        ASSERT_EQ(r, PersistentDomain::Result::kSaved);
      }
    });
  }
  for (auto& th : threads) th.join();
  uint32_t count = 0;
  PersistentDomain("com.apple.dock").Read([&](plist_t d) {
    count = plist_array_get_size(plist_dict_get_item(d, "persistent-apps"));
    return false;
  });
  EXPECT_EQ(count, static_cast<uint32_t>(kThreads * kEdits));
  // Nothing but the domain and its lock is left in the folder.
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir_.path() / "KXDeskbeam")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"com.apple.dock.plist", "com.apple.dock.plist.lock"}));
}

TEST_F(PersistentDomainTest, AnOversizedOrForeignFileIsLeftAlone) {
  PersistentDomain domain("com.apple.dock");
  std::filesystem::create_directories(domain.Path().parent_path());
  {
    std::ofstream out(domain.Path(), std::ios::binary);
    // A 1 MiB block of spaces is written (kMaxDomainBytes >> 20) + 1 = 17 times, so the file is 17
    // MiB, one MiB over the limit.
    std::string block(1 << 20, ' ');
    for (size_t i = 0; i <= PersistentDomain::kMaxDomainBytes >> 20; ++i) out << block;
  }
  const auto size = std::filesystem::file_size(domain.Path());
  bool called = false;
  // ReadFile rejects the size before any parsing, so the body never runs and the file keeps its
  // size.
  EXPECT_EQ(domain.Update([&](plist_t) { return called = true; }), PersistentDomain::Result::kFailed);
  EXPECT_FALSE(called);
  EXPECT_EQ(std::filesystem::file_size(domain.Path()), size);

  std::filesystem::remove(domain.Path());
  // ReadFile's regular-file check fails on a folder, so even a Read fails instead of seeing an
  // empty domain.
  std::filesystem::create_directory(domain.Path());  // a folder where the file should be
  EXPECT_EQ(domain.Read([&](plist_t) { return called = true; }), PersistentDomain::Result::kFailed);
  EXPECT_FALSE(called);
}
