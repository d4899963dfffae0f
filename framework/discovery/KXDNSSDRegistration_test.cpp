// DNS-SD registration and the system-mirroring publisher: the TXT encoding
// and the input checks on their own, then real registrations against a
// private avahi-daemon, looked at with avahi-browse.
#include "discovery/KXDNSSDRegistration.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "base/run_loop.h"
#include "discovery/KXTaruPlayManager.h"
#include "discovery/discovery_test_support.h"
#include "testing/avahi_fixture.h"
#include "testing/test_env.h"

namespace kx {
namespace {

using testing::AvahiFixture;
using testing::eventually;

// Each entry becomes one length byte plus "key=value", so "deviceid=aa:bb" is 14 bytes after a
// length byte of 14. A number is written as its decimal text, and false as "0".
TEST(DNSSDTxtRecord, EncodesLengthPrefixedStringsInTheDictionarysOrder) {
  Dictionary txt{{"deviceid", "aa:bb"}, {"名", "é"}, {"vv", 2}, {"pw", false}};
  auto data = KXDNSSDRegistration::txtRecordData(txt);
  ASSERT_TRUE(data);
  // "名" is three UTF-8 bytes, "é" two: the length byte counts bytes.
  Bytes want = {14, 'd', 'e', 'v', 'i', 'c', 'e', 'i', 'd', '=', 'a', 'a', ':', 'b', 'b',
                6, 0xE5, 0x90, 0x8D, '=', 0xC3, 0xA9, 4, 'v', 'v', '=', '2', 4, 'p', 'w', '=', '0'};
  EXPECT_EQ(*data, want);
  // Missing or empty: an empty record.
  EXPECT_EQ(KXDNSSDRegistration::txtRecordData(std::nullopt), Bytes{});
  EXPECT_EQ(KXDNSSDRegistration::txtRecordData(Dictionary{}), Bytes{});
  // A string of 255 bytes fits, 256 does not; nor does a record over 1024.
  EXPECT_TRUE(KXDNSSDRegistration::txtRecordData(Dictionary{{"k", std::string(253, 'x')}}));
  EXPECT_FALSE(KXDNSSDRegistration::txtRecordData(Dictionary{{"k", std::string(254, 'x')}}));
  Dictionary big;
  // Each entry "kN=" plus 210 bytes is 213 bytes, 214 with its length byte. Five entries come to
  // 1070 bytes, over 1024. After one is erased, four come to 856 and fit.
  for (int i = 0; i < 5; ++i) big.set("k" + std::to_string(i), std::string(210, 'x'));
  EXPECT_FALSE(KXDNSSDRegistration::txtRecordData(big));
  big.erase("k4");
  EXPECT_TRUE(KXDNSSDRegistration::txtRecordData(big));
}

TEST(DNSSDAddress, OnlyFourPartDottedQuads) {
  using A = std::array<uint8_t, 4>;
  EXPECT_EQ(KXDNSSDRegistration::ipv4Bytes("192.168.1.20"), (A{192, 168, 1, 20}));
  // 300 taken modulo 256 gives 44. A part above 255 is wrapped, not refused.
  EXPECT_EQ(KXDNSSDRegistration::ipv4Bytes("127.0.0.300"), (A{127, 0, 0, 44}));  // modulo 256
  // Refused: fewer or more than four parts, an empty part, letters, trailing text, an IPv6 form
  // and a signed part.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "1..2.3", "a.b.c.d", "1.2.3.4 ", "::1", "1.2.3.-4"})
    EXPECT_FALSE(KXDNSSDRegistration::ipv4Bytes(bad)) << bad;
}

// A type or domain given without its final dot gets one. An empty domain is kept empty. No
// registration is open before start().
TEST(DNSSDRegistration, StoresTypesAndDomainsWithTheirTrailingDot) {
  auto r = KXDNSSDRegistration::initWithDomain("local", "_raop._tcp", "n", "1.2.3.4", 7000);
  EXPECT_EQ(r->type(), "_raop._tcp.");
  EXPECT_EQ(r->domain(), "local.");
  auto e = KXDNSSDRegistration::initWithDomain("", "_raop._tcp.", "n", "1.2.3.4", 7000);
  EXPECT_EQ(e->domain(), "");
  EXPECT_EQ(e->type(), "_raop._tcp.");
  EXPECT_FALSE(e->sdRef());
}

// What a registration told its delegate, in order.
struct Recorder : KXDNSSDRegistrationDelegate {
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<int64_t> codes;
  std::vector<std::string> messages;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  void dnssdRegistrationWillRegister(KXDNSSDRegistration&) override { add("will"); }
  void dnssdRegistrationDidRegister(KXDNSSDRegistration&) override { add("did"); }
  void dnssdRegistrationDidNotRegister(KXDNSSDRegistration&, const Error& e) override {
    std::lock_guard lock(mutex);
    events.push_back("not");
    codes.push_back(e.code);
    messages.push_back(e.message());
    // Every failure, whatever its code, is reported in NSNetServicesErrorDomain.
    EXPECT_EQ(e.domain, NSNetServicesErrorDomain);
  }
  void dnssdRegistrationDidStop(KXDNSSDRegistration&) override { add("stop"); }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
};

// Bad input is refused as a failed registration, never an abort.
TEST(DNSSDRegistration, BadInputFailsWithABadParameterCode) {
  RunLoop loop("bad-input");
  Dictionary txt{{"a", "b"}};
  struct Case {
    const char* what;
    std::optional<std::string> domain, type, ip;
    int64_t port;
    std::optional<Dictionary> txt;
  };
  // Each case breaks one parameter of an otherwise valid registration. The leading-dot domain case
  // uses a type without its trailing dot to show that form is accepted.
  const std::vector<Case> cases = {
      {"port 0", "local.", "_raop._tcp.", "1.2.3.4", 0, txt},
      {"port 65536", "local.", "_raop._tcp.", "1.2.3.4", 65536, txt},
      {"no type", "local.", std::nullopt, "1.2.3.4", 7000, txt},
      {"empty type", "local.", "", "1.2.3.4", 7000, txt},
      {"type with a leading dot", "local.", "._raop._tcp", "1.2.3.4", 7000, txt},
      {"domain with a leading dot", ".local", "_raop._tcp", "1.2.3.4", 7000, txt},
      {"address not a dotted quad", "local.", "_raop._tcp", "1.2.3", 7000, txt},
      {"TXT string too long", "local.", "_raop._tcp", "1.2.3.4", 7000, Dictionary{{"k", std::string(300, 'x')}}},
  };
  for (const auto& c : cases) {
    // A fresh registration and recorder per case keep events and codes from mixing across cases.
    auto r = KXDNSSDRegistration::initWithDomain(c.domain, c.type, "n", "n.local", c.ip, c.port, c.txt, &loop);
    auto rec = std::make_shared<Recorder>();
    r->delegate = rec;
    r->start();
    // drain() runs the loop's queued work, so start()'s failure has reached the recorder before
    // the checks.
    loop.drain();
    // No "will" comes first: bad input is refused before the will-register call, then the stop
    // follows.
    EXPECT_EQ(rec->snapshot(), (std::vector<std::string>{"not", "stop"})) << c.what;
    EXPECT_EQ(rec->codes, std::vector<int64_t>{kDNSServiceErr_BadParam}) << c.what;
    EXPECT_FALSE(r->sdRef()) << c.what;
  }
}

// A receiver's name as the cast service gave it may be of any length. The
// instance name is one DNS label: a longer one is refused before Avahi is
// asked, with its length, and the lines that name the registration carry it
// only up to "log.maxReceivedBytes".
TEST(DNSSDRegistration, ANameLongerThanOneLabelIsRefusedWithItsLengthAndLoggedUpToTheBound) {
  testing::ScopedSettingsRoot settings;
  RunLoop loop("long-name");
  // One byte over the label, a mid-sized name and 2 MiB (2 << 20 bytes). The last shows the log
  // bound, not only the length check.
  for (size_t bytes : {size_t{64}, size_t{1500}, size_t{2} << 20}) {
    // "é" is two UTF-8 bytes, so this 8-character prefix is 9 bytes long.
    std::string name = "Salle é ";  // the count is of bytes, not characters
    while (name.size() < bytes) name += "abcdefghijklmnopqrstuvwxyz";
    // The prefix is 9 bytes and every size is at least 64, so the cut always lands in ASCII filler
    // and never splits a character.
    name.resize(bytes);
    // A capture per size, so each iteration checks only its own log lines.
    testing::LogCapture log;
    auto r = KXDNSSDRegistration::initWithDomain("local.", "_raop._tcp.", name, "", "127.0.0.20", 7000,
                                                 Dictionary{{"a", "b"}}, &loop);
    auto rec = std::make_shared<Recorder>();
    r->delegate = rec;
    r->start();
    loop.drain();
    EXPECT_EQ(rec->snapshot(), (std::vector<std::string>{"not", "stop"})) << bytes;
    EXPECT_EQ(rec->codes, std::vector<int64_t>{kDNSServiceErr_BadParam}) << bytes;
    ASSERT_EQ(rec->messages.size(), 1u);
    EXPECT_EQ(rec->messages[0], "instance name of " + std::to_string(bytes) +
                                    " bytes is longer than a DNS-SD label (63 bytes)");
    EXPECT_FALSE(r->sdRef());
    // The long name is refused, but name() still returns it whole. Only the log is bounded.
    EXPECT_EQ(r->name(), name) << "the registration keeps the name it was given";
    const std::string logged = log.joined();
    EXPECT_NE(logged.find("DNS-SD registration Salle é "), std::string::npos) << logged.substr(0, 300);
    // Even the 2 MiB name leaves under 1500 bytes of log, so the name was cut to the bound.
    EXPECT_LT(logged.size(), 1500u) << bytes;
  }
}

// What the publisher logs of a publication it cannot make: the name and
// address up to the bound.
TEST(PublisherLog, ASkippedPublicationNamesTheReceiverUpToTheBound) {
  testing::ScopedSettingsRoot settings;
  RunLoop loop("skipped");
  auto manager = KXTaruPlayManager::create(loop);
  // Both name and address are 2 MiB long, and the address is not a dotted quad. The skip here
  // comes from the missing RAOP record alone.
  const std::string name = "Room 9 " + std::string(size_t{2} << 20, 'n');
  const std::string ip = "10.0.0." + std::string(size_t{2} << 20, '9');
  testing::LogCapture log;
  // Without a RAOP record nothing is registered.
  manager->publishTaruPlayServicesName(name, ip, 7000, 7100, Dictionary{{"deviceid", "aa"}}, std::nullopt, nullptr);
  loop.drain();
  EXPECT_EQ(manager->videoRegistration(), nullptr);
  const std::string logged = log.joined();
  EXPECT_NE(logged.find("publish skipped: name Room 9 nnn"), std::string::npos) << logged.substr(0, 300);
  EXPECT_NE(logged.find(" ip 10.0.0.999"), std::string::npos) << logged.substr(0, 300);
  // Both bounded fields together stay under 3000 bytes.
  EXPECT_LT(logged.size(), 3000u);
  manager->stop();
  loop.drain();
}

// Runs real publications against the fixture's private avahi-daemon. It skips when that daemon
// cannot be started.
class PublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_ = std::make_unique<AvahiFixture>();
    if (!fixture_->ok()) GTEST_SKIP() << fixture_->skipReason();
    loop_ = std::make_unique<RunLoop>("publisher-test");
    // The process id keeps the name apart from other runs on the same daemon.
    name_ = "Room " + std::to_string(getpid());
    video_ = Dictionary{{"deviceid", "aa:bb:cc:dd:ee:ff"}, {"features", "0x5A7FFFF7,0x1E"}, {"model", "AppleTV2,1"}};
    audio_ = Dictionary{{"am", "AppleTV2,1"}, {"ch", "2"}, {"vn", "65537"}};
  }
  // Stopping and draining before the loop and fixture go lets the withdrawals run while the loop
  // and daemon still exist.
  void TearDown() override {
    if (manager_) manager_->stop();
    manager_.reset();
    if (loop_) loop_->drain();
    loop_.reset();
    fixture_.reset();
  }
  // Publishes and records every answer.
  void publish(std::optional<Dictionary> audio) {
    manager_ = KXTaruPlayManager::create(*loop_);
    manager_->publishTaruPlayServicesName(name_, "127.0.0.20", 7000, 7100, video_, audio,
                                          [this](bool ok, std::optional<Error> error) {
                                            std::lock_guard lock(mutex_);
                                            answers_.emplace_back(ok, error);
                                          });
  }
  size_t answerCount() {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }

  std::unique_ptr<AvahiFixture> fixture_;
  std::unique_ptr<RunLoop> loop_;
  std::shared_ptr<KXTaruPlayManager> manager_;
  std::string name_;
  Dictionary video_, audio_;
  std::mutex mutex_;
  std::vector<std::pair<bool, std::optional<Error>>> answers_;
};

// Two registrations, one answer: the block is called once, with success and no error.
TEST_F(PublisherTest, BothRegistrationsAnswerYesOnceAndShowInTheBrowser) {
  publish(audio_);
  ASSERT_TRUE(eventually([&] { return answerCount() == 1; }));
  EXPECT_TRUE(answers_[0].first);
  EXPECT_FALSE(answers_[0].second);
  // The flag values these tests expect are 1 after a registration succeeds and 2 after a name
  // conflict.
  EXPECT_EQ(manager_->videoFlag(), 1u);
  EXPECT_EQ(manager_->audioFlag(), 1u);
  // The audio instance name is the deviceid without its colons, "@", then the receiver name.
  EXPECT_EQ(manager_->audioName(), "aabbccddeeff@" + name_);
  EXPECT_EQ(manager_->videoRegistration()->registeredDomain, "local.");
  EXPECT_EQ(manager_->videoRegistration()->registeredName, name_);

  // Both point at the receiver: host, ports, TXT and the address record.
  const std::string host = name_ + "._airplay._tcp.local";
  // avahi-browse prints a space in a name as the decimal escape \032.
  const std::string hostAsPrinted = "Room\\032" + std::to_string(getpid()) + "._airplay._tcp.local";
  auto airplay = fixture_->browse("_airplay._tcp");
  // A resolved line ("=") on the loopback interface ("lo") only, as the local-only publication
  // requires.
  EXPECT_NE(airplay.find("=;lo;IPv4;" + std::string("Room\\032") + std::to_string(getpid()) + ";"), std::string::npos)
      << airplay;
  EXPECT_NE(airplay.find(";" + hostAsPrinted + ";127.0.0.20;7000;"), std::string::npos) << airplay;
  EXPECT_NE(airplay.find("\"deviceid=aa:bb:cc:dd:ee:ff\""), std::string::npos) << airplay;
  auto raop = fixture_->browse("_raop._tcp");
  // \064 is avahi-browse's escape for "@" in the audio instance name.
  EXPECT_NE(raop.find("aabbccddeeff\\064Room\\032"), std::string::npos) << raop;
  EXPECT_NE(raop.find(";" + hostAsPrinted + ";127.0.0.20;7100;"), std::string::npos) << raop;
  EXPECT_NE(raop.find("\"vn=65537\""), std::string::npos) << raop;
  // The A record published under the registration's full name resolves to the receiver's address.
  EXPECT_EQ(fixture_->resolveHost(host), "127.0.0.20");

  // Withdrawn by stop.
  manager_->stop();
  loop_->drain();
  // Withdrawal reaches the browser asynchronously, so the test polls for it.
  EXPECT_TRUE(eventually([&] { return fixture_->browse("_airplay._tcp").find(hostAsPrinted) == std::string::npos; }));
  // Stopping adds no second answer.
  EXPECT_EQ(answerCount(), 1u);
}

TEST_F(PublisherTest, ATakenNameAnswersNoOnceAndTheOthersSuccessIsSilent) {
  // Another publisher takes the same name on _airplay._tcp first. The test waits until it shows on
  // loopback, so the collision is certain.
  fixture_->publish({"-s", name_, "_airplay._tcp", "7000"});
  ASSERT_TRUE(eventually([&] { return fixture_->browse("_airplay._tcp").find("=;lo;") != std::string::npos; }));
  publish(audio_);
  ASSERT_TRUE(eventually([&] { return answerCount() == 1; }));
  // The video registration's conflict decides the single answer: no, with the name-conflict code.
  EXPECT_FALSE(answers_[0].first);
  ASSERT_TRUE(answers_[0].second);
  EXPECT_EQ(answers_[0].second->code, kDNSServiceErr_NameConflict);
  EXPECT_EQ(manager_->videoFlag(), 2u);
  // The audio registration still registers, but its success produces no further answer.
  EXPECT_TRUE(eventually([&] { return manager_->audioFlag() == 1u; }));
  // The wait gives any late extra answer time to arrive before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(answerCount(), 1u);
}

TEST_F(PublisherTest, ACollisionIsReportedThenTheRegistrationStops) {
  fixture_->publish({"-s", name_, "_kxc._tcp", "7000"});
  ASSERT_TRUE(eventually([&] { return fixture_->browse("_kxc._tcp").find("=;lo;") != std::string::npos; }));
  auto r = KXDNSSDRegistration::initWithDomain("local.", "_kxc._tcp", name_, "", "127.0.0.20", 7000,
                                               Dictionary{{"a", "b"}}, loop_.get());
  auto rec = std::make_shared<Recorder>();
  r->delegate = rec;
  r->start();
  // A "will" may come before the failure, so only the last two events are compared.
  ASSERT_TRUE(eventually([&] { return rec->snapshot().size() >= 2; }));
  loop_->drain();
  auto events = rec->snapshot();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()), (std::vector<std::string>{"not", "stop"}));
  EXPECT_EQ(rec->codes, std::vector<int64_t>{kDNSServiceErr_NameConflict});
  EXPECT_FALSE(r->sdRef());
  // A failed registration leaves registeredName empty.
  EXPECT_FALSE(r->registeredName);
}

// A stop right after publishing must keep the block from ever being called, even for work already
// under way.
TEST_F(PublisherTest, StopDuringThePublicationCallsNoBlock) {
  publish(audio_);
  manager_->stop();
  // The wait covers callbacks that could arrive late from the daemon.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  loop_->drain();
  EXPECT_EQ(answerCount(), 0u);
  EXPECT_EQ(fixture_->browse("_airplay._tcp").find(name_), std::string::npos);
  // A later publication without a block is not answered by the old one.
  manager_->publishTaruPlayServicesName(name_, "127.0.0.20", 7000, 7100, video_, audio_, nullptr);
  EXPECT_TRUE(eventually([&] { return manager_->videoFlag() == 1 && manager_->audioFlag() == 1; }));
  loop_->drain();
  EXPECT_EQ(answerCount(), 0u);
}

// The longest name that fits one label, counted in bytes: it registers.
TEST_F(PublisherTest, ANameOfOneFullLabelRegisters) {
  // 61 'r' plus the two bytes of "é" make 63 bytes in 62 characters. The limit is counted in
  // bytes.
  const std::string name = std::string(size_t{kInstanceNameMaxBytes} - 2, 'r') + "é";  // 63 bytes, 62 characters
  ASSERT_EQ(name.size(), 63u);
  auto r = KXDNSSDRegistration::initWithDomain("local.", "_kxc._tcp", name, "", "127.0.0.20", 7000,
                                               Dictionary{{"a", "b"}}, loop_.get());
  auto rec = std::make_shared<Recorder>();
  r->delegate = rec;
  r->start();
  // The test waits for either outcome, so a failure shows its message instead of timing out.
  ASSERT_TRUE(eventually([&] {
    auto events = rec->snapshot();
    return std::find(events.begin(), events.end(), "did") != events.end() ||
           std::find(events.begin(), events.end(), "not") != events.end();
  }));
  // On failure, the registration's error message is printed next to the events.
  EXPECT_EQ(rec->snapshot(), (std::vector<std::string>{"will", "did"})) << [&] {
    std::lock_guard lock(rec->mutex);
    return rec->messages.empty() ? std::string() : rec->messages[0];
  }();
  EXPECT_EQ(r->registeredName, name);
  r->stop();
  loop_->drain();
}

TEST_F(PublisherTest, AMissingTxtRecordRegistersNothing) {
  // Without the audio TXT dictionary, neither registration is created, not even the video one.
  publish(std::nullopt);
  loop_->drain();
  EXPECT_EQ(manager_->videoRegistration(), nullptr);
  EXPECT_EQ(manager_->audioRegistration(), nullptr);
  // The wait shows that no answer arrives late either.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(answerCount(), 0u);
  EXPECT_EQ(fixture_->browse("_airplay._tcp").find("=;"), std::string::npos);
}

// A daemon that does not serve the loopback interface cannot hold local-only
// records: the publication fails.
TEST(PublisherWithoutLoopback, FailsWhenTheDaemonDoesNotServeLoopback) {
  // The fixture is built with the interface name "kx-none0". The test needs a daemon that does not
  // serve loopback, so the local-only records cannot be confirmed.
  AvahiFixture fixture("kx-none0");
  if (!fixture.ok()) GTEST_SKIP() << fixture.skipReason();
  RunLoop loop("no-loopback");
  auto manager = KXTaruPlayManager::create(loop);
  std::mutex mutex;
  std::vector<std::pair<bool, std::optional<Error>>> answers;
  manager->publishTaruPlayServicesName("Room", "127.0.0.20", 7000, 7100, Dictionary{{"deviceid", "aa"}},
                                       Dictionary{{"a", "b"}}, [&](bool ok, std::optional<Error> error) {
                                         std::lock_guard lock(mutex);
                                         answers.emplace_back(ok, error);
                                       });
  // The failure comes only after the resolver time-out the header gives, about 5 s, so the test
  // polls rather than drains once.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !answers.empty();
  }));
  EXPECT_FALSE(answers[0].first);
  manager->stop();
  loop.drain();
}

// Without a daemon the publication fails at once, from the loop.
TEST(PublisherWithoutDaemon, AnswersNoWithAnUnknownError) {
  // With the system bus pointed at a path that does not exist, no Avahi daemon can be reached.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kx-no-bus", 1);
  RunLoop loop("no-daemon");
  auto manager = KXTaruPlayManager::create(loop);
  std::vector<std::pair<bool, std::optional<Error>>> answers;
  manager->publishTaruPlayServicesName("Room", "127.0.0.20", 7000, 7100, Dictionary{{"deviceid", "aa"}},
                                       Dictionary{{"a", "b"}}, [&](bool ok, std::optional<Error> error) {
                                         answers.emplace_back(ok, error);
                                       });
  // Drained twice, so work queued while the first drain ran also runs before the answer is
  // counted.
  loop.drain();
  loop.drain();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].first);
  // Having no daemon maps to the catch-all unknown code, not to bad input.
  EXPECT_EQ(answers[0].second->code, kDNSServiceErr_Unknown);
  manager->stop();
  loop.drain();
}

}  // namespace
}  // namespace kx
