// Receiver discovery against a private avahi-daemon: services announced with
// avahi-publish (or a raw entry group, for a host with two addresses) are
// found, resolved and listed; removals and a daemon restart are followed.
#include "discovery/KXSearchServiceTool.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>

#include "api/KXDeskbeamEnvironment.h"
#include "base/run_loop.h"
#include "base/settings.h"
#include "discovery/AvahiRunLoopPoll.h"
#include "discovery/discovery_test_support.h"
#include "log/ZWNLog.h"
#include "testing/avahi_fixture.h"
#include "testing/test_env.h"

namespace kx {
namespace {

using testing::AvahiFixture;
using testing::eventually;
using ModelList = std::vector<std::shared_ptr<KXServiceModel>>;

// Every list the block received, in order.
struct Calls {
  std::mutex mutex;
  std::vector<ModelList> lists;
  KXSearchServiceTool::Block block() {
    return [this](const ModelList& list) {
      std::lock_guard lock(mutex);
      lists.push_back(list);
    };
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return lists.size();
  }
  ModelList last() {
    std::lock_guard lock(mutex);
    return lists.empty() ? ModelList{} : lists.back();
  }
  bool lastHas(size_t n) { return count() > 0 && last().size() == n; }
};

std::string unique(const std::string& base) { return base + " " + std::to_string(getpid()); }

const KXServiceModel* byName(const ModelList& list, const std::string& name) {
  for (auto& m : list)
    if (m->name == name) return m.get();
  return nullptr;
}

class SearchServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_ = std::make_unique<AvahiFixture>();
    if (!fixture_->ok()) GTEST_SKIP() << fixture_->skipReason();
    loop_ = std::make_unique<RunLoop>("search-test");
    // A type of its own, so that nothing else the daemon holds shows up.
    type_ = "_kxs" + std::to_string(getpid() % 100000) + "._tcp";
  }
  void TearDown() override {
    tool_.reset();
    if (loop_) loop_->drain();
    loop_.reset();
    fixture_.reset();
  }
  void startSearch() {
    tool_ = std::make_unique<KXSearchServiceTool>(loop_.get());
    tool_->searchServiceType(type_, calls_.block());
  }

  std::unique_ptr<AvahiFixture> fixture_;
  std::unique_ptr<RunLoop> loop_;
  std::unique_ptr<KXSearchServiceTool> tool_;
  Calls calls_;
  std::string type_;
};

TEST_F(SearchServiceTest, NamesSplitAtTheFirstAtSignAndEachServiceIsOneModel) {
  fixture_->publish({"-s", "aa:bb:cc:dd:ee:ff@" + unique("Room"), type_, "7000"});
  fixture_->publish({"-s", unique("Plain Room"), type_, "7001"});
  fixture_->publish({"-s", "11:22@" + unique("A@B"), type_, "7002"});
  startSearch();
  ASSERT_TRUE(eventually([&] { return calls_.lastHas(3); })) << calls_.count();
  auto list = calls_.last();
  auto* room = byName(list, unique("Room"));
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(room->deviceMac, "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(room->ipAddress, "127.0.0.1");
  EXPECT_EQ(room->raopPort, 7000);
  EXPECT_NE(room->service, nullptr);
  auto* plain = byName(list, unique("Plain Room"));
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->deviceMac, std::nullopt);
  EXPECT_EQ(plain->raopPort, 7001);
  auto* two = byName(list, unique("A@B"));
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->deviceMac, "11:22");
  // Only the discovery fields are set; the rest keep a new model's defaults.
  EXPECT_EQ(room->taruPlayPort, 0);
  EXPECT_EQ(room->taruPlayTxt->size(), KXServiceModel::defaultTaruPlayTxt().size());
  // The caller's list is a copy: later changes do not reach it.
  EXPECT_EQ(tool_->serviceCount(), 3u);
  EXPECT_EQ(list.size(), 3u);
}

TEST_F(SearchServiceTest, RemovalsArriveTogetherAsOneCallAndDropTheirModels) {
  std::vector<pid_t> gone;
  for (int i = 0; i < 3; ++i) gone.push_back(fixture_->publish({"-s", unique("Gone " + std::to_string(i)), type_, "7000"}));
  fixture_->publish({"-s", unique("Stays"), type_, "7010"});
  startSearch();
  ASSERT_TRUE(eventually([&] { return calls_.lastHas(4); }));
  const size_t before = calls_.count();
  fixture_->stopPublishers(gone);
  ASSERT_TRUE(eventually([&] { return calls_.lastHas(1); }));
  // Give a straggler the chance to show up before counting.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(calls_.count(), before + 1);
  auto list = calls_.last();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->name, unique("Stays"));
  EXPECT_EQ(tool_->serviceCount(), 1u);
}

// A receiver whose host has two IPv4 addresses: one model for each; its
// removal takes the first, and when it is announced again it takes back the
// one left behind instead of being listed a third time.
TEST_F(SearchServiceTest, AHostWithTwoAddressesGivesTwoModels) {
  RunLoop publisherLoop("publisher");
  const std::string host = "kx-two-" + std::to_string(getpid()) + ".local";
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  std::unique_ptr<AvahiRunLoopPoll> poll;
  const auto publish = [&] {
    int rc = -1;
    publisherLoop.sync([&] {
      poll = std::make_unique<AvahiRunLoopPoll>(publisherLoop);
      int error = 0;
      client = avahi_client_new(poll->poll(), AvahiClientFlags(0), nullptr, nullptr, &error);
      if (!client) return;
      group = avahi_entry_group_new(client, nullptr, nullptr);
      rc = avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0),
                                         unique("Two").c_str(), type_.c_str(), nullptr, host.c_str(), 7100, nullptr);
      for (uint8_t last : {2, 3}) {
        const uint8_t address[4] = {127, 0, 0, last};
        if (rc >= 0)
          rc = avahi_entry_group_add_record(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0),
                                            host.c_str(), AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_A, 120, address, 4);
      }
      if (rc >= 0) rc = avahi_entry_group_commit(group);
    });
    return rc;
  };
  const auto withdraw = [&] {
    publisherLoop.sync([&] {
      avahi_entry_group_free(group);
      avahi_client_free(client);
      poll.reset();
    });
  };
  const int rc = publish();
  ASSERT_GE(rc, 0) << avahi_strerror(rc);
  startSearch();
  ASSERT_TRUE(eventually([&] { return calls_.lastHas(2); }));
  auto list = calls_.last();
  std::set<std::string> addresses;
  for (auto& m : list) {
    addresses.insert(m->ipAddress.value_or(""));
    EXPECT_EQ(m->name, unique("Two"));
    EXPECT_EQ(m->raopPort, 7100);
  }
  EXPECT_EQ(addresses, (std::set<std::string>{"127.0.0.2", "127.0.0.3"}));
  EXPECT_EQ(list[0]->service, list[1]->service);
  const auto second = list[1];

  withdraw();
  ASSERT_TRUE(eventually([&] { return calls_.lastHas(1); }));
  EXPECT_EQ(calls_.last()[0], second);

  // Back again: both addresses are listed once each, by the new service.
  const size_t before = calls_.count();
  ASSERT_GE(publish(), 0);
  ASSERT_TRUE(eventually([&] {
    auto now = calls_.last();
    return calls_.count() > before && now.size() == 2 && now[0]->service == now[1]->service &&
           now[0]->service != second->service;
  })) << calls_.last().size();
  std::set<std::string> again;
  for (auto& m : calls_.last()) again.insert(m->ipAddress.value_or(""));
  EXPECT_EQ(again, addresses);
  {
    std::lock_guard lock(calls_.mutex);
    for (auto& l : calls_.lists) EXPECT_LE(l.size(), 2u);
  }
  withdraw();
}

TEST_F(SearchServiceTest, ADaemonRestartEmptiesTheListAndFindsTheServicesAgain) {
  fixture_->publish({"-s", "aa:bb@" + unique("Again"), type_, "7000"});
  startSearch();
  ASSERT_TRUE(eventually([&] { return calls_.lastHas(1); }));
  const auto before = calls_.last()[0];
  fixture_->stopDaemon();
  // The search fails, and the lists are emptied on the retry without a call.
  ASSERT_TRUE(eventually([&] { return tool_->devicesServiceAry().empty(); }, std::chrono::seconds(5)));
  const size_t calls = calls_.count();
  ASSERT_TRUE(fixture_->startDaemon());
  // avahi-publish gives up with its daemon: announce again.
  fixture_->publish({"-s", "aa:bb@" + unique("Again"), type_, "7000"});
  ASSERT_TRUE(eventually([&] { return calls_.count() > calls; }, std::chrono::seconds(15)));
  auto list = calls_.last();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->name, unique("Again"));
  EXPECT_NE(list[0], before);
}

TEST_F(SearchServiceTest, StopKeepsTheListAndReportsNothingMore) {
  startSearch();
  fixture_->publish({"-s", unique("Early"), type_, "7000"});
  ASSERT_TRUE(eventually([&] { return calls_.lastHas(1); }));
  tool_->stopSearch();
  const size_t calls = calls_.count();
  fixture_->publish({"-s", unique("Late"), type_, "7001"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(calls_.count(), calls);
  EXPECT_EQ(tool_->devicesServiceAry().size(), 1u);
  // A new search starts from an empty list.
  Calls fresh;
  tool_->searchServiceType(type_, fresh.block());
  ASSERT_TRUE(eventually([&] { return fresh.lastHas(2); }));
}

// Avahi reports a service once per interface: it is one receiver, listed
// once, and it goes only when its last instance goes.
TEST(SearchServiceInstances, AServiceSeenOnTwoInterfacesIsOneReceiver) {
  AvahiFixture fixture("lo,kxveth0", "kxveth0");
  if (!fixture.ok()) GTEST_SKIP() << fixture.skipReason();
  RunLoop loop("instances");
  const std::string type = "_kxi" + std::to_string(getpid() % 100000) + "._tcp";
  auto publisher = fixture.publish({"-s", unique("Twice"), type, "7000"});
  // Seen on both interfaces before the search starts.
  ASSERT_TRUE(eventually([&] {
    // (The tool names the interfaces by this namespace's indexes: count them.)
    auto out = fixture.browse(type);
    size_t seen = 0;
    for (size_t at = out.find("+;"); at != std::string::npos; at = out.find("+;", at + 2)) ++seen;
    return seen == 2;
  })) << fixture.browse(type);
  Calls calls;
  auto tool = std::make_unique<KXSearchServiceTool>(&loop);
  tool->searchServiceType(type, calls.block());
  ASSERT_TRUE(eventually([&] { return calls.lastHas(1); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(calls.last().size(), 1u);
  EXPECT_EQ(tool->serviceCount(), 1u);
  // One instance goes: the receiver stays, and nothing is reported.
  size_t before = calls.count();
  auto down = fixture.inDaemonNamespace({"ip", "link", "set", "kxveth0", "down"});
  ASSERT_EQ(down.status, 0) << down.output;
  ASSERT_TRUE(eventually([&] {
    auto out = fixture.browse(type);
    return out.find("+;") != std::string::npos && out.find("+;") == out.rfind("+;");
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(calls.count(), before);
  EXPECT_EQ(tool->devicesServiceAry().size(), 1u);
  // The last one goes: so does the receiver, in one call.
  before = calls.count();
  fixture.stopPublishers({publisher});
  ASSERT_TRUE(eventually([&] { return calls.count() > before; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(calls.count(), before + 1);
  EXPECT_TRUE(calls.last().empty());
  EXPECT_EQ(tool->serviceCount(), 0u);
  tool.reset();
  loop.drain();
}

// Without a daemon the search keeps retrying and reports nothing; the facade
// gets this tool by default.
TEST(SearchServiceDefaults, NoDaemonMeansNoCallsAndTheFacadeUsesTheTool) {
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kx-no-bus", 1);
  RunLoop loop("no-daemon");
  loop.setVirtualTime(true);
  Calls calls;
  {
    KXSearchServiceTool tool(&loop);
    tool.searchServiceType("_raop._tcp", calls.block());
    loop.advance(KXSearchServiceTool::kRetrySeconds);
    loop.advance(KXSearchServiceTool::kRetrySeconds);
    loop.drain();
    EXPECT_EQ(calls.count(), 0u);
    tool.stopSearch();
  }
  KXDeskbeamEnvironment env;
  env.loop = &loop;
  fillDeskbeamEnvironment(env);
  auto search = env.makeServiceSearch();
  EXPECT_NE(dynamic_cast<KXSearchServiceTool*>(search.get()), nullptr);
  search.reset();
  loop.drain();
}

// A responder announcing without end, fed without a daemon (one cannot hold
// thousands of services): the tool keeps the first discovery.maxReceivers
// services and models, resolves nothing past them, and logs each service or
// address it skips once, whatever number of interfaces it shows up on.
class SearchServiceLimit : public ::testing::Test {
 protected:
  using Event = KXSearchServiceTool::BrowseEvent;
  void SetUp() override {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kx-no-bus", 1);
    wasLogging_ = ZWNLog::isEnabled();
    ZWNLog::enableZWNLog(true);
    loop_.setVirtualTime(true);  // the retry after the failed connection never comes
  }
  void TearDown() override {
    tool_.reset();
    loop_.drain();
    ZWNLog::enableZWNLog(wasLogging_);
  }
  void start() {
    tool_ = std::make_unique<KXSearchServiceTool>(&loop_);
    tool_->searchServiceType("_raop._tcp", [this](const ModelList& list) {
      ++calls_;
      largest_ = std::max(largest_, list.size());
    });
  }
  static std::string name(int i) { return "aa:bb@Room " + std::to_string(i); }
  static std::string address(int i) { return "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }
  // The lines that name a skipped service or address, by the text after "kept, ".
  std::multiset<std::string> skippedLines() {
    std::multiset<std::string> out;
    for (auto& l : log_.lines()) {
      size_t at = l.find(" receivers kept, ");
      if (at != std::string::npos && l.find(" skipped", at) != std::string::npos)
        out.insert(l.substr(at + 17, l.find(" skipped", at) - at - 17));
    }
    return out;
  }

  testing::ScopedSettingsRoot settings_;
  testing::LogCapture log_;
  bool wasLogging_ = false;
  RunLoop loop_{"search-limit"};
  std::unique_ptr<KXSearchServiceTool> tool_;
  size_t calls_ = 0, largest_ = 0;
};

TEST_F(SearchServiceLimit, TenThousandServicesKeepTheFirstThousandTwentyFour) {
  start();
  std::vector<Event> events;
  for (int i = 0; i < 10000; ++i)
    for (int interface : {1, 2}) events.push_back(Event::found(name(i), interface));
  for (int i = 0; i < 10000; ++i) events.push_back(Event::resolved(name(i), address(i), 7000));
  tool_->deliverForTesting(events);
  EXPECT_EQ(tool_->serviceCount(), 1024u);
  auto list = tool_->devicesServiceAry();
  ASSERT_EQ(list.size(), 1024u);
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(list[size_t(i)]->name, "Room " + std::to_string(i));
  EXPECT_EQ(calls_, 1024u);
  EXPECT_EQ(largest_, 1024u);
  auto skipped = skippedLines();
  EXPECT_EQ(skipped.size(), 10000u - 1024u);
  EXPECT_EQ(std::set<std::string>(skipped.begin(), skipped.end()).size(), skipped.size());
  EXPECT_EQ(skipped.count(name(1024)), 1u);
  EXPECT_TRUE(log_.contains("service search: 1024 receivers kept, " + name(9999) + " skipped"));

  // A removal frees a slot for the next service announced; one still skipped
  // and announced again is not logged again.
  log_.clear();
  tool_->deliverForTesting({Event::removed(name(0), 1), Event::removed(name(0), 2), Event::found("Late", 1),
                            Event::resolved("Late", "10.9.9.9", 7000), Event::found(name(5000), 2),
                            Event::found("Later", 1)});
  list = tool_->devicesServiceAry();
  ASSERT_EQ(list.size(), 1024u);
  EXPECT_EQ(list.back()->name, "Late");
  EXPECT_EQ(skippedLines(), std::multiset<std::string>{"Later"});
}

// The setting is read at each start; past it, an address of a kept service
// makes no model either.
TEST_F(SearchServiceLimit, TheSettingBoundsModelsOfHostsWithManyAddresses) {
  Settings::suite(kProtocolSettingsDomain).set("discovery.maxReceivers", Value(3));
  start();
  tool_->deliverForTesting({Event::found("A", 1), Event::found("B", 1), Event::found("C", 1),
                            Event::found("D", 1),
                            Event::resolved("A", "10.0.0.1", 7000), Event::resolved("A", "10.0.0.2", 7000),
                            Event::resolved("B", "10.0.0.3", 7000), Event::resolved("C", "10.0.0.4", 7000),
                            Event::resolved("A", "10.0.0.5", 7000), Event::resolved("D", "10.0.0.6", 7000)});
  EXPECT_EQ(tool_->serviceCount(), 3u);
  std::vector<std::string> kept;
  for (auto& m : tool_->devicesServiceAry()) kept.push_back(m->name.value_or("") + " " + m->ipAddress.value_or(""));
  EXPECT_EQ(kept, (std::vector<std::string>{"A 10.0.0.1", "A 10.0.0.2", "B 10.0.0.3"}));
  EXPECT_EQ(skippedLines(), (std::multiset<std::string>{"D", "C at 10.0.0.4", "A at 10.0.0.5"}));
  EXPECT_EQ(calls_, 3u);
  // The facade's own append is bounded by the same setting.
  tool_->netServiceGetRecordDic("10.0.0.7", 7000, "E", nullptr);
  EXPECT_EQ(tool_->devicesServiceAry().size(), 3u);
}

// A receiver whose host has two addresses, leaving and returning on an
// unsteady network beside one that stays: its removal takes only the first
// of its two models, and when it returns the one left behind makes way for a
// fresh model rather than being listed again. The list stays in the order
// the models were resolved, so every removal takes the address the receiver
// resolved first.
TEST_F(SearchServiceLimit, AReceiverLeavingAndReturningFiveThousandTimesIsListedAtMostTwice) {
  size_t mostOfFlaky = 0;
  // When each listed model was resolved: the number of the first call that
  // handed it (every model made is reported at once, in a call of its own).
  std::map<std::shared_ptr<KXServiceModel>, size_t> resolvedAt;
  tool_ = std::make_unique<KXSearchServiceTool>(&loop_);
  tool_->searchServiceType("_raop._tcp", [&](const ModelList& list) {
    ++calls_;
    mostOfFlaky = std::max<size_t>(mostOfFlaky, std::count_if(list.begin(), list.end(), [](auto& m) {
                                     return m->name == "Flaky";
                                   }));
    std::map<std::shared_ptr<KXServiceModel>, size_t> now;
    for (auto& m : list) {
      auto known = resolvedAt.find(m);
      now[m] = known == resolvedAt.end() ? calls_ : known->second;
    }
    resolvedAt = std::move(now);
  });
  const auto flaky = [](const ModelList& list) {
    ModelList out;
    for (auto& m : list)
      if (m->name == "Flaky") out.push_back(m);
    return out;
  };
  const auto inResolutionOrder = [&](const ModelList& list) {
    for (size_t i = 0; i < list.size(); ++i)
      if (!resolvedAt.count(list[i]) || (i > 0 && resolvedAt[list[i - 1]] >= resolvedAt[list[i]])) return false;
    return true;
  };
  const auto describe = [&](const ModelList& list) {
    std::string out;
    for (auto& m : list)
      out += " " + m->name.value_or("") + "@" + m->ipAddress.value_or("") + "#" +
             (resolvedAt.count(m) ? std::to_string(resolvedAt[m]) : std::string("?"));
    return out;
  };
  for (int i = 0; i < 5000; ++i) {
    // The address browser reports the host's addresses in either order.
    const bool swap = i % 3 == 1;
    const std::string first = swap ? "10.0.0.2" : "10.0.0.1", second = swap ? "10.0.0.1" : "10.0.0.2";
    std::vector<Event> back{Event::found("aa:bb@Flaky", 1 + i % 2), Event::resolved("aa:bb@Flaky", first, 7000 + i % 7),
                            Event::resolved("aa:bb@Flaky", second, 7000 + i % 7)};
    // The steady receiver is resolved after the first two models, so the one
    // the first departure leaves behind is listed before it.
    if (i == 0) {
      back.push_back(Event::found("Steady", 1));
      back.push_back(Event::resolved("Steady", "10.0.0.9", 7000));
    }
    tool_->deliverForTesting(back);
    const auto listed = tool_->devicesServiceAry();
    ASSERT_TRUE(inResolutionOrder(listed)) << "return " << i << ":" << describe(listed);
    ASSERT_EQ(listed.size(), 3u) << "return " << i;
    // Last after the first return, first ever after: every model of the
    // returning receiver listed from then on was resolved after it.
    ASSERT_EQ(listed[i == 0 ? 2 : 0]->name, "Steady") << "return " << i << ":" << describe(listed);
    const auto present = flaky(listed);
    ASSERT_EQ(present.size(), 2u) << "return " << i;
    ASSERT_EQ(present[0]->service, present[1]->service);
    ASSERT_EQ(present[0]->ipAddress, first) << "return " << i;
    ASSERT_EQ(present[1]->ipAddress, second) << "return " << i;
    ASSERT_EQ(present[0]->raopPort, 7000 + i % 7);
    ASSERT_EQ(present[1]->raopPort, 7000 + i % 7);
    tool_->deliverForTesting({Event::removed("aa:bb@Flaky", 1 + i % 2)});
    // Only the first-resolved of the two goes.
    const auto list = tool_->devicesServiceAry();
    ASSERT_EQ(flaky(list), ModelList{present[1]}) << "departure " << i << ":" << describe(list);
    ASSERT_EQ(list.size(), 2u);
    ASSERT_EQ(list[i == 0 ? 1 : 0]->name, "Steady") << "departure " << i;
  }
  EXPECT_EQ(mostOfFlaky, 2u);
  EXPECT_EQ(tool_->serviceCount(), 1u);
  EXPECT_FALSE(log_.contains("receivers kept"));
  // A new receiver is listed after all that.
  tool_->deliverForTesting({Event::found("New", 1), Event::resolved("New", "10.0.0.3", 7000)});
  auto list = tool_->devicesServiceAry();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list.back()->name, "New");
}

// Receivers that left have filled the list with the models they left behind:
// those give way, oldest first and logged, to receivers still announced,
// while models of receivers still announced never do.
TEST_F(SearchServiceLimit, ModelsLeftBehindGiveWayWhenTheListIsFull) {
  Settings::suite(kProtocolSettingsDomain).set("discovery.maxReceivers", Value(4));
  start();
  const auto listed = [&] {
    std::vector<std::string> out;
    for (auto& m : tool_->devicesServiceAry()) out.push_back(m->name.value_or("") + " " + m->ipAddress.value_or(""));
    return out;
  };
  for (const char* gone : {"L1", "L2", "L3"})
    tool_->deliverForTesting({Event::found(gone, 1), Event::resolved(gone, std::string("10.1.0.") + gone[1], 7000),
                              Event::resolved(gone, std::string("10.2.0.") + gone[1], 7000), Event::removed(gone, 1)});
  tool_->deliverForTesting({Event::found("S", 1), Event::resolved("S", "10.0.0.1", 7000)});
  ASSERT_EQ(listed(), (std::vector<std::string>{"L1 10.2.0.1", "L2 10.2.0.2", "L3 10.2.0.3", "S 10.0.0.1"}));
  EXPECT_FALSE(log_.contains("receivers kept"));

  const size_t calls = calls_;
  tool_->deliverForTesting({Event::found("N1", 1), Event::resolved("N1", "10.0.0.2", 7000)});
  EXPECT_EQ(listed(), (std::vector<std::string>{"L2 10.2.0.2", "L3 10.2.0.3", "S 10.0.0.1", "N1 10.0.0.2"}));
  EXPECT_EQ(calls_, calls + 1);
  EXPECT_TRUE(log_.contains("service search: 4 receivers kept, L1 at 10.2.0.1 (its service gone) gives way to N1 at "
                            "10.0.0.2"));
  // A receiver found again while the list is full takes back its own model
  // without pushing anything out: a new model, listed last, as just resolved.
  const auto leftByL3 = tool_->devicesServiceAry()[1];
  tool_->deliverForTesting({Event::found("L3", 1), Event::resolved("L3", "10.2.0.3", 7001)});
  EXPECT_EQ(listed(), (std::vector<std::string>{"L2 10.2.0.2", "S 10.0.0.1", "N1 10.0.0.2", "L3 10.2.0.3"}));
  EXPECT_EQ(tool_->devicesServiceAry().back()->raopPort, 7001);
  EXPECT_NE(tool_->devicesServiceAry().back()->service, leftByL3->service);
  // A receiver with two addresses pushes out the last model left behind,
  // then one still announced is not pushed out: the next address is skipped.
  tool_->deliverForTesting({Event::found("N2", 1), Event::resolved("N2", "10.0.0.3", 7000),
                            Event::resolved("N2", "10.0.0.4", 7000)});
  EXPECT_EQ(listed(), (std::vector<std::string>{"S 10.0.0.1", "N1 10.0.0.2", "L3 10.2.0.3", "N2 10.0.0.3"}));
  EXPECT_TRUE(log_.contains("L2 at 10.2.0.2 (its service gone) gives way to N2 at 10.0.0.3"));
  EXPECT_EQ(skippedLines(), std::multiset<std::string>{"N2 at 10.0.0.4"});
  EXPECT_EQ(tool_->serviceCount(), 4u);
}

}  // namespace
}  // namespace kx
