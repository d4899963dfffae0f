// Endpoint lookup, service settings, user-id store, IM-server lookup and the
// monitor-action request against the loopback stub.
#include "foundation/KXCastNetworkTool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "base/run_loop.h"
#include "base/settings.h"
#include "base/value_codec.h"
#include "foundation/KXCastFoundationTool.h"
#include "testing/http_stub_process.h"
#include "testing/test_env.h"

namespace {

using kx::testing::HttpStubProcess;

// A null name or url leaves that key out of the entry, so the tables below can build entries that
// lack a field.
kx::Dictionary entry(const char* name, const char* url) {
  kx::Dictionary d;
  if (name) d.set("name", name);
  if (url) d.set("url", url);
  return d;
}

// Every override set through the setters is process-wide, so TearDown clears all four; otherwise a
// list, app id, tid or token set in one test would still apply in the next.
class NetworkToolTest : public ::testing::Test {
 protected:
  kx::testing::ScopedSettingsRoot root;
  void TearDown() override {
    KXCastNetworkTool::setServiceUrlList(std::nullopt);
    KXCastNetworkTool::setServiceAppId(std::nullopt);
    KXCastNetworkTool::setServiceTid(std::nullopt);
    KXCastNetworkTool::setServiceToken(std::nullopt);
  }
};

TEST_F(NetworkToolTest, EndpointLookupTable) {
  KXCastNetworkTool::setServiceUrlList(kx::Array{
      entry("report", "report.example.net:8080"),
      entry("gslb", "https://gslb.example.net"),
      entry("userapi", "http://first.example.net"),
      entry("userapi", "http://second.example.net"),
      entry("switch", nullptr),       // no url: as if absent
      entry(nullptr, "http://x.example.net"),
      entry("Imdns", "http://case.example.net"),  // names compare with case
      entry("devicemgr", "dm.example.net"),
  });
  EXPECT_EQ(KXCastNetworkTool::report_interface(), "http://report.example.net:8080");
  EXPECT_EQ(KXCastNetworkTool::gslb_interface(), "https://gslb.example.net");
  EXPECT_EQ(KXCastNetworkTool::userapi_interface(), "http://first.example.net");
  // The url-less "switch" entry falls through to the built-in default, the protocol setting
  // "endpoint.switch".
  EXPECT_EQ(KXCastNetworkTool::switch_interface(), kx::protocolSettingString("endpoint.switch"));
  EXPECT_EQ(KXCastNetworkTool::imdns_interface(), std::nullopt);
  EXPECT_EQ(KXCastNetworkTool::devicemgr_interface(), "http://dm.example.net");
  EXPECT_EQ(KXCastNetworkTool::getUrlStringWithKey("nothing"), std::nullopt);
}

TEST_F(NetworkToolTest, WithoutAListEveryNamedEndpointHasItsDefault) {
  struct Named {
    std::string (*accessor)();
    const char* key;
  };
  const Named named[] = {
      {KXCastNetworkTool::userapi_interface, "endpoint.userapi"},
      {KXCastNetworkTool::switch_interface, "endpoint.switch"},
      {KXCastNetworkTool::videoparse_interface, "endpoint.videoparse"},
      {KXCastNetworkTool::report_interface, "endpoint.report"},
      {KXCastNetworkTool::gslb_interface, "endpoint.gslb"},
      {KXCastNetworkTool::push_interface, "endpoint.push"},
      {KXCastNetworkTool::ad_interface, "endpoint.ad"},
      {KXCastNetworkTool::adengine_interface, "endpoint.adengine"},
  };
  for (auto list : {std::optional<kx::Array>(), std::optional<kx::Array>(kx::Array{})}) {
    KXCastNetworkTool::setServiceUrlList(list);
    for (auto& n : named) {
      std::string url = n.accessor();
      EXPECT_EQ(url, kx::protocolSettingString(n.key));
      EXPECT_EQ(url.rfind("http://", 0), 0u) << url;
      EXPECT_NE(url.back(), '/') << url;
    }
    // devicemgr and imdns have no default, so without a list entry they stay none.
    EXPECT_EQ(KXCastNetworkTool::devicemgr_interface(), std::nullopt);
    EXPECT_EQ(KXCastNetworkTool::imdns_interface(), std::nullopt);
  }
}

TEST_F(NetworkToolTest, PushInterfaceUsesTheLookedUpIMHost) {
  EXPECT_EQ(KXCastNetworkTool::push_interface(), kx::protocolSettingString("endpoint.push"));
  kx::Settings::standard().set(ZWIMHostKey, "im7.example.net:9000");
  EXPECT_EQ(KXCastNetworkTool::push_interface(), "http://im7.example.net:9000");
}

// The fresh settings root starts empty: no app id, tid 0, no list. Values in the protocol domain
// are then read. Process values beat the domain, even a tid of 0 over 42. An empty app id reads as
// absent.
TEST_F(NetworkToolTest, ServiceSettingsComeFromTheProtocolDomainUnlessSetForTheProcess) {
  EXPECT_EQ(KXCastNetworkTool::serviceAppId(), std::nullopt);
  EXPECT_EQ(KXCastNetworkTool::serviceTid(), 0);
  EXPECT_TRUE(KXCastNetworkTool::serviceUrlList().empty());

  kx::Settings& domain = kx::Settings::suite(kx::kProtocolSettingsDomain);
  domain.set("serviceAppId", "1001");
  domain.set("serviceTid", 42);
  domain.set("serviceUrlList", kx::Array{entry("report", "r.example.net")});
  EXPECT_EQ(KXCastNetworkTool::serviceAppId(), "1001");
  EXPECT_EQ(KXCastNetworkTool::serviceTid(), 42);
  EXPECT_EQ(KXCastNetworkTool::report_interface(), "http://r.example.net");

  KXCastNetworkTool::setServiceAppId("2002");
  KXCastNetworkTool::setServiceTid(0);
  EXPECT_EQ(KXCastNetworkTool::serviceAppId(), "2002");
  EXPECT_EQ(KXCastNetworkTool::serviceTid(), 0);
  KXCastNetworkTool::setServiceAppId("");
  EXPECT_EQ(KXCastNetworkTool::serviceAppId(), std::nullopt);  // empty counts as absent

  // The token is never read from a settings file.
  domain.set("serviceToken", "from-file");
  // A token in the settings file is ignored. The environment variable is used next, and a process
  // value beats it. The variable is unset afterwards so later tests start without it.
  EXPECT_EQ(KXCastNetworkTool::serviceToken(), std::nullopt);
  setenv("KX_SERVICE_TOKEN", "from-env", 1);
  EXPECT_EQ(KXCastNetworkTool::serviceToken(), "from-env");
  KXCastNetworkTool::setServiceToken("from-process");
  EXPECT_EQ(KXCastNetworkTool::serviceToken(), "from-process");
  unsetenv("KX_SERVICE_TOKEN");
}

// Setting none leaves the stored id unchanged. getTuid reads the same stored id.
TEST_F(NetworkToolTest, UserIdStoreIgnoresNone) {
  EXPECT_EQ(KXCastNetworkTool::getUserId(), std::nullopt);
  KXCastNetworkTool::setUserId("u-17");
  KXCastNetworkTool::setUserId(std::nullopt);
  EXPECT_EQ(KXCastNetworkTool::getUserId(), "u-17");
  EXPECT_EQ(KXCastFoundationTool::getTuid(), kx::Value("u-17"));
}

// TZ is set to UTC because the local zone applies, which makes the expected text fixed. It is then
// removed and tzset is called again so later tests get the usual zone.
TEST_F(NetworkToolTest, TimestampTextHasDateAndTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(KXCastNetworkTool::timestampSwitchTime(1700000000), "Nov 14, 2023 at 10:13 PM");
  unsetenv("TZ");
  tzset();
}

// Each key must exist in protocolDefaults and appear in the docs as a table row starting "| `key`
// | ". A default that is neither empty nor "0" must also appear in the docs inside backticks.
TEST(ServiceSettingsDocs, EveryKeyOfOursIsDocumented) {
  std::ifstream in(std::string(KX_SOURCE_DIR) + "/docs/settings.md");
  std::string docs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* key : {"serviceAppId", "serviceTid", "serviceUrlList", "endpoint.userapi", "endpoint.switch",
                          "endpoint.videoparse", "endpoint.report", "endpoint.gslb", "endpoint.push", "endpoint.ad",
                          "endpoint.adengine", "reachabilityHostName"}) {
    auto defaults = kx::protocolDefaults();
    ASSERT_TRUE(defaults.count(key)) << key;
    EXPECT_NE(docs.find(std::string("| `") + key + "` | "), std::string::npos) << key << " missing in docs/settings.md";
    // first of the pair is the default value itself.
    std::string value = defaults[key].first.stringValue();
    if (!value.empty() && value != "0") {
      EXPECT_NE(docs.find("`" + value + "`"), std::string::npos) << key;
    }
  }
}

// --- against the stub -------------------------------------------------------

class NetworkToolStubTest : public NetworkToolTest {
 protected:
  // The stub is started so that its lookup answer names im3.example.net:7000, which the first stub
  // test expects to see stored.
  HttpStubProcess stub{{"--im-server", "im3.example.net:7000"}};
  kx::testing::LogCapture log;
  // imdns and gslb both point at the stub, so the IM lookup and the monitor request land there. An
  // app id is set because the lookup sends nothing without one.
  void SetUp() override {
    ASSERT_TRUE(stub.running());
    KXCastNetworkTool::setServiceUrlList(kx::Array{entry("imdns", stub.baseURL().c_str()),
                                                   entry("gslb", stub.baseURL().c_str())});
    KXCastNetworkTool::setServiceAppId("4321");
    KXCastNetworkTool::setServiceTid(7012);
  }
  // Waits up to 15 seconds for done. Since done also runs when nothing is sent, this wait ends for
  // skipped lookups too.
  void lookup() {
    std::promise<void> done;
    KXCastNetworkTool::requestIMServerHost([&done] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(15)), std::future_status::ready);
  }
};

TEST_F(NetworkToolStubTest, IMServerLookupEscapesItsValuesAndStoresTheHost) {
  const std::string token = "tok&appid=9 #x/y%z";
  KXCastNetworkTool::setServiceToken(token);
  lookup();
  EXPECT_EQ(kx::Settings::standard().string(ZWIMHostKey), "im3.example.net:7000");
  EXPECT_EQ(KXCastNetworkTool::push_interface(), "http://im3.example.net:7000");
  kx::Value records = stub.records();
  ASSERT_EQ(stub.recordCount(), 1u);
  const kx::Value& r = (*records.asArray())[0];
  EXPECT_EQ(r["path"].stringValue(), "/Author/GetImServer");
  EXPECT_EQ(r["fields"]["uid"].stringValue(), KXCastFoundationTool::getCU64());
  EXPECT_EQ(r["fields"]["appid"].stringValue(), "4321");
  EXPECT_EQ(r["fields"]["token"].stringValue(), token);
  EXPECT_EQ(r["fields"].asDictionary()->size(), 3u);  // the token did not add a parameter
  // The query must begin with uid, so uid is its first field.
  EXPECT_EQ(r["query"].stringValue().rfind("uid=", 0), 0u);

  // An answer without a server removes the stored host.
  stub.control(R"({"im_server": ""})");
  lookup();
  EXPECT_FALSE(kx::Settings::standard().contains(ZWIMHostKey));
}

// The first lookup lacks an app id and the second lacks an imdns endpoint. Each returns without a
// request, so the stub records nothing.
TEST_F(NetworkToolStubTest, IMServerLookupNeedsAnAppIdAndAnEndpoint) {
  KXCastNetworkTool::setServiceAppId(std::nullopt);
  lookup();
  KXCastNetworkTool::setServiceAppId("4321");
  KXCastNetworkTool::setServiceUrlList(kx::Array{});
  lookup();
  EXPECT_EQ(stub.recordCount(), 0u);
}

// Records how often the selector ran, with the last error and delegate it received.
struct MonitorOutcome {
  int calls = 0;
  std::optional<kx::Error> error;
  std::shared_ptr<void> delegate;
};

class MonitorTest : public NetworkToolStubTest {
 protected:
  // Sends one request and returns what reached the delegate. When nothing is
  // expected, waits for the ERROR line that marks the answer as handled.
  MonitorOutcome send(bool expectDelivery, std::vector<std::shared_ptr<ZWMonitorAction>> monitors = {}) {
    // outcome is shared so the selector and the test read the same record.
    auto outcome = std::make_shared<MonitorOutcome>();
    // An arbitrary object stands as the delegate; the tool must hand it back through the selector.
    auto delegate = std::make_shared<int>(5);
    std::promise<void> delivered;
    KXCastNetworkTool::setMonitorActionWithU(
        "u-9", 1, "http://media.example.net/a b.mp4?x=1&y=2", "S-1", "URI-1", monitors, delegate,
        [outcome, &delivered](const std::shared_ptr<void>& d, const std::optional<kx::Error>& error) {
          outcome->calls++;
          outcome->error = error;
          outcome->delegate = d;
          delivered.set_value();
        });
    if (expectDelivery) {
      EXPECT_EQ(delivered.get_future().wait_for(std::chrono::seconds(15)), std::future_status::ready);
    } else {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
      // Polls the log every 5 ms, for at most 15 seconds, for the line that marks an answer
      // handled without delivery.
      while (!log.contains("Monitor3rd answer without a status") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_TRUE(log.contains("Monitor3rd answer without a status"));
    }
    // Runs anything still queued on the main run loop before the outcome is copied.
    kx::RunLoop::main().drain();
    return *outcome;
  }
};

// A status of 200, as a number or as text, is success. Each other status maps to its own code in
// ZWCorvexPlayerErrorDomain, with the message shown. An HTTP status of 503 alongside a body status
// of 200 is still success. An empty answer gives -5000.
TEST_F(MonitorTest, StatusTableAgainstTheStub) {
  struct Case {
    const char* answer;
    int64_t code;  // 0: success
    const char* text;
  };
  const Case cases[] = {
      {R"({"monitor": {"mode": "status", "status": 200}})", 0, ""},
      {R"({"monitor": {"mode": "status", "status": "200"}})", 0, ""},
      {R"({"monitor": {"mode": "status", "status": 401}})", -5002, "参数错误"},
      {R"({"monitor": {"mode": "status", "status": 402}})", -5003, "认证错误"},
      {R"({"monitor": {"mode": "status", "status": 405}})", -5001, "服务器错误"},
      {R"({"monitor": {"mode": "status", "status": 406}})", -5004, "监测信息推送到电视失败"},
      {R"({"monitor": {"mode": "status", "status": 407}})", -5005, "监测地址不合法"},
      {R"({"monitor": {"mode": "status", "status": 410}})", -5006, "token过期"},
      {R"({"monitor": {"mode": "status", "status": 500}})", -5007, "未知错误"},
      {R"({"monitor": {"mode": "status", "status": 200, "http": 503}})", 0, ""},  // the body decides
      {R"({"monitor": {"mode": "empty"}})", -5000, "response no data!"},
  };
  for (auto& c : cases) {
    stub.control(c.answer);
    MonitorOutcome o = send(true);
    EXPECT_EQ(o.calls, 1) << c.answer;
    EXPECT_TRUE(o.delegate) << c.answer;
    if (c.code == 0) {
      EXPECT_FALSE(o.error) << c.answer;
    } else {
      ASSERT_TRUE(o.error) << c.answer;
      EXPECT_EQ(o.error->domain, kx::ZWCorvexPlayerErrorDomain);
      EXPECT_EQ(o.error->code, c.code) << c.answer;
      EXPECT_EQ(o.error->message(), c.text);
    }
  }
}

// HTML, a JSON object without status, and a JSON array all reach no selector, but each leaves an
// [ERROR] line in the log.
TEST_F(MonitorTest, AnswersWithoutStatusReachNobodyButAreLogged) {
  for (const char* answer : {R"({"monitor": {"mode": "raw", "body": "<html>busy</html>"}})",
                             R"({"monitor": {"mode": "nostatus"}})",
                             R"({"monitor": {"mode": "raw", "body": "[1, 2]"}})"}) {
    log.clear();
    stub.control(answer);
    MonitorOutcome o = send(false);
    EXPECT_EQ(o.calls, 0) << answer;
    bool atError = false;
    for (auto& line : log.lines()) atError |= line.find("[ERROR]") != std::string::npos;
    EXPECT_TRUE(atError) << log.joined();
  }
}

// tid goes into the body as the text "7012", while prot stays a number. The media URL is fully
// percent-encoded, colon and slashes included. Monitor URLs are kept as given.
TEST_F(MonitorTest, BodyFieldsAndHeaders) {
  KXCastNetworkTool::setServiceToken("monitor-token-77");
  MonitorOutcome o = send(true, {ZWMonitorAction::monitorActionWithType(3, "http://m.example.net/p?q=1"),
                                 ZWMonitorAction::monitorActionWithType(7, "http://n.example.net/")});
  EXPECT_FALSE(o.error);
  kx::Value records = stub.records();
  ASSERT_EQ(stub.recordCount(), 1u);
  const kx::Value& r = (*records.asArray())[0];
  EXPECT_EQ(r["headers"]["user-agent"].stringValue(), "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1;SV1)");
  EXPECT_EQ(r["headers"]["accept"].stringValue(), "*/*");
  const kx::Value& j = r["json"];
  EXPECT_EQ(j["appid"].stringValue(), "4321");
  EXPECT_EQ(j["uid"].stringValue(), KXCastFoundationTool::getCU64());
  EXPECT_EQ(j["u"].stringValue(), "u-9");
  EXPECT_EQ(j["hid"].stringValue(), KXCastFoundationTool::getHid());
  EXPECT_EQ(j["tid"], kx::Value("7012"));
  EXPECT_EQ(j["prot"], kx::Value(1));
  EXPECT_EQ(j["url"].stringValue(), "http%3A%2F%2Fmedia.example.net%2Fa%20b.mp4%3Fx%3D1%26y%3D2");
  EXPECT_EQ(j["s"].stringValue(), "S-1");
  EXPECT_EQ(j["uri"].stringValue(), "URI-1");
  EXPECT_EQ(j["ver"].stringValue(), "1.0");
  EXPECT_EQ(j["token"].stringValue(), "monitor-token-77");
  ASSERT_TRUE(j["monitors"].isArray());
  ASSERT_EQ(j["monitors"].asArray()->size(), 2u);
  EXPECT_EQ((*j["monitors"].asArray())[0]["sn"], kx::Value(3));
  EXPECT_EQ((*j["monitors"].asArray())[0]["url"].stringValue(), "http://m.example.net/p?q=1");
  // Pretty-printed, with the platform's escaped slashes.
  EXPECT_NE(r["raw"].stringValue().find('\n'), std::string::npos);
  EXPECT_NE(r["raw"].stringValue().find("http:\\/\\/m.example.net"), std::string::npos);
}

// An absent app id and token drop their keys from the body, yet the request is still sent. An
// empty monitor list is sent as an empty array.
TEST_F(MonitorTest, EmptyMonitorListAndAbsentSettingsAreStillSent) {
  KXCastNetworkTool::setServiceAppId(std::nullopt);
  MonitorOutcome o = send(true);
  EXPECT_FALSE(o.error);
  kx::Value records = stub.records();
  ASSERT_EQ(stub.recordCount(), 1u);
  const kx::Value& j = (*records.asArray())[0]["json"];
  EXPECT_TRUE(j["monitors"].isArray());
  EXPECT_TRUE(j["monitors"].asArray()->empty());
  EXPECT_FALSE(j.asDictionary()->contains("appid"));
  EXPECT_FALSE(j.asDictionary()->contains("token"));
}

// gslb points at loopback port 1, which the test expects to refuse the connection. The transport
// error then reaches the selector unchanged and is also logged.
TEST_F(MonitorTest, TransportErrorReachesTheDelegateAndTheLog) {
  KXCastNetworkTool::setServiceUrlList(kx::Array{entry("gslb", "http://127.0.0.1:1")});
  MonitorOutcome o = send(true);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->domain, "NSURLErrorDomain");
  EXPECT_TRUE(log.contains("NSURLErrorDomain"));
}

}  // namespace
