/*
 * Tests the identifier and hashing methods against fixed inputs. SetUp points the host's interface
 * source at the fixture's addresses and links vectors, and sets the application identifier through
 * the environment; TearDown undoes both. The lambdas read those vectors at each call, so a test
 * can change them between calls and see new results.
 */
#include "foundation/KXCastFoundationTool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "base/host_info.h"
#include "base/settings.h"
#include "foundation/report_scrambler.h"
#include "testing/test_env.h"

namespace {

// Expected values below were computed independently with Python's hashlib
// for this UUID and application identifier.
constexpr const char* kUUID = "0F2C5A66-8E1B-4C3D-9A7B-1234567890AB";

class FoundationToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KX_BUNDLE_IDENTIFIER", "com.quandel.deskbeam", 1);
    // The lambdas capture this, so they return the vectors' current contents at every call, not a
    // copy taken here.
    kx::host::setInterfaceSourceForTesting(kx::host::InterfaceSource{
        [this] { return addresses; }, [this] { return links; }});
  }
  void TearDown() override {
    // Restores the real source; otherwise a later call would run lambdas that point into this
    // destroyed fixture.
    kx::host::setInterfaceSourceForTesting(std::nullopt);
    unsetenv("KX_BUNDLE_IDENTIFIER");
  }
  kx::testing::ScopedSettingsRoot root;
  std::vector<kx::host::InterfaceAddress> addresses;
  // Pairs of interface name and MAC bytes; with eth0 listed here, getMacAddress finds a MAC.
  std::vector<std::pair<std::string, std::array<uint8_t, 6>>> links;
};

}  // namespace

// Checks the version-4 layout, that a second call returns the stored value, and that an empty
// stored value is replaced with a new UUID.
TEST_F(FoundationToolTest, UUIDIsCreatedOnceAndAnEmptyOneIsReplaced) {
  std::string a = KXCastFoundationTool::getUUID();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"))) << a;
  EXPECT_EQ(KXCastFoundationTool::getUUID(), a);
  // Writes an empty string under the key getUUID uses, a value getUUID treats as missing.
  kx::Settings::standard().set("com.quandel.castsdk", kx::Value(""));
  std::string b = KXCastFoundationTool::getUUID();
  EXPECT_NE(b, a);
  EXPECT_EQ(b.size(), 36u);
}

// Fixes the UUID so every derived identifier is deterministic; the expected values hold only for
// this UUID and the identifier set in SetUp.
TEST_F(FoundationToolTest, IdentifiersForAFixedUUID) {
  kx::Settings::standard().set("com.quandel.castsdk", kx::Value(kUUID));
  EXPECT_EQ(KXCastFoundationTool::getCU(), "1670959906");
  // getCU also stores its result in the group suite.
  EXPECT_EQ(kx::Settings::suite("group.quandel.com.screenmat").string("cu").value_or(""), "1670959906");
  EXPECT_EQ(KXCastFoundationTool::getCU64(), "-3570533838384860920");
  // No interface "en0": no MAC, empty IDFA, hid from the UUID.
  EXPECT_FALSE(KXCastFoundationTool::getMacAddress());
  EXPECT_EQ(KXCastFoundationTool::getIDFA(), "");
  EXPECT_EQ(KXCastFoundationTool::getHid(), "4C2EEE94C8A8AB0B02FACA6A5E6FE6B75");

  // Adding an eth0 link makes a MAC available. This switches the IDFA from empty to the MD5 of
  // AA:BB:CC:DD:EE:FF, and the hid prefix from 4 to 3.
  links = {{"eth0", {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}}};
  addresses = {{"eth0", false, "192.168.1.20", true, false}};
  EXPECT_EQ(KXCastFoundationTool::getMacAddress().value_or(""), "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(KXCastFoundationTool::getIDFA(), "6393cfc4ab6d416690b21278957aeab2");
  EXPECT_EQ(KXCastFoundationTool::getHid(), "326B28B25D4CFF0D685D75B1E4DA27751");
}

// The expected FNV values include the final mixing steps, so they differ from plain FNV-1a. The
// emoji case checks that both surrogate units are hashed.
TEST_F(FoundationToolTest, HashHelpers) {
  EXPECT_EQ(KXCastFoundationTool::intFNVHash(""), -1494218850);
  EXPECT_EQ(KXCastFoundationTool::intFNVHash("abc"), -34757373);
  EXPECT_EQ(KXCastFoundationTool::intFNVHash("中文"), -631759705);
  EXPECT_EQ(KXCastFoundationTool::intFNVHash("a😀"), 1998396070);  // surrogate pair: two code units

  // The 17-digit case shows the wrap: its leading 1 is shifted out past bit 63, leaving 0.
  struct {
    std::optional<std::string> in, out;
  } parse[] = {{"ffffffffffffffff", "-1"}, {"0000000000000001", "1"}, {"FF", "255"},
               {"00000000000000g1", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt},
               {"10000000000000000", "0"}};
  for (auto& c : parse) EXPECT_EQ(KXCastFoundationTool::parseMd5L16ToLong(c.in), c.out) << c.in.value_or("(none)");

  EXPECT_EQ(KXCastFoundationTool::stringToMD5(std::string("abc")).value_or(""), "900150983cd24fb0d6963f7d28e17f72");
  // Text is hashed only up to a zero byte, while stringToMD5WithData hashes all four bytes and so
  // gives a different digest.
  EXPECT_EQ(KXCastFoundationTool::stringToMD5(std::string("abc\0def", 7)).value_or(""),
            "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(KXCastFoundationTool::stringToMD5WithData({'a', 'b', 'c', 0}), "147a664a2ca9410911e61986d3f0d52a");
  EXPECT_FALSE(KXCastFoundationTool::stringToMD5(std::nullopt));
  EXPECT_EQ(KXCastFoundationTool::MD5For16Bate(std::string("abc")).value_or(""), "3cd24fb0d6963f7d");
}

TEST_F(FoundationToolTest, SessionAndMediaIds) {
  std::string a = KXCastFoundationTool::getSessionID();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9A-F]{32}")));
  // Waits past a millisecond boundary, so the stamp, and with it the session id, must change.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  EXPECT_NE(KXCastFoundationTool::getSessionID(), a);
  // Media ids stay lowercase, unlike session ids, which are uppercased.
  EXPECT_TRUE(std::regex_match(KXCastFoundationTool::getMediaUuId(a, ""), std::regex("[0-9a-f]{32}")));
  std::string stamp = KXCastFoundationTool::getLocal_stamp();
  EXPECT_EQ(stamp.size(), 13u);
  EXPECT_EQ(KXCastFoundationTool::getSDKVersion(), "30205");
}

// The fixture's eth0 is reported under the name en0, and lo under its own name.
TEST_F(FoundationToolTest, IPAddressChoice) {
  links = {{"eth0", {1, 2, 3, 4, 5, 6}}};
  addresses = {{"lo", false, "127.0.0.1", true, true}, {"eth0", false, "192.168.1.20", true, false},
               {"eth0", true, "fe80::1", true, false}};
  auto all = KXCastFoundationTool::getIPAddresses();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->at("en0/ipv4").stringValue(), "192.168.1.20");
  EXPECT_EQ(all->at("en0/ipv6").stringValue(), "fe80::1");
  EXPECT_EQ(all->at("lo/ipv4").stringValue(), "127.0.0.1");
  EXPECT_EQ(KXCastFoundationTool::getDeviceIPAddress(), "192.168.1.20");

  // A tunnel wins over the wired interface.
  kx::Settings::suite(kx::kProtocolSettingsDomain).set("interfaceName.utun0", kx::Value("tun0"));
  // With the utun0 name mapped to tun0 in the protocol settings, this address is reported as
  // utun0/ipv4, which comes first in the preference order.
  addresses.push_back({"tun0", false, "10.8.0.2", true, false});
  EXPECT_EQ(KXCastFoundationTool::getDeviceIPAddress(), "10.8.0.2");

  // No IPv4 anywhere and no pdp_ip0 IPv6: 0.0.0.0. Interfaces that are down do not count.
  addresses = {{"eth0", true, "fe80::1", true, false}, {"eth1", false, "10.0.0.1", false, false}};
  // eth1 is down and skipped. eth0 has only IPv6, which fails the IPv4 check, and with no
  // pdp_ip0/ipv6 entry no candidate is kept.
  EXPECT_EQ(KXCastFoundationTool::getDeviceIPAddress(), "0.0.0.0");
  addresses.clear();
  EXPECT_FALSE(KXCastFoundationTool::getIPAddresses());
}

// Covers part ranges, part counts, digit counts and trailing characters.
TEST_F(FoundationToolTest, IPv4Validation) {
  struct {
    const char* ip;
    bool ok;
  } cases[] = {{"192.168.001.010", true}, {"0.0.0.0", true},  {"255.255.255.255", true}, {"256.1.1.1", false},
               {"1.1.1", false},          {"1.1.1.1 ", false}, {"1.1.1.1\n", false},      {"", false},
               {"a.b.c.d", false},        {"1.1.1.1.1", false}, {"0001.1.1.1", false}};
  for (auto& c : cases) EXPECT_EQ(KXCastFoundationTool::isValidatIP(c.ip), c.ok) << c.ip;
}

// Decrypts with the same column order to check that the scrambled text holds the percent-encoded
// query: '&' and '=' kept, the CJK character and the space escaped.
TEST_F(FoundationToolTest, ScrambledQueryKeepsPercentEscapes) {
  auto s = KXCastFoundationTool::cylindricalDisplacementEncryptWithString(std::string("a=1&b=会 x"), "10");
  ASSERT_TRUE(s);
  char* back = nullptr;
  ASSERT_EQ(cylindricalDisplacementDecrypt(s->c_str(), "10", &back), 0);
  EXPECT_STREQ(back, "a=1&b=%E4%BC%9A%20x");
  std::free(back);
  EXPECT_FALSE(KXCastFoundationTool::cylindricalDisplacementEncryptWithString(std::string(""), "10"));
  EXPECT_FALSE(KXCastFoundationTool::cylindricalDisplacementEncryptWithString(std::nullopt, "10"));
  // The column order "00" makes the scrambling routine report failure, which surfaces as none.
  EXPECT_FALSE(KXCastFoundationTool::cylindricalDisplacementEncryptWithString(std::string("abc"), "00"));
}
