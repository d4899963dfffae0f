// Usage reports: every report sent to the loopback report stub and read back
// field by field after the stub unscrambled it; the settings check, the one
// login per process, the month check with an injected clock, the URL forms,
// and a full run whose captured log holds no token.
#include "foundation/KXMobClick.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/host_info.h"
#include "base/run_loop.h"
#include "base/settings.h"
#include "foundation/KXCastFoundationTool.h"
#include "foundation/KXCastNetworkTool.h"
#include "foundation/report_scrambler.h"
#include "foundation/url_escape.h"
#include "platform/reachability.h"
#include "testing/http_stub_process.h"
#include "testing/test_env.h"

namespace {

using kx::testing::HttpStubProcess;

// Builds a time point from local calendar fields through mktime. tm_isdst = -1 lets mktime decide
// whether daylight saving applies, and the default noon hour keeps a one-hour adjustment on the
// named day.
std::chrono::system_clock::time_point localTime(int year, int month, int day, int hour = 12) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&tm));
}

// Prints the time point as whole milliseconds since the epoch, rounded with "%.0f". For example,
// 1.5 s after the epoch gives "1500". Tests compare this text with the "ls" fields.
std::string millis(std::chrono::system_clock::time_point t) {
  return kx::format("%.0f", std::chrono::duration<double, std::milli>(t.time_since_epoch()).count());
}

// One element of the service URL list, in the {"name", "url"} shape that setServiceUrlList takes
// in SetUp and in the token test.
kx::Dictionary entry(const char* name, const std::string& url) { return kx::Dictionary{{"name", name}, {"url", url}}; }

// The query's parameters in order, split at "&" and the first "=".
std::vector<std::pair<std::string, std::string>> queryPairs(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t q = url.find('?');
  if (q == std::string::npos) return out;
  std::string query = url.substr(q + 1);
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string piece = query.substr(start, end - start);
    size_t eq = piece.find('=');
    out.emplace_back(piece.substr(0, eq), eq == std::string::npos ? "" : piece.substr(eq + 1));
    start = end + 1;
  }
  return out;
}

// Each test gets a fresh settings root, a stub process, its own URLSession whose tasksStarted
// counts requests, and a client. The client's clock returns the `clock` member, which starts at
// 2026-03-15 noon.
class MobClickTest : public ::testing::Test {
 protected:
  kx::testing::ScopedSettingsRoot root;
  // The stub gets the same column order that the client reads from the protocol settings, so it
  // can unscramble "s" and record the readable fields.
  HttpStubProcess stub{{"--column-order", kx::protocolSettingString("reportColumnOrder")}};
  kx::URLSession session;
  std::unique_ptr<KXMobClick> client;
  std::chrono::system_clock::time_point clock = localTime(2026, 3, 15);

  void SetUp() override {
    ASSERT_TRUE(stub.running());
    // No addresses and no MAC addresses, so host-derived fields come from empty lists. The login
    // check at 352 relies on this.
    kx::host::setInterfaceSourceForTesting(kx::host::InterfaceSource{[] { return std::vector<kx::host::InterfaceAddress>{}; },
                                                                     [] { return std::vector<std::pair<std::string, std::array<uint8_t, 6>>>{}; }});
    // Points the "report" entry at the stub. The app id and tid are set to values that open the
    // sending gate (tid not 0, app id present).
    KXCastNetworkTool::setServiceUrlList(kx::Array{entry("report", stub.baseURL())});
    KXCastNetworkTool::setServiceAppId("4321");
    KXCastNetworkTool::setServiceTid(7012);
    // Every reachability probe succeeds, so logins carry "n" = "WiFi" and relation reports carry
    // "1".
    kx::Reachability::setProbeForTesting([](const std::string&) { return true; });
    client = std::make_unique<KXMobClick>();
    client->setURLSessionForTesting(&session);
    // The lambda captures this and returns the current `clock` value. A test that assigns `clock`
    // later moves the client's time without injecting a new clock.
    client->setClockForTesting([this] { return clock; });
  }
  // Clears the process-wide network tool and host settings that SetUp and some tests change,
  // including the token, so the next test starts with no leftover configuration.
  void TearDown() override {
    KXCastNetworkTool::setServiceUrlList(std::nullopt);
    KXCastNetworkTool::setServiceAppId(std::nullopt);
    KXCastNetworkTool::setServiceTid(std::nullopt);
    KXCastNetworkTool::setServiceToken(std::nullopt);
    kx::Reachability::setProbeForTesting(std::nullopt);
    kx::host::setInterfaceSourceForTesting(std::nullopt);
  }

  // Waits until the stub holds at least `expected` requests. On timeout it records a failure but
  // still returns whatever arrived, so callers assert the size themselves. If the stub's records
  // are not an array, it returns an empty vector.
  std::vector<kx::Value> records(size_t expected) {
    EXPECT_TRUE(stub.waitForRecords(expected)) << "the stub got fewer than " << expected << " requests";
    kx::Value r = stub.records();
    return r.isArray() ? *r.asArray() : std::vector<kx::Value>{};
  }

  // Checks the header fields shared by the scrambled reports. "v" must be absent from the
  // unscrambled fields because it travels as its own first query parameter (see 334-336).
  void expectCommon(const kx::Value& fields, const std::string& st, const std::string& sn,
                    const std::string& appKey = "3002") {
    EXPECT_EQ(fields["tid"].stringValue(), "7012");
    EXPECT_EQ(fields["cu"].stringValue(), KXCastFoundationTool::getCU());
    EXPECT_EQ(fields["suc"].stringValue(), KXCastFoundationTool::getCU64());
    EXPECT_EQ(fields["a"].stringValue(), appKey);
    // The "as" field must equal the client's own authsessionid.
    EXPECT_EQ(fields["as"].stringValue(), client->authsessionid());
    EXPECT_EQ(fields["sc"].stringValue(), "4321");
    EXPECT_EQ(fields["st"].stringValue(), st);
    EXPECT_EQ(fields["sn"].stringValue(), sn);
    EXPECT_EQ(fields["hid"].stringValue(), KXCastFoundationTool::getHid());
    EXPECT_EQ(fields["rsv"].stringValue(), "30205");
    EXPECT_FALSE(fields.asDictionary()->contains("v"));
  }
};

// Element i of an array value (a null value when out of range).
const kx::Value& item(const kx::Value& array, size_t i) {
  // Returns the null value for a non-array or an index out of range, so chained item(item(...))
  // calls never index past the end.
  const kx::Array* a = array.asArray();
  return a && i < a->size() ? (*a)[i] : kx::Value::null();
}

// A non-dictionary value gives an empty set, so an exact key comparison fails instead of crashing.
std::set<std::string> keysOf(const kx::Value& fields) {
  std::set<std::string> keys;
  if (auto* d = fields.asDictionary())
    for (auto& [k, v] : *d) keys.insert(k);
  return keys;
}

// The ten header keys. withCommon adds a report's own keys, so the keysOf comparisons check exact
// field sets and catch extra fields as well as missing ones.
const std::set<std::string> kCommon = {"tid", "cu", "suc", "a", "as", "sc", "st", "sn", "hid", "rsv"};

std::set<std::string> withCommon(std::initializer_list<std::string> own) {
  std::set<std::string> keys = kCommon;
  keys.insert(own);
  return keys;
}

// Eleven requests in all: start's login, three conn, two push, one mirror, one logout, two
// business and one relation.
TEST_F(MobClickTest, EveryReportReadBackFieldByField) {
  client->setStaticsOn(true);
  client->start("appkey-1");
  client->reportConnWithSn("6", "0.250", "1", std::nullopt);
  client->reportConnWithSn("1", "1.500", "0", "2101");
  client->reportConnWithSn("2", std::nullopt, std::nullopt, "");
  client->reportPushWithSessionID("S1", "U1", "1", "1", "1", "105", "reu-1", "rem-1");
  client->reportPushWithSessionID("S2", "U2", "1", "1", "2", "105");
  client->reportMirrorWithSessionID("M1", "1");
  client->reportLogout();
  client->reportBusinessWithSt("7", "8", "p1", "S3", "1", "et1", "ec1");
  // A business report with no sn and a space in pos. It is read back at 407 as an unscrambled
  // query.
  client->reportBusinessWithSt("7", std::nullopt, "p 2");
  client->reportRelationWithUlist("u1,u2", "m1", "tch-1", "ltp-1", "dlst-1");
  auto all = records(11);
  ASSERT_EQ(all.size(), 11u);

  // Records are grouped by path because reports are fire-and-forget and arrive in any order. find
  // returns the first record on a path with the given field value; on a miss it adds a failure and
  // returns a null value.
  std::map<std::string, std::vector<kx::Value>> byPath;
  for (auto& r : all) byPath[r["path"].stringValue()].push_back(r);
  auto find = [&](const std::string& path, const std::string& key, const std::string& value) -> kx::Value {
    for (auto& r : byPath[path])
      if (r["fields"][key].stringValue() == value) return r;
    ADD_FAILURE() << "no " << path << " with " << key << "=" << value;
    return kx::Value();
  };
  // Scrambled reports carry exactly "v" and "s", and the stub could read "s".
  for (auto& r : all) {
    // The only record skipped is the /service one without "st", which is the unscrambled business
    // report. Every other record must have exactly the two query parameters "v" and "s".
    if (r["path"].stringValue() == "/service" && r["fields"]["st"].isNull()) continue;
    ASSERT_EQ(r["params"].asArray()->size(), 2u) << r["query"].stringValue();
    EXPECT_EQ(item(item(r["params"], 0), 0).stringValue(), "v");
    EXPECT_EQ(item(item(r["params"], 1), 0).stringValue(), "s");
    EXPECT_EQ(r["v"].stringValue(), "2.1");
    // A non-null "plain" means the stub managed to unscramble "s" with its column order.
    EXPECT_FALSE(r["plain"].isNull()) << r["query"].stringValue();
  }

  // Every "ls" must equal the injected clock in milliseconds, not the wall clock.
  std::string now = millis(clock);
  {
    // The login is found by st "5" with sn "1". The logout also has st "5", but with sn "3".
    kx::Value f = find("/logins", "st", "5")["fields"];
    expectCommon(f, "5", "1", "appkey-1");
    auto languages = kx::host::preferredLanguages();
    EXPECT_EQ(f["cml"].stringValue(), kx::host::machine());
    EXPECT_EQ(f["cav"].stringValue(), kx::host::shortVersion());
    EXPECT_EQ(f["pk"].stringValue(), kx::host::applicationIdentifier());
    // The host's preferred language list may be empty, so "l" is checked only when a language
    // exists.
    if (!languages.empty()) {
      EXPECT_EQ(f["l"].stringValue(), languages.front());
    }
    EXPECT_EQ(f["n"].stringValue(), "WiFi");
    EXPECT_FALSE(f.asDictionary()->contains("id"));  // no MAC address, so no IDFA
  }
  {
    kx::Value f = find("/conn", "sn", "6")["fields"];
    expectCommon(f, "3", "6", "appkey-1");
    EXPECT_EQ(f["ls"].stringValue(), now);
    EXPECT_EQ(f["lt"].stringValue(), "0.250");
    EXPECT_EQ(f["sta"].stringValue(), "1");
    // With an absent error type, no "et" key is sent at all. An empty error type (367) is sent as
    // "et" with no value.
    EXPECT_EQ(keysOf(f), withCommon({"ls", "lt", "sta"}));  // absent error type: no "et"
    kx::Value failed = find("/conn", "sn", "1")["fields"];
    EXPECT_EQ(failed["sta"].stringValue(), "0");
    EXPECT_EQ(failed["et"].stringValue(), "2101");
    kx::Value bare = find("/conn", "sn", "2");
    EXPECT_EQ(bare["fields"]["lt"].stringValue(), "");
    EXPECT_EQ(bare["fields"]["sta"].stringValue(), "");
    EXPECT_TRUE(bare["fields"].asDictionary()->contains("et"));  // empty error type: "et=" with no value
    EXPECT_NE(bare["plain"].stringValue().find("et="), std::string::npos);
  }
  {
    kx::Value f = find("/push", "sn", "1")["fields"];
    expectCommon(f, "1", "1", "appkey-1");
    // The eight-argument push adds mt, dt and bid to the fields of the shorter push. bid falls
    // back to empty text when no BSSID is known.
    EXPECT_EQ(keysOf(f), withCommon({"ls", "s", "uri", "p", "sta", "reu", "rem", "mt", "dt", "bid"}));
    EXPECT_EQ(f["s"].stringValue(), "S1");
    EXPECT_EQ(f["uri"].stringValue(), "U1");
    EXPECT_EQ(f["p"].stringValue(), "1");
    EXPECT_EQ(f["reu"].stringValue(), "reu-1");
    EXPECT_EQ(f["rem"].stringValue(), "rem-1");
    EXPECT_EQ(f["mt"].stringValue(), "105");
    EXPECT_EQ(f["dt"].stringValue(), "101");
    EXPECT_EQ(f["bid"].stringValue(), KXCastFoundationTool::getBssid().value_or(""));
    kx::Value second = find("/push", "sn", "2")["fields"];
    // The six-argument push is read back without mt, dt or bid, even though it was given "105".
    EXPECT_EQ(keysOf(second), withCommon({"ls", "s", "uri", "p", "sta", "reu", "rem"}));  // no mt, dt, bid
  }
  {
    // The mirror report is found by st "2". Its "p" reads back as "2", and its "ls" is the
    // injected time.
    kx::Value f = find("/mirror", "st", "2")["fields"];
    expectCommon(f, "2", "2", "appkey-1");
    EXPECT_EQ(keysOf(f), withCommon({"ls", "s", "p", "sta"}));
    EXPECT_EQ(f["s"].stringValue(), "M1");
    EXPECT_EQ(f["p"].stringValue(), "2");
    EXPECT_EQ(f["ls"].stringValue(), now);
  }
  {
    // The logout carries only the ten header fields.
    kx::Value f = find("/logouts", "sn", "3")["fields"];
    expectCommon(f, "5", "3", "appkey-1");
    EXPECT_EQ(keysOf(f), kCommon);
  }
  {
    kx::Value f = find("/service", "sn", "8")["fields"];
    expectCommon(f, "7", "8", "appkey-1");
    EXPECT_EQ(f["pos"].stringValue(), "p1");
    EXPECT_EQ(f["s"].stringValue(), "S3");
    EXPECT_EQ(f["et"].stringValue(), "et1");
    EXPECT_EQ(f["ec"].stringValue(), "ec1");
    EXPECT_EQ(f["akv"].stringValue(), KXCastFoundationTool::getAppVersion());
    // st without sn: only its own fields, unscrambled, spaces as "_".
    kx::Value own = find("/service", "pos", "p_2");
    EXPECT_EQ(keysOf(own["fields"]), (std::set<std::string>{"pos", "akv"}));
    EXPECT_EQ(own["query"].stringValue(), "pos=p_2&akv=" + KXCastFoundationTool::getAppVersion());
  }
  {
    // The relation report uses its own field set: no st, cut "2", appid from the service app id,
    // and "n" from getNetworkStatus (1 while reachable). There is no tuid because no user id is
    // stored.
    kx::Value f = find("/relation", "ulist", "u1,u2")["fields"];
    EXPECT_EQ(f["tid"].stringValue(), "7012");
    EXPECT_EQ(f["cu"].stringValue(), KXCastFoundationTool::getCU());
    EXPECT_EQ(f["suc"].stringValue(), KXCastFoundationTool::getCU64());
    EXPECT_EQ(f["cut"].stringValue(), "2");
    EXPECT_EQ(f["appid"].stringValue(), "4321");
    EXPECT_EQ(f["mlist"].stringValue(), "m1");
    EXPECT_EQ(f["n"].stringValue(), "1");
    EXPECT_EQ(f["tch"].stringValue(), "tch-1");
    EXPECT_EQ(f["ltp"].stringValue(), "ltp-1");
    EXPECT_EQ(f["dlst"].stringValue(), "dlst-1");
    EXPECT_FALSE(f.asDictionary()->contains("st"));
    EXPECT_FALSE(f.asDictionary()->contains("tuid"));  // no user id stored
  }
}

TEST_F(MobClickTest, ScrambledQueryDecodesBackToThePairs) {
  // Values with spaces, "%", "+", "/", "?", "#", non-ASCII text, a number and an empty string, to
  // check that each survives scrambling and escaping.
  kx::Dictionary d{{"v", "2.1"}, {"a", "x y"}, {"b", "100%+/?#"}, {"c", "中文"}, {"d", 42}, {"e", ""}};
  auto url = client->requestURLWithURLString("http://r.example/logins", d);
  ASSERT_TRUE(url);
  auto pairs = queryPairs(*url);
  ASSERT_EQ(pairs.size(), 2u) << *url;
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>("v", "2.1")));
  ASSERT_EQ(pairs[1].first, "s");
  // The scrambled value escapes every delimiter of the 27-character set.
  for (char c : std::string_view("?!@#$^&*+:;='()[]{}/\\<>\"` ")) EXPECT_EQ(pairs[1].second.find(c), std::string::npos) << c;
  // Undoes the URL escaping, then unscrambles with the stub's column order. Zero means success,
  // and the test releases the returned buffer with std::free.
  std::string scrambled = kx::percentUnescape(pairs[1].second);
  char* plain = nullptr;
  ASSERT_EQ(cylindricalDisplacementDecrypt(scrambled.c_str(), kx::protocolSettingString("reportColumnOrder").c_str(), &plain), 0);
  std::string text(plain);
  std::free(plain);
  // The unscrambled text is itself escaped. Unescaped, it holds every field except "v": 42 becomes
  // "42" and the empty value gives "e=".
  EXPECT_EQ(kx::percentUnescape(text), "a=x y&b=100%+/?#&c=中文&d=42&e=");
}

TEST_F(MobClickTest, UnscrambledAndBareForms) {
  const std::string base = "http://r.example/service";
  // An empty or absent dictionary gives the base URL with no "?". Non-"v" fields are appended
  // readable, with spaces as "_". An absent URL gives none.
  EXPECT_EQ(client->requestURLWithURLString(base, kx::Dictionary{}), base);
  EXPECT_EQ(client->requestURLWithURLString(base, std::nullopt), base);
  EXPECT_EQ(client->requestURLWithURLString(base, kx::Dictionary{{"pos", "a b c"}, {"n", 3}}), base + "?pos=a_b_c&n=3");
  EXPECT_EQ(client->requestURLWithURLString(std::nullopt, kx::Dictionary{{"pos", "x"}}), std::nullopt);

  kx::testing::LogCapture log;
  // With "v" and no other field the scramble fails: none is returned and an error line is logged.
  EXPECT_EQ(client->requestURLWithURLString(base, kx::Dictionary{{"v", "2.1"}}), std::nullopt);
  EXPECT_TRUE(log.contains("[ERROR] --{ 加密失败！ }--")) << log.joined();

  // Nothing goes out for either, and no completion is called.
  bool called = false;
  client->reportDataWithURLString(std::nullopt, kx::Dictionary{}, [&](auto, auto, auto) { called = true; });
  client->reportDataWithURLString(base, kx::Dictionary{{"v", "2.1"}}, [&](auto, auto, auto) { called = true; });
  // Draining the main loop lets any queued completion run before `called` is checked. tasksStarted
  // of 0 shows no request was even created.
  kx::RunLoop::main().drain();
  EXPECT_FALSE(called);
  EXPECT_EQ(session.tasksStarted(), 0u);
}

TEST_F(MobClickTest, NoRequestWithoutTidOrAppId) {
  struct Case {
    int64_t tid;
    std::optional<std::string> appId;
  };
  // Each case closes the gate: tid 0, app id absent, or app id empty. A fresh client is made per
  // case because the login step runs once per client.
  const Case cases[] = {{0, "4321"}, {7012, std::nullopt}, {7012, ""}, {0, std::nullopt}};
  for (auto& c : cases) {
    KXCastNetworkTool::setServiceTid(c.tid);
    KXCastNetworkTool::setServiceAppId(c.appId);
    KXMobClick fresh;
    fresh.setURLSessionForTesting(&session);
    fresh.setStaticsOn(true);
    fresh.start("k");
    // isLogin is true while authed is false, so the login step ran without sending anything.
    EXPECT_TRUE(fresh.isLogin());  // the login step ran, without sending
    EXPECT_FALSE(fresh.authed());
    fresh.reportLogin();
    fresh.reportBusinessWithSt("1", "2", "p");
    fresh.reportBusinessWithSt("1", "2", "p", "s", "1", "e", "c");
    fresh.reportConnWithSn("6", "0.1", "1", std::nullopt);
    fresh.reportPushWithSessionID("s", "u", "1", "1", "1");
    fresh.reportPushWithSessionID("s", "u", "1", "1", "1", "102");
    fresh.reportPushWithSessionID("s", "u", "1", "1", "1", "102", "r", "m");
    fresh.reportMirrorWithSessionID("s", "1");
    fresh.reportLogout();
    fresh.reportRelationWithUlist("u", "m");
    fresh.reportRelationWithUlist("u", "m", "t", "l", "d");
  }
  EXPECT_EQ(session.tasksStarted(), 0u);
  // A report that may go out reaches the stub alone.
  KXCastNetworkTool::setServiceTid(7012);
  KXCastNetworkTool::setServiceAppId("4321");
  client->reportLogout();
  auto all = records(1);
  // The 50 ms pause checks that no report from the closed-gate cases arrives late. The stub and
  // the session must both still count one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stub.recordCount(), 1u);
  EXPECT_EQ(session.tasksStarted(), 1u);
}

TEST_F(MobClickTest, StartLogsInOncePerClient) {
  // Off: nothing happens at all.
  client->start("k");
  EXPECT_FALSE(client->isLogin());
  client->setStaticsOn(true);
  // Both starts update appID, so it ends as "k2". Only the first start logs in, so the single
  // /logins carries "k1".
  client->start("k1");
  client->start("k2");
  EXPECT_EQ(client->appID(), "k2");
  auto all = records(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(stub.recordCount(), 1u);
  EXPECT_EQ(all[0]["path"].stringValue(), "/logins");
  EXPECT_EQ(all[0]["fields"]["a"].stringValue(), "k1");

  // A start while the settings check fails: no login, then or later.
  KXMobClick late;
  late.setURLSessionForTesting(&session);
  late.setStaticsOn(true);
  KXCastNetworkTool::setServiceTid(0);
  // A start made while tid is 0 still marks the login done. Restoring tid and starting again sends
  // nothing, so the shared session count stays at the one earlier login.
  late.start("k");
  KXCastNetworkTool::setServiceTid(7012);
  late.start("k");
  EXPECT_EQ(session.tasksStarted(), 1u);
}

TEST_F(MobClickTest, SharedClientLogsInOncePerProcess) {
  KXMobClick::setStatics(false);
  // With statics off, startWithAppkey does nothing. The channel and version arguments are ignored.
  KXMobClick::startWithAppkey("shared", std::nullopt, std::nullopt);
  EXPECT_FALSE(KXMobClick::shareInstance().isLogin());
  KXMobClick::setStatics(true);
  KXMobClick::startWithAppkey("shared", "channel", "1.0");
  KXMobClick::startWithAppkey("shared", std::nullopt, std::nullopt);
  EXPECT_TRUE(KXMobClick::shareInstance().isLogin());
  auto all = records(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kx::Value now = stub.records();
  ASSERT_TRUE(now.isArray());
  size_t logins = 0;
  // All records are counted after a pause, so a second login sent late would still be caught.
  for (auto& r : *now.asArray()) logins += r["path"].stringValue() == "/logins";
  EXPECT_EQ(logins, 1u);
}

// isNewMonth compares the clock's month number with ZWSavedMonthKey and then saves the current
// month. Only the month counts: April 2027 after April 2026 is not new.
TEST_F(MobClickTest, MonthCheckWithAnInjectedClock) {
  struct Step {
    int year, month, day;
    bool fresh;
  };
  const Step steps[] = {
      {2026, 3, 15, true},   // nothing saved yet
      {2026, 3, 28, false},  // same month
      {2026, 4, 2, true},    // next month
      {2026, 4, 20, false},
      {2027, 4, 10, false},  // twelve months later: the year plays no part
      {2027, 5, 10, true},
  };
  for (auto& s : steps) {
    clock = localTime(s.year, s.month, s.day);
    EXPECT_EQ(client->isNewMonth(), s.fresh) << s.year << "-" << s.month << "-" << s.day;
    EXPECT_EQ(client->newMonth(), s.fresh);
    // The saved month follows each call, whether or not the month was new.
    EXPECT_EQ(kx::Settings::standard().integer("ZWSavedMonthKey"), s.month);
  }
  // A saved month of 0 matches no calendar month, so the next check reports a new month.
  kx::Settings::standard().set("ZWSavedMonthKey", 0);
  EXPECT_TRUE(client->isNewMonth());
}

TEST_F(MobClickTest, FirstLoginOfAMonthCarriesTheDeviceInformation) {
  // 10 June is a new month, so the login carries device info. 20 June is the same month, so it
  // does not. 1 July is new again, so it does. That gives two logins with info and one without.
  clock = localTime(2026, 6, 10);
  client->reportLogin();
  ASSERT_EQ(records(1).size(), 1u);
  clock = localTime(2026, 6, 20);
  client->reportLogin();
  ASSERT_EQ(records(2).size(), 2u);
  clock = localTime(2026, 7, 1);
  client->reportLogin();
  auto all = records(3);
  ASSERT_EQ(all.size(), 3u);
  std::map<std::string, kx::Value> byTime;  // arrival order is not guaranteed; sort by seq of sending
  int withInfo = 0, without = 0;
  for (auto& r : all) {
    bool has = r["fields"].asDictionary()->contains("cml");
    // cml, pk and cav are present together or absent together.
    EXPECT_EQ(has, r["fields"].asDictionary()->contains("pk"));
    EXPECT_EQ(has, r["fields"].asDictionary()->contains("cav"));
    has ? ++withInfo : ++without;
  }
  EXPECT_EQ(withInfo, 2);
  EXPECT_EQ(without, 1);
  // The device info is also kept in settings under the kDeviceInfo_ keys.
  EXPECT_EQ(kx::Settings::standard().string("kDeviceInfo_cml"), kx::host::machine());
  EXPECT_EQ(kx::Settings::standard().string("kDeviceInfo_pk"), kx::host::applicationIdentifier());
  EXPECT_EQ(kx::Settings::standard().integer("ZWSavedMonthKey"), 7);
}

TEST_F(MobClickTest, NetworkStatusFollowsReachability) {
  // The probe is asked about the reachabilityHostName setting and reports the network as
  // unreachable.
  kx::Reachability::setProbeForTesting([](const std::string& host) {
    EXPECT_EQ(host, kx::protocolSettingString("reachabilityHostName"));
    return false;
  });
  EXPECT_EQ(KXMobClick::networkStatusFromReachability(), "notReachable");
  EXPECT_EQ(KXMobClick::getNetworkStatus(), 0);
  client->reportLogin();
  client->reportRelationWithUlist("u", "m");
  auto all = records(2);
  for (auto& r : all) {
    if (r["path"].stringValue() == "/logins") {
      EXPECT_EQ(r["fields"]["n"].stringValue(), "notReachable");
    }
    if (r["path"].stringValue() == "/relation") {
      EXPECT_EQ(r["fields"]["n"].stringValue(), "0");
      // While unreachable, and with the empty interface lists from SetUp, the relation report has
      // no lip or bssid.
      EXPECT_FALSE(r["fields"].asDictionary()->contains("lip"));
      EXPECT_FALSE(r["fields"].asDictionary()->contains("bssid"));
    }
  }
  // md5 returns lowercase hex. "abc" is the standard MD5 test vector.
  EXPECT_EQ(KXMobClick::md5("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

// A whole run of the service paths with a token set: nothing in the log may
// show it, in the clear or escaped.
TEST_F(MobClickTest, CapturedLogOfAFullRunHasNoToken) {
  // The "/", "?", "&" and "=" in the token make its escaped form differ from the clear form, and
  // both forms are searched for at the end.
  const std::string token = "TOKEN-7f3a/SECRET?&=";
  kx::testing::LogCapture log;
  KXCastNetworkTool::setServiceToken(token);
  KXCastNetworkTool::setServiceUrlList(kx::Array{entry("report", stub.baseURL()), entry("gslb", stub.baseURL()),
                                                 entry("imdns", stub.baseURL())});
  // Starts an asynchronous call whose completion fulfils a promise, and fails if it does not
  // finish within 15 s. A second call to done would make set_value throw.
  auto wait = [](auto start) {
    std::promise<void> done;
    start([&done] { done.set_value(); });
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(15)), std::future_status::ready);
  };
  // IM lookup: answered, then against a closed port (the query holds the token).
  wait([](auto done) { KXCastNetworkTool::requestIMServerHost(done); });
  // Port 1 on loopback is closed, so the IM lookup and the first monitor call take the
  // transport-error path.
  KXCastNetworkTool::setServiceUrlList(kx::Array{entry("report", stub.baseURL()), entry("gslb", "127.0.0.1:1"),
                                                 entry("imdns", "127.0.0.1:1")});
  wait([](auto done) { KXCastNetworkTool::requestIMServerHost(done); });
  // Monitor action: transport error, then success, an error status and a non-JSON answer.
  auto monitor = [&](auto done) {
    KXCastNetworkTool::setMonitorActionWithU("u", 1, "http://m/x", "s", "uri", {}, std::make_shared<int>(0),
                                             [done](auto&, auto&) { done(); });
  };
  wait(monitor);
  // With gslb pointed back at the stub, the monitor calls get a success, then a 410 status, then a
  // non-JSON body.
  KXCastNetworkTool::setServiceUrlList(kx::Array{entry("report", stub.baseURL()), entry("gslb", stub.baseURL())});
  wait(monitor);
  stub.control(R"({"monitor": {"mode": "status", "status": 410}})");
  wait(monitor);
  stub.control(R"({"monitor": {"mode": "raw", "body": "oops"}})");
  // This call has no completion, so the test polls the captured log for its message, giving up
  // after 15 s.
  KXCastNetworkTool::setMonitorActionWithU("u", 1, "http://m/x", "s", "uri", {}, nullptr, {});
  // Reports, and a scramble failure.
  client->setStaticsOn(true);
  client->start("k");
  client->reportConnWithSn("6", "0.1", "0", "2000");
  client->requestURLWithURLString("http://r", kx::Dictionary{{"v", "2.1"}});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!log.contains("Monitor3rd answer without a status") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  records(6);
  // Draining the main loop lets any work queued there run before the log is read.
  kx::RunLoop::main().drain();

  std::string all = log.joined();
  EXPECT_FALSE(all.empty());
  // The log is non-empty and holds errors, so the token searches below run over real failure
  // output.
  EXPECT_NE(all.find("[ERROR]"), std::string::npos);  // the failures were logged
  EXPECT_EQ(all.find("TOKEN-7f3a"), std::string::npos) << all;
  EXPECT_EQ(all.find(kx::escapeQueryValue(token)), std::string::npos) << all;
  EXPECT_EQ(all.find("SECRET"), std::string::npos) << all;
}

}  // namespace
