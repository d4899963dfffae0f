/*
 * Exercises Settings against a temporary storage folder held by ScopedSettingsRoot: per-domain
 * persistence and reload, recovery from a corrupt file, confinement of domain file names,
 * concurrent writers, and protocol defaults with overrides; a last test checks the digest, hex and
 * random-byte helpers. Tests call setStorageRoot with the same folder to drop cached contents and
 * make the next access read the file again, as a fresh process would.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/digest.h"
#include "base/settings.h"
#include "base/value_codec.h"
#include "testing/test_env.h"

using kx::Settings;
using kx::Value;

TEST(Settings, PersistsPerDomainAndReloads) {
  kx::testing::ScopedSettingsRoot root;
  Settings& s = Settings::suite("group.quandel.com.screenmat");
  EXPECT_TRUE(s.object("cu").isNull());
  // set writes the file at once, so it can be parsed straight from disk below; "cu" stays a string
  // even though it looks numeric.
  ASSERT_TRUE(s.set("cu", Value("-12345")));
  ASSERT_TRUE(s.set("n", Value(3)));
  EXPECT_TRUE(std::filesystem::exists(root.path() / "group.quandel.com.screenmat.plist"));
  auto parsed = kx::parsePropertyList([&] {
    std::ifstream in(root.path() / "group.quandel.com.screenmat.plist");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*(*parsed)["cu"].asString(), "-12345");
  EXPECT_TRUE((*parsed)["n"].isInteger());
  // A fresh read (as another process would do) sees the same values.
  Settings::setStorageRoot(root.path());
  EXPECT_EQ(s.string("cu").value_or(""), "-12345");
  EXPECT_TRUE(s.remove("cu"));
  EXPECT_FALSE(s.string("cu"));
  // Another domain has its own file, so keys do not leak between suites.
  EXPECT_FALSE(Settings::suite("other").contains("n"));
}

TEST(Settings, CorruptFileReadsAsEmptyAndIsReplacedOnWrite) {
  kx::testing::ScopedSettingsRoot root;
  std::ofstream(root.path() / "broken.plist") << "<plist><dict><key>x";
  // Set before the first access so the domain reads the corrupt file instead of any cached
  // contents.
  Settings::setStorageRoot(root.path());
  Settings& s = Settings::suite("broken");
  EXPECT_TRUE(s.snapshot().empty());
  // The write replaces the broken file entirely, and the reload below reads it back.
  EXPECT_TRUE(s.set("k", Value(true)));
  Settings::setStorageRoot(root.path());
  EXPECT_TRUE(s.boolean("k"));
}

TEST(Settings, DomainNamesCannotEscapeTheFolder) {
  kx::testing::ScopedSettingsRoot root;
  Settings& s = Settings::suite("../../etc/evil");
  // The sanitised stem is one path component, so the file lands directly in the root.
  EXPECT_EQ(s.path().parent_path(), root.path());
}

TEST(Settings, ConcurrentWritersLoseNothing) {
  kx::testing::ScopedSettingsRoot root;
  Settings& s = Settings::suite("concurrent");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each set loads, changes and writes under the domain's mutex, so all 100 distinct keys from
      // the four threads reach the file.
      for (int i = 0; i < 25; ++i) s.set("k" + std::to_string(t) + "_" + std::to_string(i), Value(i));
    });
  for (auto& th : threads) th.join();
  Settings::setStorageRoot(root.path());
  EXPECT_EQ(s.snapshot().size(), 100u);
}

TEST(Settings, ProtocolDefaultsAndOverrides) {
  kx::testing::ScopedSettingsRoot root;
  // Nothing is stored yet, so this comes from a default registered elsewhere with
  // KX_PROTOCOL_DEFAULT.
  EXPECT_EQ(kx::protocolSettingString("reportColumnOrder"), "52071463");
  // A stored value in the protocol domain overrides the registered default.
  Settings::suite(kx::kProtocolSettingsDomain).set("reportColumnOrder", Value("01234567"));
  EXPECT_EQ(kx::protocolSettingString("reportColumnOrder"), "01234567");
  EXPECT_TRUE(kx::protocolSetting("no.such.key").isNull());
  // Every registered default must carry documentation text.
  for (auto& [key, entry] : kx::protocolDefaults()) EXPECT_FALSE(entry.second.empty()) << key << " has no documentation";
}

TEST(Digest, KnownAnswers) {
  EXPECT_EQ(kx::hexLower(kx::md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(kx::hexLower(kx::md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(kx::hexLower(kx::md5("message digest")), "f96b697d7cb7938d525a2f31aaf161d0");
  EXPECT_EQ(kx::hexLower(kx::sha1("abc", 3)), "a9993e364706816aba3e25717850c26c9cd0d89d");
  std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(kx::hexLower(kx::sha1(two.data(), two.size())), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(kx::hexLower(kx::sha512("abc", 3)),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643c"
            "e80e2a9ac94fa54ca49f");
  std::string million(1000000, 'a');
  EXPECT_EQ(kx::hexLower(kx::sha1(million.data(), million.size())), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  std::vector<uint8_t> out;
  // hexDecode fills out from pairs of hex digits and returns false for a non-hex character or an
  // odd length.
  EXPECT_TRUE(kx::hexDecode("00ff10", out));
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 255, 16}));
  EXPECT_FALSE(kx::hexDecode("0g", out));
  EXPECT_FALSE(kx::hexDecode("abc", out));
  auto r1 = kx::randomBytes(32), r2 = kx::randomBytes(32);
  // Two 32-byte draws are expected to differ.
  EXPECT_NE(r1, r2);
}
