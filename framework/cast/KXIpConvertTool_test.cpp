/*
 * Checks KXIpConvertTool against a fake interface list owned by the fixture, starting each fixture
 * test at the local address 10.1.2.33. SetUp installs lambdas that read the fixture's vectors each
 * time the tool asks, so a test can change this machine's address between calls. Expected codes
 * are worked by hand, round trips run the random encoders many times, and refusals are checked
 * through their log lines. A ScopedSettingsRoot and a LogCapture per test keep setting writes and
 * captured lines from leaking between tests. The last test forks a child into a new network
 * namespace to run the same decodes on a real veth, reporting each failed check as its own exit
 * code.
 */
#include "cast/KXIpConvertTool.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "base/host_info.h"
#include "base/settings.h"
#include "testing/test_env.h"

namespace {

using kx::host::InterfaceAddress;

class IpConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambdas capture this and return the vectors at call time, so later edits to addresses or
    // links take effect at once.
    kx::host::setInterfaceSourceForTesting(kx::host::InterfaceSource{[this] { return addresses; },
                                                                     [this] { return links; }});
    setLocal("10.1.2.33");
  }
  // Removes the test source so no later code calls lambdas that point into this destroyed fixture.
  void TearDown() override { kx::host::setInterfaceSourceForTesting(std::nullopt); }

  // This machine with one interface standing for en0 holding the given IPv4
  // address (and an IPv6 address after it, which must not count).
  void setLocal(const std::string& ip) {
    links = {{"eth7", {2, 0, 0, 0, 0, 1}}};
    // A loopback entry and a trailing IPv6 entry surround the IPv4 one, so getIPAddress must skip
    // both. The tests rely on eth7 standing for en0 while no setting names another interface.
    addresses = {{"lo", false, "127.0.0.1", true, true}, {"eth7", false, ip, true, false},
                 {"eth7", true, "fe80::1", true, false}};
  }
  void setNoAddress() {
    links = {{"eth7", {2, 0, 0, 0, 0, 1}}};
    // Only IPv6 on eth7: getIPAddress gives "error", which localParts refuses.
    addresses = {{"eth7", true, "fe80::1", true, false}};
  }

  // Reduces a result to one text, "-" for none, so each table row compares a single string.
  static std::string ipOf(const std::optional<kx::Dictionary>& d) { return d ? d->at("ip").stringValue() : "-"; }
  static std::string portOf(const std::optional<kx::Dictionary>& d) {
    return d ? d->at("port").stringValue() : "-";
  }

  // Both live as long as the test, confining setting writes and collecting every log line the tool
  // writes.
  kx::testing::ScopedSettingsRoot root;
  kx::testing::LogCapture log;
  std::vector<InterfaceAddress> addresses;
  std::vector<std::pair<std::string, std::array<uint8_t, 6>>> links;
};

TEST_F(IpConvertTest, LocalAddressIsTheLastIPv4AddressOfEn0) {
  EXPECT_EQ(KXIpConvertTool::getIPAddress(), "10.1.2.33");
  addresses.push_back({"eth7", false, "192.168.5.6", true, false});
  // eth9 is ignored until the setting points en0 at it.
  addresses.push_back({"eth9", false, "172.16.0.1", true, false});
  EXPECT_EQ(KXIpConvertTool::getIPAddress(), "192.168.5.6");
  // The setting names the interface that stands for en0.
  kx::Settings::suite(kx::kProtocolSettingsDomain).set("interfaceName.en0", "eth9");
  EXPECT_EQ(KXIpConvertTool::getIPAddress(), "172.16.0.1");
  // A setting naming an interface with no listed link leaves nothing standing for en0.
  kx::Settings::suite(kx::kProtocolSettingsDomain).set("interfaceName.en0", "wlan3");
  EXPECT_EQ(KXIpConvertTool::getIPAddress(), "error");
  kx::Settings::suite(kx::kProtocolSettingsDomain).remove("interfaceName.en0");
  // With the setting removed, eth7 is en0 again, but it now holds only IPv6.
  setNoAddress();
  EXPECT_EQ(KXIpConvertTool::getIPAddress(), "error");
  // With no links at all nothing can stand for en0.
  links.clear();
  EXPECT_EQ(KXIpConvertTool::getIPAddress(), "error");
}

TEST_F(IpConvertTest, DecodesTheWorkedCodes) {
  struct Case {
    const char* code;
    const char* ip;  // nullptr: refused
    const char* port;
  };
  // Fields are q at 1-3, r at 4-5, d at 6-7 and a port digit at 8, with v = d*q + r under the
  // local 10.1. "712345678" gives 67*123 + 45 = 8286, which is 32*256 + 94, and port 52244 + 8.
  const Case nine[] = {
      {"900369704", "10.1.1.23", "52248"},
      {"712345678", "10.1.32.94", "52252"},
      {"600000000", "10.1.0.0", "52244"},  // a leading 6 is accepted here
      {"999999999", nullptr, nullptr},     // V 99000 is above 65535
      {"500369704", nullptr, nullptr},     // first digit below 6
      {"90036970", nullptr, nullptr},      // eight digits
      {"6900369704", nullptr, nullptr},    // matches the pattern, but ten characters
      {"90036970a", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (auto& c : nine) {
    auto r = KXIpConvertTool::convertStringToIpAndPort(c.code);
    EXPECT_EQ(ipOf(r), c.ip ? c.ip : "-") << c.code;
    EXPECT_EQ(portOf(r), c.port ? c.port : "-") << c.code;
  }
  // A code reads as n = part4 + 256*h with port 50000 + h % 51: "157497" is 615*256 + 57 and 615 %
  // 51 = 3, while "927231" is 3621*256 + 255 with 3621 = 71*51.
  const Case six[] = {
      {"157497", "10.1.2.57", "50003"},
      {"004612", "10.1.2.4", "50018"},
      {"000768", "10.1.2.0", "50003"},
      {"013824", "10.1.2.0", "50003"},  // H 54: multiples of 51 drop out
      {"926975", "10.1.2.255", "50050"},
      {"927231", "10.1.2.255", "50000"},  // offset 51 is 0 again
      {"000000", "10.1.2.0", "50000"},
      {"1234567", nullptr, nullptr},  // matches the pattern, seven characters
      {"12345", nullptr, nullptr},
      {"12a456", nullptr, nullptr},
      {" 12345", nullptr, nullptr},
  };
  for (auto& c : six) {
    auto r = KXIpConvertTool::convertSixStringToIpAndPort(c.code);
    EXPECT_EQ(ipOf(r), c.ip ? c.ip : "-") << c.code;
    EXPECT_EQ(portOf(r), c.port ? c.port : "-") << c.code;
  }
  // 66081 = 1*65536 + 2*256 + 33, with the first part 10 taken from this machine.
  EXPECT_EQ(KXIpConvertTool::convertCastCode2IP("01ezl").value_or("-"), "10.1.2.33");
  EXPECT_EQ(KXIpConvertTool::convertIP2CastCode("10.1.2.33").value_or("-"), "01ezl");
  // 100 = 3*26 + 22: 'd' then 'w', padded with 'a'.
  EXPECT_EQ(KXIpConvertTool::convertIntegerToString(100), "aaaadw");
  EXPECT_EQ(KXIpConvertTool::stringToInteger("aaaadw"), 100);
}

TEST_F(IpConvertTest, RefusalsLogTheirReason) {
  // v is 99*999 + 99 = 99000 = 386*256 + 184, so the logged address shows part 3 as 386.
  EXPECT_FALSE(KXIpConvertTool::convertStringToIpAndPort("999999999"));
  // The line is written before the value is refused.
  EXPECT_TRUE(log.contains("codeString:999999999 ip:10.1.386.184,port:52253")) << log.joined();
  log.clear();
  // A leading 1 is below 6, so the pattern refuses it and the refusal line names the operation.
  EXPECT_FALSE(KXIpConvertTool::convertStringToIpAndPort("123456789"));
  EXPECT_TRUE(log.contains("Method: +[KXIpConvertTool convertStringToIpAndPort:], Line: ")) << log.joined();
  EXPECT_TRUE(log.contains(" 字符串不是9位纯数字本地规则")) << log.joined();
  log.clear();
  // Matches the pattern but has ten characters; the length check refuses it before anything is
  // logged.
  EXPECT_FALSE(KXIpConvertTool::convertStringToIpAndPort("6900369704"));
  EXPECT_EQ(log.lines().size(), 0u) << log.joined();  // too long: nothing logged
  EXPECT_FALSE(KXIpConvertTool::convertSixStringToIpAndPort("12a456"));
  EXPECT_TRUE(log.contains("字符串不是6位纯数字规则")) << log.joined();
  log.clear();
  EXPECT_TRUE(KXIpConvertTool::convertSixStringToIpAndPort("157497"));
  EXPECT_TRUE(log.contains("ip:10.1.2.57,port:50003,codeNumber:157497")) << log.joined();
  log.clear();
  EXPECT_FALSE(KXIpConvertTool::convertCastCode2IP("01EZL"));
  EXPECT_TRUE(log.contains("字符串不是5位小写字母和数字")) << log.joined();
  EXPECT_FALSE(KXIpConvertTool::isCorrectPort("5224"));
  EXPECT_TRUE(log.contains("端口号只能是5位数字")) << log.joined();
  // Five digits, but 52244 is above 50051, so the range message appears.
  EXPECT_FALSE(KXIpConvertTool::isOfficeCorrectPort("52244"));
  EXPECT_TRUE(log.contains("端口号超出范围")) << log.joined();
  // Three parts fail isIP itself, before dottedQuad.
  EXPECT_FALSE(KXIpConvertTool::ipConvertToLowChar("10.1.2", "52244"));
  EXPECT_TRUE(log.contains("不是ip地址")) << log.joined();
}

TEST_F(IpConvertTest, WithoutAnAddressTheDecodersGiveNothing) {
  // Every decoder needs parts of this machine's address and gives none without one.
  setNoAddress();
  EXPECT_FALSE(KXIpConvertTool::convertStringToIpAndPort("900369704"));
  EXPECT_FALSE(KXIpConvertTool::convertSixStringToIpAndPort("157497"));
  EXPECT_FALSE(KXIpConvertTool::convertCastCode2IP("01ezl"));
  // An address that is not four dot-separated parts is no better.
  addresses = {{"eth7", false, "10.1.2", true, false}};
  EXPECT_FALSE(KXIpConvertTool::convertSixStringToIpAndPort("157497"));
}

TEST_F(IpConvertTest, EveryPortOfBothRangesRoundTrips) {
  for (const char* ip : {"10.1.2.33", "10.1.0.0", "10.1.255.255", "10.1.1.23"}) {
    for (int port = 52244; port <= 52260; ++port) {
      // Each call draws a new divisor from 66-99, so repeats cover several codes for the same
      // input.
      for (int round = 0; round < 20; ++round) {  // several random divisors
        auto code = KXIpConvertTool::ipConvertToLowChar(ip, std::to_string(port));
        // 52254-52260 pass isCorrectPort but would need a second port digit.
        if (port > 52253) {
          // One digit carries the port: the encoder refuses what it cannot carry.
          EXPECT_FALSE(code) << port;
          break;
        }
        ASSERT_TRUE(code) << ip << " " << port;
        ASSERT_EQ(code->size(), 9u) << *code;
        auto back = KXIpConvertTool::convertStringToIpAndPort(*code);
        std::string ipText(ip);
        // The code carries only parts 3-4, so the decoded address begins with the local 10.1;
        // every test address here also starts with "10.1.", so its text from character 5 is the
        // rest.
        EXPECT_EQ(ipOf(back), "10.1." + ipText.substr(5)) << *code;
        EXPECT_EQ(portOf(back), std::to_string(port)) << *code;
      }
    }
  }
  // The six-digit decoder takes three parts from here, so the local address shares 192.168.7 with
  // each test address.
  setLocal("192.168.7.1");
  for (int last : {0, 1, 57, 255}) {
    std::string ip = "192.168.7." + std::to_string(last);
    for (int port = 50000; port <= 50051; ++port) {
      // k ranges over 0-70, so twenty rounds reach several multiples of 51.
      for (int round = 0; round < 20; ++round) {  // several random multiples
        auto code = KXIpConvertTool::ipAndPortConvertToSixChar(ip, std::to_string(port));
        if (port == 50051) {
          EXPECT_FALSE(code);  // would come back as 50000
          break;
        }
        ASSERT_TRUE(code) << ip << " " << port;
        ASSERT_EQ(code->size(), 6u) << *code;
        auto back = KXIpConvertTool::convertSixStringToIpAndPort(*code);
        EXPECT_EQ(ipOf(back), ip) << *code;
        EXPECT_EQ(portOf(back), std::to_string(port)) << *code;
      }
    }
  }
  for (const char* ip : {"0.0.0.0", "10.1.2.33", "1.255.255.255", "9.0.0.1"}) {
    auto code = KXIpConvertTool::convertIP2CastCode(ip);
    ASSERT_TRUE(code) << ip;
    EXPECT_EQ(code->size(), 5u);
    // The five-character code carries parts 2-4, so only the first local part must match; 9.9.9
    // shows the rest of the local address is not used.
    setLocal(std::string(ip).substr(0, std::string(ip).find('.')) + ".9.9.9");
    EXPECT_EQ(KXIpConvertTool::convertCastCode2IP(*code).value_or("-"), ip);
  }
}

TEST_F(IpConvertTest, EncodersRefuseAddressesThatAreNotFourDottedParts) {
  // isIP takes any separator and any digit group; the encoders do not.
  for (const char* ip : {"10x1x2x33", "10.1.2.300", "1234567", "10.1.22233", "10.1.2.0033"}) {
    // isIP lets any character, a digit included, act as a separator, so all five pass it;
    // dottedQuad splits on dots only and caps each part at three digits and 255.
    EXPECT_TRUE(KXIpConvertTool::isIP(ip)) << ip;
    EXPECT_FALSE(KXIpConvertTool::ipConvertToLowChar(ip, "52244")) << ip;
    EXPECT_FALSE(KXIpConvertTool::ipAndPortConvertToSixChar(ip, "50001")) << ip;
    EXPECT_FALSE(KXIpConvertTool::convertIP2CastCode(ip)) << ip;
  }
  // Each format has its own range: 50001 is outside 52244-52260, and 52244 is outside 50000-50051.
  EXPECT_FALSE(KXIpConvertTool::ipConvertToLowChar("10.1.2.33", "50001"));
  EXPECT_FALSE(KXIpConvertTool::ipAndPortConvertToSixChar("10.1.2.33", "52244"));
}

TEST_F(IpConvertTest, PatternsMatchTheWholeText) {
  struct Case {
    const char* text;
    bool ip;
  };
  // Any character but a line end can separate groups, so letters and digits do; a line end, an
  // extra leading or trailing character, or an empty group fails. A multi-byte character counts as
  // one separator.
  const Case ips[] = {
      {"10.1.2.33", true},       {"1.2.3.4", true},         {"999.999.999.999", true}, {"1a2b3c4", true},
      {"1234567", true},         {"1.2.3", false},          {"1.2.3.", false},         {".1.2.3.4", false},
      {"1.2.3.4 ", false},       {" 1.2.3.4", false},       {"1.2\n3.4.5", false},     {"1.2.3.4\n", false},
      {"1\xe4\xb8\x80" "2.3.4", true}, {"1..2.3", false}, {"", false},                {"a.b.c.d", false},
  };
  for (auto& c : ips) EXPECT_EQ(KXIpConvertTool::isIP(c.text), c.ip) << c.text;

  EXPECT_TRUE(KXIpConvertTool::isNinePureDigitalLocalRules("600000000"));
  // [6-9]+ takes both leading nines, leaving exactly eight digits.
  EXPECT_TRUE(KXIpConvertTool::isNinePureDigitalLocalRules("9999999999"));  // [6-9]+ takes two
  EXPECT_FALSE(KXIpConvertTool::isNinePureDigitalLocalRules("5999999999"));
  EXPECT_FALSE(KXIpConvertTool::isNinePureDigitalLocalRules("90036970\n"));
  // Six or more digits pass; the exact length is the decoder's check.
  EXPECT_TRUE(KXIpConvertTool::isSixPureDigitalLocalRules("0000000"));
  EXPECT_FALSE(KXIpConvertTool::isSixPureDigitalLocalRules("00000"));
  // Non-ASCII bytes fail however many there are.
  EXPECT_FALSE(KXIpConvertTool::isSixPureDigitalLocalRules("\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6"));
  EXPECT_TRUE(KXIpConvertTool::isFiveRightCode("0a9z5"));
  EXPECT_FALSE(KXIpConvertTool::isFiveRightCode("0A9z5"));
  EXPECT_FALSE(KXIpConvertTool::isFiveRightCode("0a9z"));
  EXPECT_TRUE(KXIpConvertTool::isSixLowChar("abcxyz"));
  EXPECT_FALSE(KXIpConvertTool::isSixLowChar("abcxy1"));
  EXPECT_FALSE(KXIpConvertTool::isSixLowChar("abcxyzq"));

  for (const char* p : {"52244", "52260"}) EXPECT_TRUE(KXIpConvertTool::isCorrectPort(p)) << p;
  // Length and bounds are both checked: "052244" fails on length although its value is in range.
  for (const char* p : {"52243", "52261", "5224", "052244", "5224a", ""})
    EXPECT_FALSE(KXIpConvertTool::isCorrectPort(p)) << p;
  for (const char* p : {"50000", "50051"}) EXPECT_TRUE(KXIpConvertTool::isOfficeCorrectPort(p)) << p;
  // "+5000" has five characters but not all digits.
  for (const char* p : {"49999", "50052", "+5000"}) EXPECT_FALSE(KXIpConvertTool::isOfficeCorrectPort(p)) << p;
}

TEST_F(IpConvertTest, NumberTexts) {
  EXPECT_EQ(KXIpConvertTool::convertIntegerToString36(0), "00000");
  // A negative value produces no digits and comes out as padding only.
  EXPECT_EQ(KXIpConvertTool::convertIntegerToString36(-5), "00000");
  EXPECT_EQ(KXIpConvertTool::convertIntegerToString36(66081), "01ezl");
  // 36^5 - 1 is the largest five-character value; one more needs a sixth digit, which is kept.
  EXPECT_EQ(KXIpConvertTool::convertIntegerToString36(60466175), "zzzzz");
  EXPECT_EQ(KXIpConvertTool::convertIntegerToString36(60466176), "100000");  // wider: every digit kept
  EXPECT_EQ(KXIpConvertTool::convertIntegerToString(0), "aaaaaa");
  // 26^6 - 1, the largest six-letter value.
  EXPECT_EQ(KXIpConvertTool::convertIntegerToString(308915775), "zzzzzz");
  EXPECT_EQ(KXIpConvertTool::stringToInteger36("zzzzz"), 60466175);
  EXPECT_EQ(KXIpConvertTool::stringToInteger36("01ezl"), 66081);
  // Text shorter than five characters is read as it stands.
  EXPECT_EQ(KXIpConvertTool::stringToInteger36("abc"), 10 * 36 * 36 + 11 * 36 + 12);  // shorter: what is there
  EXPECT_EQ(KXIpConvertTool::stringToInteger36("01ezl0"), -1);
  EXPECT_EQ(KXIpConvertTool::stringToInteger36("01EZL"), -1);  // outside the alphabet
  EXPECT_EQ(KXIpConvertTool::stringToInteger36("0-1ez"), -1);
  EXPECT_EQ(KXIpConvertTool::stringToInteger("zzzzzz"), 308915775);
  EXPECT_EQ(KXIpConvertTool::stringToInteger("aaaaaaa"), -1);
  EXPECT_EQ(KXIpConvertTool::stringToInteger("aaaa1a"), -1);
  // Two three-byte characters count as two, passing the length check, then fail the alphabet.
  EXPECT_EQ(KXIpConvertTool::stringToInteger("\xe4\xb8\x80\xe4\xb8\x80"), -1);
  for (int64_t v : {int64_t{0}, int64_t{1}, int64_t{25}, int64_t{26}, int64_t{123456789}, int64_t{308915775}})
    EXPECT_EQ(KXIpConvertTool::stringToInteger(KXIpConvertTool::convertIntegerToString(v)), v);
  for (int64_t v : {int64_t{0}, int64_t{35}, int64_t{36}, int64_t{9999999}, int64_t{60466175}})
    EXPECT_EQ(KXIpConvertTool::stringToInteger36(KXIpConvertTool::convertIntegerToString36(v)), v);
}

// The real interface path: a veth inside a fresh network namespace holds
// 10.1.2.33 and the setting names it as en0.
TEST(IpConvertNamespace, DecodesAgainstARealInterface) {
  // The child runs the ip command, so the test is skipped where it is missing.
  if (std::system("command -v ip >/dev/null 2>&1") != 0) GTEST_SKIP() << "iproute2 missing";
  kx::testing::ScopedSettingsRoot root;
  // Set before fork, so the child inherits the setting naming kxcode0 as en0.
  kx::Settings::suite(kx::kProtocolSettingsDomain).set("interfaceName.en0", "kxcode0");
  pid_t pid = fork();
  if (pid == 0) {
    // Only the child enters a new network namespace, leaving the parent's interfaces untouched;
    // exit code 4 becomes a skip.
    if (unshare(CLONE_NEWNET) != 0) _exit(4);
    const char* setup =
        "ip link add kxcode0 type veth peer name kxcode1 && ip addr add 10.1.2.33/24 dev kxcode0 && "
        "ip link set kxcode0 up && ip link set kxcode1 up";
    // Creating the veth pair can fail for lack of privileges; exit code 3 becomes a skip.
    if (std::system((std::string(setup) + " >/dev/null 2>&1").c_str()) != 0) _exit(3);
    // Each check exits with its own code, so the parent's EXPECT_EQ shows which one failed.
    if (KXIpConvertTool::getIPAddress() != "10.1.2.33") _exit(5);
    auto six = KXIpConvertTool::convertSixStringToIpAndPort("157497");
    if (!six || six->at("ip").stringValue() != "10.1.2.57" || six->at("port").stringValue() != "50003") _exit(6);
    auto nine = KXIpConvertTool::convertStringToIpAndPort("900369704");
    if (!nine || nine->at("ip").stringValue() != "10.1.1.23" || nine->at("port").stringValue() != "52248")
      _exit(7);
    if (KXIpConvertTool::convertCastCode2IP("01ezl").value_or("") != "10.1.2.33") _exit(8);
    // _exit skips atexit handlers and stdio flushing, so the child runs none of the parent's
    // cleanup.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal counts as -1 and fails the expectation.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 4) GTEST_SKIP() << "no permission for network namespaces";
  if (code == 3) GTEST_SKIP() << "veth could not be created";
  EXPECT_EQ(code, 0);
}

}  // namespace
