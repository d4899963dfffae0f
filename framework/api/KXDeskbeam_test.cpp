// The facade against fake neighbours on a run loop of the test's own (virtual
// time): cast-code checks, the lookup's answers, start and stop with the
// cast-state observation, receiver events, log output and the begin and end
// steps.
#include "api/KXDeskbeam.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "api/KXDeskbeamEnvironment.h"
#include "base/host_info.h"
#include "base/run_loop.h"
#include "base/settings.h"
#include "cast/KXServiceModel.h"
#include "log/ZWNLog.h"
#include "platform/display_sleep.h"
#include "platform/pulse_audio.h"
#include "testing/pulse_fixture.h"
#include "testing/test_env.h"

namespace {

using kx::Error;
using kx::KXServiceModelRef;

// Stands in for the facade's mirroring controller. Each start is recorded and its completion is
// held in pendingStart until succeed() or the test calls it, so a test decides when and how a
// start ends. Stops are counted and, unless onStop takes over, lower mirroring and complete YES at
// once. The setters only keep their values so tests can check what the facade passed on.
struct FakeController : kx::KXDeskbeamMirrorControl {
  kx::Observable<bool> mirroring{false};
  // Every model passed to startMirrorTvWith, in call order. Tests clear it between cases and
  // compare its pointers with the model they handed the facade.
  std::vector<KXServiceModelRef> starts;
  // The latest start's completion. A second start overwrites it, and succeed() moves it out so it
  // runs at most once.
  Block pendingStart;
  // Counted before onStop is consulted, so deferred stops are counted too.
  int stops = 0;
  // What a stop does: by default it tears down (isMirroring falls during the
  // call) and completes YES before returning.
  std::function<void(Block)> onStop;
  // What setInfo left behind: a value sets its key and nullopt erases it, so a key sent empty is
  // as absent as one never sent.
  kx::Dictionary info;
  // -1 marks a setter that was never called; a start by model is expected to leave defVolume at 0.
  int64_t audioModel = -1, defVolume = -1, screenId = -1;
  bool systemMirroring = false, udp = false, occupy = false;

  void setFacade(const std::weak_ptr<kx::KXDeskbeam>&) override {}
  bool isMirroring() override { return mirroring.get(); }
  uint64_t observeIsMirroring(kx::Observable<bool>::Observer observer) override {
    return mirroring.observe(std::move(observer));
  }
  void removeIsMirroringObserver(uint64_t token) override { mirroring.removeObserver(token); }
  // Never completes here: r.calls stays 0 until succeed() or pendingStart runs, which the
  // cast-code table relies on for codes that reach the controller.
  void startMirrorTvWith(const KXServiceModelRef& model, Block block) override {
    starts.push_back(model);
    pendingStart = std::move(block);
  }
  void stopMirrorCompleteBlock(Block block) override {
    ++stops;
    // onStop receives the block and may hold it, so a stop can complete after later calls, as
    // StartInsideTheStopBlockKeepsItsReceiver needs.
    if (onStop) return onStop(std::move(block));
    // Mirroring falls before the block runs, so the facade sees the cast end before its stop
    // completes; a stop while idle makes no set call at all.
    if (mirroring.get()) mirroring.set(false);
    block(true, std::nullopt);
  }
  // The controller's success: isMirroring rises, then the start completes.
  void succeed() {
    // isMirroring rises before the completion runs, so the facade has already seen the cast begin
    // (display assertion taken) when its start block is called.
    mirroring.set(true);
    // Moving the block out empties pendingStart, so a second succeed() only sets mirroring again.
    auto b = std::move(pendingStart);
    if (b) b(true, std::nullopt);
  }
  void setIsSystemMirroring(bool on) override { systemMirroring = on; }
  void setMirScreenId(int64_t id) override { screenId = id; }
  void setIsOpenUdpSend(bool on) override { udp = on; }
  void setIsOccupyCast(bool on) override { occupy = on; }
  void setDefVolume(int64_t v) override { defVolume = v; }
  void setSuspended(bool) override {}
  void setAudioModel(int64_t m) override { audioModel = m; }
  // Mirrors the controller contract: nullopt removes the key instead of storing an empty string.
  void setInfo(const std::string& key, const std::optional<std::string>& value) override {
    if (value) {
      info.set(key, kx::Value(*value));
    } else {
      info.erase(key);
    }
  }
  kx::Array searchCanMirAllAppWindowInfo() override { return {}; }
  void addCastRemoteDevice(const KXServiceModelRef&, std::optional<Error>*) override {}
  void removeCastRemoteDevice(const KXServiceModelRef&, std::optional<Error>*) override {}
  void removeAllCastRemoteDevice() override {}
  std::vector<KXServiceModelRef> allAddRemoteDeviceAry() override { return {}; }
  std::vector<KXServiceModelRef> allCastingRemoteDeviceAry() override { return {}; }
};

// Hands out 1, 2, 3... as assertion ids, so a nonzero assertionID() means one is held; created and
// released count calls for balance checks.
struct FakeInhibitor : kx::platform::DisplaySleepInhibitor {
  int created = 0, released = 0;
  uint32_t createAssertion(const std::string&) override { return static_cast<uint32_t>(++created); }
  bool releaseAssertion(uint32_t) override {
    ++released;
    return true;
  }
};

// Counts withdrawals of the published records: one per start and stop that goes through, none for
// a refused start.
struct FakePublisher : kx::KXDeskbeamPublisher {
  int stops = 0;
  void stop() override { ++stops; }
};

// Keeps the searched service type and the result block so the test can deliver lists by hand.
// stopped points at the fixture's searchStops, a counter shared by every search made, since the
// facade owns each search through a unique_ptr.
struct FakeSearch : kx::KXDeskbeamServiceSearch {
  std::string type;
  kx::KXDeskbeamSearchBlock block;
  int* stopped;
  explicit FakeSearch(int* s) : stopped(s) {}
  void searchServiceType(const std::string& t, kx::KXDeskbeamSearchBlock b) override {
    type = t;
    block = std::move(b);
  }
  void stopSearch() override { ++*stopped; }
};

// Records delegate calls. The counters are atomic and the log lines sit behind a mutex because the
// test thread reads them while other threads may write them.
struct Events : kx::KXDeskbeamDelegate {
  std::atomic<int> disconnects{0}, occupies{0}, userStops{0};
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::string> remote;
  // Each extra-receiver event becomes one string with the address, plus the relay flag or error
  // code, so the whole sequence can be compared in order.
  void deskbeamPrepareCastReceivingDevice(const KXServiceModelRef& d, bool relay) override {
    remote.push_back("prepare " + d->ipAddress.value_or("") + (relay ? " relay" : ""));
  }
  void deskbeamAddRemoteDeviceCastSuccessful(const KXServiceModelRef& d) override {
    remote.push_back("added " + d->ipAddress.value_or(""));
  }
  void deskbeamAddRemoteDeviceCastFailure(const KXServiceModelRef& d, const kx::Error& e) override {
    remote.push_back("failed " + d->ipAddress.value_or("") + " " + std::to_string(e.code));
  }
  void deskbeamRemoveRemoteDeviceCastOrNormalDisconnectSuccessful(const KXServiceModelRef& d) override {
    remote.push_back("removed " + d->ipAddress.value_or(""));
  }
  void deskbeamRemoteDeviceCastAbnormalDisconnect(const KXServiceModelRef& d, const kx::Error& e) override {
    remote.push_back("dropped " + d->ipAddress.value_or("") + " " + std::to_string(e.code));
  }
  void deskbeamDisconnect() override { ++disconnects; }
  void deskbeamOccupy() override { ++occupies; }
  void deskbeamReceivedUserStop() override { ++userStops; }
  void deskbeamLogOutput(const std::string& line, unsigned) override {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  }
};

// Collects one completion: calls counts invocations so a test can require exactly one, and ok and
// error keep the last call's values.
struct Result {
  int calls = 0;
  bool ok = false;
  std::optional<Error> error;
  // Captures this, so the Result must outlive any pending call of the block.
  kx::KXDeskbeamCompleteBlock block() {
    return [this](bool o, const std::optional<Error>& e) {
      ++calls;
      ok = o;
      error = e;
    };
  }
};

// The fixture wires the facade to fakes on a loop of its own. Lookups are recorded with their
// block held for later; client-info orders are recorded and answered with state 1 inside the call;
// the event server port is always 53011 and the product version is "12".
class Facade : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the facade exists, so the facade's timers follow loop.advance() rather than the
    // wall clock.
    loop.setVirtualTime(true);
    env->loop = &loop;
    env->controller = controller;
    env->inhibitor = inhibitor;
    env->canRecordScreen = [this] { return canRecord; };
    // Only the latest lookup's block is kept; LookupAnswers calls it to play back the service's
    // answer.
    env->requestCastReceiveInfo = [this](const std::string& code, kx::KXDeskbeamEnvironment::LookupBlock block) {
      lookups.push_back(code);
      lookupBlock = std::move(block);
    };
    env->receiveServicePort = [](const std::weak_ptr<kx::KXDeskbeam>&) -> uint16_t { return 53011; };
    env->sendClientInfoOrder = [this](const std::string& ip, int64_t port, const kx::Dictionary& body, double timeout,
                                      kx::KXDeskbeamEnvironment::OrderBlock block) {
      orders.push_back({ip, port, body, timeout});
      // Answering inside the call is what lets the "state:1" reply line appear before the test's
      // onLoop returns.
      block(1, kx::Value());
    };
    env->productVersion = [] { return std::string("12"); };
    env->publisher = publisher;
    // Raw pointers to searches the facade owns; a test uses each one only while the facade still
    // holds it.
    env->makeServiceSearch = [this]() -> std::unique_ptr<kx::KXDeskbeamServiceSearch> {
      auto search = std::make_unique<FakeSearch>(&searchStops);
      searches.push_back(search.get());
      return search;
    };
    // The occupy flag is static, so each test clears it to avoid inheriting an earlier test's
    // occupy window.
    kx::KXDeskbeam::resetOccupyFlagForTesting();
    facade = kx::KXDeskbeam::makeWithEnvironment(env);
    facade->setDelegate(events);
  }
  void TearDown() override {
    // Style 0 on the loop thread, so no log file or delegate output outlives the test; global
    // logging is then switched back on for the next test.
    loop.sync([&] { facade->setLogOutputStyle(0); });
    ZWNLog::enableZWNLog(true);
  }
  template <class F>
  void onLoop(F&& f) {
    // Runs f on the fixture's loop and waits for it, so each facade call happens on its own thread
    // and is finished before the checks run.
    loop.sync(std::forward<F>(f));
  }

  struct Order {
    std::string ip;
    int64_t port;
    kx::Dictionary body;
    double timeout;
  };
  kx::testing::ScopedSettingsRoot settings;
  // Members are destroyed in reverse order, so facade, declared later, goes before the loop,
  // controller and env it was built with.
  kx::RunLoop loop{"facade-test"};
  std::shared_ptr<kx::KXDeskbeamEnvironment> env = std::make_shared<kx::KXDeskbeamEnvironment>();
  std::shared_ptr<FakeController> controller = std::make_shared<FakeController>();
  std::shared_ptr<FakeInhibitor> inhibitor = std::make_shared<FakeInhibitor>();
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<FakePublisher> publisher = std::make_shared<FakePublisher>();
  std::vector<FakeSearch*> searches;
  int searchStops = 0;
  std::shared_ptr<kx::KXDeskbeam> facade;
  bool canRecord = true;
  std::vector<std::string> lookups;
  kx::KXDeskbeamEnvironment::LookupBlock lookupBlock;
  std::vector<Order> orders;
};

// This machine's address for the local code rules: 10.1.2.33 on en0.
class FacadeWithAddress : public Facade {
 protected:
  void SetUp() override {
    kx::host::InterfaceSource source;
    source.addresses = [] {
      return std::vector<kx::host::InterfaceAddress>{{"eth7", false, "10.1.2.33", true, false}};
    };
    source.links = [] {
      return std::vector<std::pair<std::string, std::array<uint8_t, 6>>>{{"eth7", {2, 0, 0, 0, 0, 1}}};
    };
    kx::host::setInterfaceSourceForTesting(source);
    Facade::SetUp();
  }
  void TearDown() override {
    // The facade ends first, then the real interface source comes back (nullopt).
    Facade::TearDown();
    kx::host::setInterfaceSourceForTesting(std::nullopt);
  }
};

// Each row gives the code rule, the code value, whether a service address is set, the expected
// error (0 when the code reaches the controller or the lookup), its text, whether a lookup is
// made, and whether an error line is logged. The rows show that a non-string or empty code fails
// with 4041 under any rule. Rule 0 needs an address and asks the service. Rule 1 wants nine
// characters: wrong lengths fail unlogged, while bad nine-character codes fail with 4045 and are
// logged. Rule 2 wants six characters and starts locally even with an address; rule 3 refuses
// "157497".
TEST_F(FacadeWithAddress, CastCodeChecksInOrder) {
  struct Case {
    uint64_t rule;
    kx::Value code;
    bool address;
    int64_t code_;  // expected error code, 0: reaches the controller
    const char* text;
    bool lookup;
    bool logged;
  };
  const Case cases[] = {
      {0, kx::Value(int64_t{123456}), true, 4041, "投屏码为空", false, true},
      {2, kx::Value(), true, 4041, "投屏码为空", false, true},
      {1, kx::Value(""), true, 4041, "投屏码为空", false, true},
      {0, kx::Value("123456"), false, 4043, "服务器地址未设置", false, true},
      {0, kx::Value("123456"), true, 0, nullptr, true, false},
      {1, kx::Value("90036970"), false, 4042, "投屏码长度不正确", false, false},
      {1, kx::Value("9003697041"), false, 4042, "投屏码长度不正确", false, false},
      {1, kx::Value("612345678"), false, 4045, "投屏码错误，非定义投屏码规则", false, true},
      {1, kx::Value("012345678"), false, 4045, "投屏码错误，非定义投屏码规则", false, true},
      {1, kx::Value("a12345678"), false, 4045, "投屏码错误，非定义投屏码规则", false, true},
      {1, kx::Value("999999999"), false, 4045, "投屏码错误，非定义投屏码规则", false, true},
      {1, kx::Value("900369704"), false, 0, nullptr, false, false},
      {2, kx::Value("15749"), false, 4042, "投屏码长度不正确", false, true},
      {2, kx::Value("1574970"), false, 4042, "投屏码长度不正确", false, true},
      {2, kx::Value("15749x"), false, 4045, "投屏码错误，非定义投屏码规则", false, true},
      {2, kx::Value("157497"), true, 0, nullptr, false, false},
      {3, kx::Value("157497"), true, 4045, "投屏码错误，非定义投屏码规则", false, true},
  };
  // One facade serves every row; each row sets the rule and address again and gets a fresh Result
  // and LogCapture, with lookups and starts cleared.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "rule " << c.rule << " code " << c.code.description());
    lookups.clear();
    controller->starts.clear();
    kx::testing::LogCapture log;
    Result r;
    onLoop([&] {
      facade->setIsLogEnable(true);
      facade->setSupportCastCodeType(c.rule);
      facade->setServiceIp(c.address ? std::optional<std::string>("cast.example") : std::nullopt, 0, "u", "d", false);
      facade->startSunnexWithCastCode(c.code, r.block());
    });
    EXPECT_EQ(lookups.size(), c.lookup ? 1u : 0u);
    // An accepted code completes nothing here, because the lookup block and the fake's start are
    // both held; a locally built receiver must have reached the controller exactly once.
    if (c.code_ == 0) {
      EXPECT_EQ(r.calls, 0);
      if (!c.lookup) {
        EXPECT_EQ(controller->starts.size(), 1u);
      }
      continue;
    }
    ASSERT_EQ(r.calls, 1);
    EXPECT_FALSE(r.ok);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->domain, "NSCocoaErrorDomain");
    EXPECT_EQ(r.error->code, c.code_);
    EXPECT_EQ(r.error->message(), c.text);
    EXPECT_TRUE(controller->starts.empty());
    bool anyLine = false;
    // Each needle is an error message joined to "code", with or without a space, so it matches
    // only the log line and not the error text itself.
    for (const char* needle : {"投屏码为空 code", "服务器地址未设置 code", "投屏码长度不正确code", "非定义投屏码规则code"})
      anyLine = anyLine || log.contains(needle);
    EXPECT_EQ(anyLine, c.logged) << log.joined();
  }
}

TEST_F(FacadeWithAddress, LocalRulesBuildTheReceiverFromTheCode) {
  Result r;
  onLoop([&] {
    facade->setSupportCastCodeType(2);
    facade->startSunnexWithCastCode(std::string("157497"), r.block());
  });
  ASSERT_EQ(controller->starts.size(), 1u);
  KXServiceModelRef m = controller->starts[0];
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ipAddress, "10.1.2.57");
  EXPECT_EQ(m->raopPort, 50003);
  EXPECT_EQ(m->corvexPort, 50003);
  EXPECT_EQ(m->taruPlayPort, 50003);
  EXPECT_EQ(m->codeNumber, "157497");
  EXPECT_EQ(facade->serviceModel(), m);
  // The start by model: the event server's port stored, volume 0, options passed.
  EXPECT_EQ(kx::Settings::standard().integer("receiveServiceOnPort"), 53011);
  EXPECT_EQ(controller->defVolume, 0);
}

// Plays back the service's answers: 200 with a model starts it; 221 gives 4045; 222 fails with
// 4046 even with a model; 400 gives 4044; an error that comes with the answer is passed through
// unchanged, "busy" included.
TEST_F(Facade, LookupAnswers) {
  struct Case {
    int64_t result;
    bool model;
    std::optional<Error> error;
    int64_t code;
    const char* text;
  };
  const Case cases[] = {
      {200, true, std::nullopt, 0, nullptr},
      {221, false, std::nullopt, 4045, "投屏码错误,服务器查找不存在"},
      {222, true, std::nullopt, 4046, "服务器响应信息不完整"},
      {400, false, std::nullopt, 4044, "向后台服务器请求失败"},
      {503, false, Error::make("NSCocoaErrorDomain", 4046, "busy"), 4046, "busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    controller->starts.clear();
    Result r;
    auto model = std::make_shared<KXServiceModel>();
    model->ipAddress = "10.0.0.9";
    (*model->taruPlayTxt).set("deviceid", kx::Value("aa:aa:aa:aa:aa:aa"));
    onLoop([&] {
      facade->setServiceIp("cast.example", 8080, "u", "d", false);
      facade->startSunnexWithCastCode(std::string("123456"), r.block());
    });
    ASSERT_TRUE(lookupBlock);
    // The lookup answers on the loop thread, as a real reply would.
    onLoop([&] { lookupBlock(c.result, c.model ? model : nullptr, c.error); });
    if (c.code == 0) {
      ASSERT_EQ(controller->starts.size(), 1u);
      // The fake's start receives the very model object the lookup answered with.
      EXPECT_EQ(controller->starts[0], model);
      // The facade's own id replaces what the service sent.
      EXPECT_EQ((*model->taruPlayTxt)["deviceid"].stringValue(), facade->publishServiceDeviceId());
      continue;
    }
    ASSERT_EQ(r.calls, 1);
    EXPECT_EQ(r.error->code, c.code);
    EXPECT_EQ(r.error->message(), c.text);
    EXPECT_TRUE(controller->starts.empty());
  }
}

// Fifty draws, each 17 characters: positions 2, 5, 8, 11 and 14 (p % 3 == 2) must be ':', the rest
// lowercase hex digits.
TEST_F(Facade, DeviceIdHasTheFormOfAMacAddress) {
  for (int i = 0; i < 50; ++i) {
    std::string id = kx::KXDeskbeam::get17DeviceIdString();
    ASSERT_EQ(id.size(), 17u);
    for (size_t p = 0; p < id.size(); ++p) {
      if (p % 3 == 2) {
        EXPECT_EQ(id[p], ':');
      } else {
        EXPECT_TRUE((id[p] >= '0' && id[p] <= '9') || (id[p] >= 'a' && id[p] <= 'f')) << id;
      }
    }
  }
}

// Plain decimal 0..999: no sign, no leading zeros, every draw.
TEST_F(Facade, PublishSuffixIsDecimalZeroToNineNineNine) {
  // Rejects empty strings, more than three characters, a leading zero other than "0" itself, and
  // any non-digit: "007" and "-1" fail, while "0" and "999" pass.
  auto plain = [](const std::string& s) {
    if (s.empty() || s.size() > 3 || (s[0] == '0' && s != "0")) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  ASSERT_TRUE(plain(facade->publishServiceSuffixStr())) << facade->publishServiceSuffixStr();
  std::set<std::string> seen;
  // With a uniform draw, the expected number of the 1000 values never seen in 5000 draws is about
  // 1000 × e^-5 ≈ 7, so the bound of more than 900 seen fails only for a badly skewed or constant
  // source.
  for (int i = 0; i < 5000; ++i) {
    std::string s = kx::KXDeskbeam::makePublishServiceSuffixStr();
    ASSERT_TRUE(plain(s)) << s;
    seen.insert(s);
  }
  // A draw, not a constant: 5000 draws over 1000 values leave few unseen.
  EXPECT_GT(seen.size(), 900u);
}

// Without screen recording permission a start fails with 4009 before the controller is reached;
// with system casting enabled the same start goes through and the controller is told it is system
// mirroring.
TEST_F(Facade, NoScreenPermissionRefusesUnlessSystemCasting) {
  canRecord = false;
  Result r;
  auto model = std::make_shared<KXServiceModel>();
  onLoop([&] { facade->startSunnexWithServiceModel(model, r.block()); });
  ASSERT_EQ(r.calls, 1);
  EXPECT_EQ(r.error->code, 4009);
  EXPECT_EQ(r.error->message(), "录制屏幕未获得系统授权");
  EXPECT_TRUE(controller->starts.empty());
  onLoop([&] {
    facade->setEnableSystemCast(true);
    facade->startSunnexWithServiceModel(model, r.block());
  });
  EXPECT_EQ(controller->starts.size(), 1u);
  EXPECT_TRUE(controller->systemMirroring);
}

// A start refused with 4002 keeps its model as lastServiceModel, matched by IP address. A stop
// clears serviceModel but keeps the last receiver; a user stop while idle clears that too.
TEST_F(Facade, RefusalFourThousandTwoKeepsTheReceiver) {
  Result r;
  auto model = std::make_shared<KXServiceModel>();
  model->ipAddress = "10.0.0.8";
  onLoop([&] { facade->startSunnexWithServiceModel(model, r.block()); });
  onLoop([&] { controller->pendingStart(false, Error::make("NSCocoaErrorDomain", 4002, "occupy")); });
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(facade->lastServiceModel(), model);
  EXPECT_TRUE(facade->isCurrentOrLastReceiverAddress("10.0.0.8"));
  EXPECT_FALSE(facade->isCurrentOrLastReceiverAddress("10.0.0.7"));
  // Stopped, it is still the last receiver kept; a user stop while idle keeps none.
  onLoop([&] { facade->stopSunnexCompleteBlock(nullptr); });
  EXPECT_EQ(facade->serviceModel(), nullptr);
  EXPECT_TRUE(facade->isCurrentOrLastReceiverAddress("10.0.0.8"));
  onLoop([&] { facade->castReceiveServiceReceivedUserStop(); });
  EXPECT_FALSE(facade->isCurrentOrLastReceiverAddress("10.0.0.8"));
}

// A cast that falls without a stop tells the delegate once, releases the display assertion (its id
// back to 0) and ends casting, but keeps the receiver; a second YES while casting takes no new
// assertion.
TEST_F(Facade, LostCastTellsTheDelegateOnceAndEndsTheCast) {
  Result r;
  auto model = std::make_shared<KXServiceModel>();
  model->corvexPort = 7000;
  onLoop([&] { facade->startSunnexWithServiceModel(model, r.block()); });
  onLoop([&] { controller->succeed(); });
  EXPECT_EQ(r.calls, 1);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(facade->isCasting());
  EXPECT_EQ(inhibitor->created, 1);
  EXPECT_NE(facade->assertionID(), 0u);
  // A repeated YES changes nothing.
  onLoop([&] { controller->mirroring.set(true); });
  EXPECT_EQ(inhibitor->created, 1);
  onLoop([&] { controller->mirroring.set(false); });
  EXPECT_FALSE(facade->isCasting());
  EXPECT_EQ(events->disconnects.load(), 1);
  EXPECT_EQ(inhibitor->released, 1);
  EXPECT_EQ(facade->assertionID(), 0u);
  // The receiver stays after a lost cast.
  EXPECT_EQ(facade->serviceModel(), model);
}

// A stop the facade asks for sends no disconnect event and leaves initiativeDisconnect false
// afterwards. The receiver is still set while the stop block runs and is cleared only after it.
TEST_F(Facade, StopAfterSuccessSendsNoDisconnect) {
  Result start, stop;
  auto model = std::make_shared<KXServiceModel>();
  KXServiceModelRef seenInBlock;
  onLoop([&] { facade->startSunnexWithServiceModel(model, start.block()); });
  onLoop([&] { controller->succeed(); });
  onLoop([&] {
    facade->stopSunnexCompleteBlock([&](bool ok, const std::optional<Error>& e) {
      seenInBlock = facade->serviceModel();
      stop.block()(ok, e);
    });
  });
  EXPECT_EQ(stop.calls, 1);
  EXPECT_TRUE(stop.ok);
  EXPECT_EQ(events->disconnects.load(), 0);
  EXPECT_FALSE(facade->isCasting());
  EXPECT_EQ(inhibitor->created, 1);
  EXPECT_EQ(inhibitor->released, 1);
  EXPECT_EQ(seenInBlock, model);  // cleared only after the block
  EXPECT_EQ(facade->serviceModel(), nullptr);
  EXPECT_FALSE(facade->initiativeDisconnect());
}

// Because the receiver is cleared only when it is still the one the stop ended, a start made
// inside the stop block keeps its receiver.
TEST_F(Facade, StartInsideTheStopBlockKeepsItsReceiver) {
  auto first = std::make_shared<KXServiceModel>();
  auto second = std::make_shared<KXServiceModel>();
  Result start, restart;
  onLoop([&] { facade->startSunnexWithServiceModel(first, start.block()); });
  onLoop([&] { controller->succeed(); });
  onLoop([&] {
    facade->stopSunnexCompleteBlock([&](bool, const std::optional<Error>&) {
      facade->startSunnexWithServiceModel(second, restart.block());
    });
  });
  EXPECT_EQ(facade->serviceModel(), second);
  // A stop that completes later (system casting's order) still leaves a newer receiver alone.
  kx::KXDeskbeamMirrorControl::Block held;
  // This stop neither completes nor lowers mirroring; held runs only after a third start, and the
  // third receiver must survive it.
  controller->onStop = [&](kx::KXDeskbeamMirrorControl::Block b) { held = std::move(b); };
  onLoop([&] { facade->stopSunnexCompleteBlock(nullptr); });
  auto third = std::make_shared<KXServiceModel>();
  onLoop([&] { facade->startSunnexWithServiceModel(third, restart.block()); });
  onLoop([&] { held(true, std::nullopt); });
  EXPECT_EQ(facade->serviceModel(), third);
}

// Occupy reaches the delegate at most once per two seconds: at 0 s it is delivered, at 0.5 s
// dropped, at 2.5 s delivered again, and by 4.6 s the static flag is back to 0.
TEST_F(Facade, OccupyIsDeliveredOnceInTwoSeconds) {
  auto model = std::make_shared<KXServiceModel>();
  onLoop([&] { facade->startSunnexWithServiceModel(model, nullptr); });
  onLoop([&] { facade->castReceiveServiceReceivedOccupy(); });
  loop.advance(0.5);
  onLoop([&] { facade->castReceiveServiceReceivedOccupy(); });
  EXPECT_EQ(events->occupies.load(), 1);
  EXPECT_EQ(facade->lastServiceModel(), model);
  loop.advance(2.0);  // 2.5 s after the first
  onLoop([&] { facade->castReceiveServiceReceivedOccupy(); });
  EXPECT_EQ(events->occupies.load(), 2);
  loop.advance(2.1);
  EXPECT_EQ(kx::KXDeskbeam::occupyFlag(), 0);
}

// The delegate hears every user stop, even with no cast; nothing becomes the last receiver.
TEST_F(Facade, UserStopWhileIdleStillTellsTheDelegate) {
  onLoop([&] { facade->castReceiveServiceReceivedUserStop(); });
  onLoop([&] { facade->castReceiveServiceReceivedUserStop(); });
  EXPECT_EQ(events->userStops.load(), 2);
  EXPECT_EQ(facade->lastServiceModel(), nullptr);
  EXPECT_FALSE(facade->isCasting());
}

// The client-info order is sent only with system casting on, once the controller succeeds. It goes
// to the model's IP address and Corvex port with a 15 s timeout. Its info carries the event port
// 53011, the facade's user id "0", and "macOS-" joined to the product version "12".
TEST_F(Facade, ClientInformationOrderOnlyWithSystemCasting) {
  auto model = std::make_shared<KXServiceModel>();
  model->ipAddress = "10.0.0.5";
  model->corvexPort = 7100;
  onLoop([&] { facade->startSunnexWithServiceModel(model, nullptr); });
  onLoop([&] { controller->succeed(); });
  EXPECT_TRUE(orders.empty());
  onLoop([&] { facade->stopSunnexCompleteBlock(nullptr); });

  // The capture is made before logging is enabled, so it holds the order's reply line.
  kx::testing::LogCapture log;
  onLoop([&] {
    facade->setIsLogEnable(true);
    facade->setEnableSystemCast(true);
    facade->startSunnexWithServiceModel(model, nullptr);
  });
  onLoop([&] { controller->succeed(); });
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].ip, "10.0.0.5");
  EXPECT_EQ(orders[0].port, 7100);
  EXPECT_EQ(orders[0].timeout, 15.0);
  const kx::Dictionary& body = orders[0].body;
  EXPECT_EQ(body.at("stage").stringValue(), "setup");
  EXPECT_EQ(body.at("media").stringValue(), "mirror");
  const kx::Value& info = body.at("info");
  EXPECT_EQ(*info["event-port"].asInteger(), 53011);
  EXPECT_EQ(info["user-id"].stringValue(), "0");
  EXPECT_EQ(info["device-type"].stringValue(), "macOS-12");
  EXPECT_EQ(info["sdk-version"].stringValue(), "2.3.8");
  EXPECT_TRUE(log.contains("reportClientInfoOrderFromReciver state:1"));
  onLoop([&] { facade->stopSunnexCompleteBlock(nullptr); });

  // No Corvex port: only the failure line.
  auto bare = std::make_shared<KXServiceModel>();
  bare->ipAddress = "10.0.0.6";
  onLoop([&] { facade->startSunnexWithServiceModel(bare, nullptr); });
  onLoop([&] { controller->succeed(); });
  EXPECT_EQ(orders.size(), 1u);
  EXPECT_TRUE(log.contains("Report client info failure corvexPort:0 ipAddress:10.0.0.6"));
  EXPECT_TRUE(log.contains("corvexPort为空，无法连接Corvex端口"));
}

// setServiceIp passes user id "42" to the controller as info, and the absent department leaves no
// key; the window id becomes the screen id; "audioModel" reaches the controller while an unknown
// option is dropped. setValueForKey answers false for a key it does not know.
TEST_F(Facade, ConfigurationReachesTheController) {
  onLoop([&] {
    facade->setServiceIp("cast.example", 8443, "42", std::nullopt, true);
    facade->setCastWindowId(77);
    facade->setValueForOption(kx::Value(2), "audioModel");
    facade->setValueForOption(kx::Value(5), "other");
  });
  EXPECT_EQ(controller->info["userId"].stringValue(), "42");
  EXPECT_FALSE(controller->info.contains("department"));
  EXPECT_EQ(controller->screenId, 77);
  EXPECT_EQ(controller->audioModel, 2);
  EXPECT_EQ(facade->valueForKey("serviceIpAddress").stringValue(), "cast.example");
  EXPECT_EQ(facade->valueForKey("servicePort").integerValue(), 8443);
  EXPECT_TRUE(facade->valueForKey("isHttpsRequest").boolValue());
  // setServiceIp leaves the facade's own user id alone.
  EXPECT_EQ(facade->valueForKey("userId").stringValue(), "0");
  EXPECT_TRUE(facade->setValueForKey(kx::Value("7"), "userId"));
  EXPECT_EQ(facade->clientInfoOrder().at("info")["user-id"].stringValue(), "7");
  EXPECT_FALSE(facade->setValueForKey(kx::Value(1), "noSuchKey"));
}

// In style one each line goes to the delegate's deskbeamLogOutput. A delegate of the base type,
// without that override, gets nothing, nothing is captured, and no file is written.
TEST_F(Facade, LogLinesGoToTheDelegateInStyleOne) {
  onLoop([&] {
    facade->setIsLogEnable(true);
    facade->setLogOutputStyle(1);
  });
  ZWNLOG_INFO("line for the delegate %d", 7);
  {
    std::lock_guard lock(events->mutex);
    ASSERT_FALSE(events->lines.empty());
    EXPECT_NE(events->lines.back().find("line for the delegate 7"), std::string::npos);
  }
  // A delegate without the method: nothing anywhere (and no file is written).
  auto silent = std::make_shared<kx::KXDeskbeamDelegate>();
  onLoop([&] { facade->setDelegate(silent); });
  kx::testing::LogCapture log;
  ZWNLOG_INFO("nobody hears this");
  EXPECT_FALSE(log.contains("nobody hears this"));
}

// HOME points at a temp dir so the style-two file lands there. Eight threads write 200 lines each,
// 1600 in all, and every line must arrive whole: ended by "\r\n", with its 100 'x' followed by "
// }-- ", and no bare '\n' inside. Setting style two again opens a second file, which holds only
// later lines. The file must be mode 0600 and its folder 0700.
TEST_F(Facade, StyleTwoWritesWholeLinesFromManyThreadsAndEachSwitchOpensAFile) {
  kx::testing::TempDir home;
  const char* oldHome = std::getenv("HOME");
  std::string savedHome = oldHome ? oldHome : "";
  setenv("HOME", home.path().c_str(), 1);
  std::atomic<int64_t> clockMs{1700000000000};
  // Each read of the clock advances it by one millisecond, so no two readings are equal.
  ZWNLog::setClockForTesting([&] {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(clockMs.fetch_add(1)));
  });
  onLoop([&] {
    facade->setIsLogEnable(true);
    facade->setLogOutputStyle(2);
  });
  std::string first = facade->logFilePath();
  ASSERT_FALSE(first.empty());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) ZWNLOG_INFO("thread %d line %d %@", t, i, std::string(100, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  // Style two again while already in style two switches to a new file.
  onLoop([&] { facade->setLogOutputStyle(2); });
  std::string second = facade->logFilePath();
  ZWNLOG_INFO("after the switch");
  // Style, clock and HOME are restored before any ASSERT can end the test early and leave them
  // changed.
  onLoop([&] { facade->setLogOutputStyle(0); });
  ZWNLog::setClockForTesting(nullptr);
  setenv("HOME", savedHome.c_str(), 1);

  EXPECT_NE(first, second);
  std::ifstream in(first, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  int lines = 0;
  size_t pos = 0;
  // A "\r\n" is required after every line; a missing end fails at once instead of looping.
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos) << "a line without its end";
    std::string line = text.substr(pos, end - pos);
    if (line.find("thread ") != std::string::npos) {
      ++lines;
      EXPECT_NE(line.find(std::string(100, 'x') + " }-- "), std::string::npos) << line;
      EXPECT_EQ(line.find('\n'), std::string::npos);
    }
    pos = end + 2;
  }
  EXPECT_EQ(lines, 8 * 200);
  std::ifstream in2(second, std::ios::binary);
  std::stringstream ss2;
  ss2 << in2.rdbuf();
  EXPECT_NE(ss2.str().find("after the switch"), std::string::npos);
  EXPECT_EQ(ss2.str().find("thread 0 line"), std::string::npos);
  // Private to the user: the file and the folders above it.
  struct stat st {};
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::filesystem::path dir = std::filesystem::path(first).parent_path();
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// System sound counts as supported only when an output device's name also appears among the
// capture devices: "Speakers" in both lists flips the answer to true.
TEST_F(Facade, ScreenSoundIsTheNameMatchOfCaptureAndOutputDevices) {
  std::vector<std::string> outputs{"Speakers"};
  std::vector<std::string> captures{"Microphone"};
  env->outputDeviceNames = [&] { return outputs; };
  env->captureDeviceNames = [&] { return captures; };
  EXPECT_FALSE(facade->isSupportCastSystemSound());
  captures.push_back("Speakers");
  EXPECT_TRUE(facade->isSupportCastSystemSound());
}

// The platform's own lists: a sound card's monitor is no loopback device, a
// virtual sink's is.
TEST(FacadeScreenSound, YesOnlyWithALoopbackOutput) {
  auto env = std::make_shared<kx::KXDeskbeamEnvironment>();
  env->controller = std::make_shared<FakeController>();
  env->inhibitor = std::make_shared<FakeInhibitor>();
  env->receiveServicePort = [](const std::weak_ptr<kx::KXDeskbeam>&) -> uint16_t { return 0; };
  auto facade = kx::KXDeskbeam::makeWithEnvironment(env);
  const std::vector<kx::testing::PulseFixture::Sink> speakers{{"speakers", "Speakers", true}};
  auto withCastAudio = speakers;
  withCastAudio.push_back({"kx_cast_audio", "Cast Audio"});
  for (const auto& [sinks, expected] : {std::pair{speakers, false}, std::pair{withCastAudio, true}}) {
    SCOPED_TRACE(sinks.size());
    std::string why;
    auto pulse = kx::testing::PulseFixture::start(sinks, &why);
    if (!pulse) GTEST_SKIP() << why;
    kx::platform::setAudioSystemForTesting(std::make_shared<kx::platform::PulseAudioSystem>(pulse->server()));
    EXPECT_EQ(facade->isSupportCastSystemSound(), expected);
    kx::platform::setAudioSystemForTesting(nullptr);
  }
}

// On the run loop's own thread the installer returns false without calling the environment; from
// the test thread it calls it once and passes on its true.
TEST_F(Facade, AudioDriverInstallersRefuseTheRunLoopThread) {
  int installs = 0;
  env->installAudioDriver = [&] {
    ++installs;
    return true;
  };
  bool onLoopResult = true;
  onLoop([&] { onLoopResult = facade->installAudioDriver(); });
  EXPECT_FALSE(onLoopResult);
  EXPECT_EQ(installs, 0);
  EXPECT_TRUE(facade->installAudioDriver());
  EXPECT_EQ(installs, 1);
}

// Each start and each stop withdraw the published records once, so after one of each there are two
// withdrawals; a start refused for permission adds none.
TEST_F(Facade, StartAndStopWithdrawThePublishedRecords) {
  auto model = std::make_shared<KXServiceModel>();
  onLoop([&] { facade->startSunnexWithServiceModel(model, nullptr); });
  EXPECT_EQ(publisher->stops, 1);
  onLoop([&] { facade->stopSunnexCompleteBlock(nullptr); });
  EXPECT_EQ(publisher->stops, 2);
  // A refused start (no permission) withdraws nothing.
  canRecord = false;
  onLoop([&] { facade->startSunnexWithServiceModel(model, nullptr); });
  EXPECT_EQ(publisher->stops, 2);
}

// Searches "_raop._tcp" and passes every delivered list on, of sizes 1 then 2. A new search first
// stops the running one; a second stopSearchService with none running leaves the count at 2.
TEST_F(Facade, SearchRestartsAndPassesEveryList) {
  std::vector<size_t> sizes;
  onLoop([&] { facade->searchServiceCompleteBlock([&](const std::vector<KXServiceModelRef>& l) { sizes.push_back(l.size()); }); });
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0]->type, "_raop._tcp");
  searches[0]->block({std::make_shared<KXServiceModel>()});
  searches[0]->block({std::make_shared<KXServiceModel>(), std::make_shared<KXServiceModel>()});
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 2}));
  onLoop([&] { facade->searchServiceCompleteBlock([&](const std::vector<KXServiceModelRef>&) {}); });
  EXPECT_EQ(searchStops, 1);  // the running search was stopped first
  EXPECT_EQ(searches.size(), 2u);
  onLoop([&] { facade->stopSearchService(); });
  onLoop([&] { facade->stopSearchService(); });  // none running: nothing
  EXPECT_EQ(searchStops, 2);
}

// The five extra-receiver events reach the delegate in call order, with the relay flag and error
// codes intact.
TEST_F(Facade, ExtraReceiverEventsPassToTheDelegate) {
  auto m = std::make_shared<KXServiceModel>();
  m->ipAddress = "10.0.0.4";
  onLoop([&] {
    facade->deskbeamPrepareCastReceivingDevice(m, true);
    facade->deskbeamAddRemoteDeviceCastSuccessful(m);
    facade->deskbeamAddRemoteDeviceCastFailure(m, Error::make("NSCocoaErrorDomain", 4108, "x"));
    facade->deskbeamRemoveRemoteDeviceCastOrNormalDisconnectSuccessful(m);
    facade->deskbeamRemoteDeviceCastAbnormalDisconnect(m, Error::make("NSCocoaErrorDomain", 4112, "x"));
  });
  EXPECT_EQ(events->remote, (std::vector<std::string>{"prepare 10.0.0.4 relay", "added 10.0.0.4",
                                                      "failed 10.0.0.4 4108", "removed 10.0.0.4",
                                                      "dropped 10.0.0.4 4112"}));
}

// A facade destroyed mid-cast still releases its display assertion. Logging is turned off first,
// and a new facade is made because TearDown uses it.
TEST_F(Facade, TheDisplayIsLetGoWhenTheFacadeEndsMidCast) {
  auto model = std::make_shared<KXServiceModel>();
  onLoop([&] { facade->startSunnexWithServiceModel(model, nullptr); });
  onLoop([&] { controller->succeed(); });
  EXPECT_EQ(inhibitor->created, 1);
  EXPECT_EQ(inhibitor->released, 0);
  onLoop([&] { facade->setLogOutputStyle(0); });
  facade.reset();
  EXPECT_EQ(inhibitor->released, 1);
  facade = kx::KXDeskbeam::makeWithEnvironment(env);  // for TearDown
}

TEST_F(Facade, OperationsNothingCalls) {
  EXPECT_TRUE(kx::KXDeskbeam::inTheSameWifi("10.1.2.3", "10.1.2.99"));
  EXPECT_FALSE(kx::KXDeskbeam::inTheSameWifi("10.1.2.3", "10.1.3.3"));
  EXPECT_FALSE(kx::KXDeskbeam::inTheSameWifi("10.1", "10.1"));
  int notices = 0;
  facade->isCastingProperty().observe([&](const bool&, const bool&) { ++notices; });
  controller->mirroring.setWithoutNotifying(true);
  EXPECT_TRUE(facade->isIsCasting());
  EXPECT_TRUE(facade->isCasting());
  EXPECT_EQ(notices, 0);
}

}  // namespace
