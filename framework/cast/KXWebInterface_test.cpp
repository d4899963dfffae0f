// The cast-service client against the loopback HTTP stub (tools/receiver/http_stub.py):
// each operation's answer table, the request rules (URL, method, encoding once,
// signing token), TLS verification, the guest-mode switch at receivers with the
// normal mode's port search, and that no secret reaches a log line.
#include "cast/KXWebInterface.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/run_loop.h"
#include "base/settings.h"
#include "base/value_codec.h"
#include "cast/KXCastServiceFacade.h"
#include "cast/KXServiceModel.h"
#include "log/ZWNLog.h"
#include "platform/http_client.h"
#include "testing/http_stub_process.h"
#include "testing/test_env.h"

namespace kx {
namespace {

using kx::testing::HttpStubProcess;

// The stub's administrator and token (tools/receiver/http_stub.py).
const std::string kAdmin = "admin";
// The password mixes characters a query must escape (&, =, +, space, non-ASCII) with '@', which
// the expected query in the login test keeps as is, so one value shows each character encoded
// exactly once.
const std::string kAdminPassword = "p@ss&=+ 中文";
// The stub hands this token back on a successful login; the login and guest-mode tests then check
// that it never appears in a captured log line.
const std::string kAdminToken = "TOKEN-5f1d0c";

// Replaces the shared facade for one test. The mutex guards keys and model because a request may
// read them from another thread while the test thread reconfigures them.
class FakeFacade : public KXCastServiceFacade {
 public:
  mutable std::mutex m;
  Dictionary keys;
  std::shared_ptr<KXServiceModel> model;
  Value valueForKey(const std::string& key) const override {
    std::lock_guard l(m);
    return keys.at(key);
  }
  std::shared_ptr<KXServiceModel> serviceModel() const override {
    std::lock_guard l(m);
    return model;
  }
  // No address is ever treated as the current or last receiver, so no test depends on that check.
  bool isCurrentOrLastReceiverAddress(const std::string&) const override { return false; }
  // Sets all four keys together. The userId contains a space and '&' so the report test can check
  // that it arrives decoded and intact.
  void configure(const std::string& address, int64_t port, bool https) {
    std::lock_guard l(m);
    keys.set("serviceIpAddress", Value(address));
    keys.set("servicePort", Value(port));
    keys.set("isHttpsRequest", Value(https));
    keys.set("userId", Value("u 7&8"));
  }
};

// Waits for a completion and remembers on which thread it came.
template <class T>
class Done {
 public:
  // The thread is recorded before set_value, so it is visible to the waiting thread once the
  // future is ready. A second call would make std::promise throw, so each Done takes exactly one
  // completion.
  void set(T value) {
    onMain_ = RunLoop::main().isCurrent();
    promise_.set_value(std::move(value));
  }
  // Waits at most 30 seconds. On timeout it records a failure and returns a default T, so a
  // missing completion fails the test instead of hanging it. get_future may be called only once,
  // so get may be called once too.
  T get() {
    auto f = promise_.get_future();
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "completion never came";
      return T{};
    }
    return f.get();
  }
  bool onMain() const { return onMain_; }

 private:
  std::promise<T> promise_;
  bool onMain_ = false;
};

struct Lookup {
  // The defaults (-1, false) differ from any real completion's values, so a Lookup or Search left
  // unfilled after a timeout stands out.
  int64_t result = -1;
  std::shared_ptr<KXServiceModel> model;
  std::optional<Error> error;
};
struct Search {
  bool ok = false;
  int64_t total = -1;
  std::optional<std::vector<std::shared_ptr<KXServiceModel>>> models;
  std::optional<Error> error;
};
struct Auth {
  bool ok = false;
  std::optional<std::string> token;
  std::optional<Error> error;
};
struct Mode {
  bool ok = false;
  std::optional<Error> error;
};

class WebInterfaceTest : public ::testing::Test {
 protected:
  // Logging is switched on so the LogCapture member sees request lines. Each test gets a fresh
  // facade with no keys until configure or useStub is called.
  void SetUp() override {
    ZWNLog::enableZWNLog(true);
    facade = std::make_shared<FakeFacade>();
    KXCastServiceFacade::setShared(facade);
  }
  // Clears the shared facade and the CA override, so neither carries into the next test.
  void TearDown() override {
    KXCastServiceFacade::setShared(nullptr);
    URLSession::setDefaultCAFileForTesting(std::nullopt);
  }
  // The stub listens on 127.0.0.1. The facade then sends every cast-service request to the stub's
  // port, over https when asked.
  void useStub(const HttpStubProcess& stub, bool https = false) {
    ASSERT_TRUE(stub.running());
    facade->configure("127.0.0.1", stub.port(), https);
  }

  // Blocks until the completion runs. The lambda captures done by reference, which is why the wait
  // happens inside this helper.
  Lookup lookup(const std::string& code, bool* onMain = nullptr) {
    Done<Lookup> done;
    KXWebInterface::requestCastReceiveInfoWithCastCode(code, [&](int64_t r, auto model, auto error) {
      done.set({r, std::move(model), std::move(error)});
    });
    Lookup l = done.get();
    if (onMain) *onMain = done.onMain();
    return l;
  }
  Search search(const std::string& keyword, int64_t page, int64_t size) {
    Done<Search> done;
    KXWebInterface::matchDeviceServiceModelWith(keyword, page, size, [&](bool ok, int64_t total, auto models, auto error) {
      done.set({ok, total, std::move(models), std::move(error)});
    });
    return done.get();
  }
  Auth login(const std::string& name, const std::string& password) {
    Done<Auth> done;
    KXWebInterface::adminAuthWithName(name, password, [&](bool ok, auto token, auto error) {
      done.set({ok, std::move(token), std::move(error)});
    });
    return done.get();
  }

  // The scoped settings root keeps each test's Settings changes (signing prefix, log bound,
  // interface name, report path) from reaching the next test.
  kx::testing::ScopedSettingsRoot settingsRoot;
  kx::testing::LogCapture log;
  std::shared_ptr<FakeFacade> facade;
};

// Used as the streamed message of a failed expectation, so an unexpected error shows its text, or
// "(none)".
std::string errorText(const std::optional<Error>& e) { return e ? e->message() : std::string("(none)"); }

// The stub's records are in request order, so the last one belongs to the latest request. An empty
// Value comes back when nothing was recorded.
Value lastRecord(const HttpStubProcess& stub) {
  Value records = stub.records();
  if (!records.isArray() || records.asArray()->empty()) return Value();
  return records.asArray()->back();
}

// Nothing here waits. seen reaching six right after the calls proves that every completion ran
// synchronously, before its call returned.
TEST_F(WebInterfaceTest, WithoutAnAddressEveryRequestFailsAtOnceOnTheCallersThread) {
  auto caller = std::this_thread::get_id();
  std::vector<std::string> seen;
  auto here = [&](const std::string& what) {
    EXPECT_EQ(std::this_thread::get_id(), caller) << what;
    seen.push_back(what);
  };
  KXWebInterface::requestCastReceiveInfoWithCastCode("123456", [&](int64_t r, auto model, auto error) {
    here("lookup");
    EXPECT_EQ(r, 400);
    EXPECT_FALSE(model);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 4043);
    EXPECT_EQ(error->domain, NSCocoaErrorDomain);
    EXPECT_EQ(error->message(), "服务器地址未设置");
  });
  KXWebInterface::matchDeviceServiceModelWith("room", 1, 10, [&](bool ok, int64_t total, auto models, auto error) {
    here("search");
    EXPECT_FALSE(ok);
    EXPECT_EQ(total, 0);
    EXPECT_FALSE(models);
    EXPECT_EQ(error->code, 4043);
  });
  KXWebInterface::adminAuthWithName("a", "b", [&](bool ok, auto token, auto error) {
    here("login");
    EXPECT_FALSE(ok);
    EXPECT_FALSE(token);
    EXPECT_EQ(error->code, 4043);
  });
  // The model has an address and an agent port, so both guest-mode ways get past the model check
  // (4053, see the guest-mode test). They fail only on the missing cast-service address.
  auto model = KXServiceModel::init();
  model->ipAddress = "127.0.0.1";
  model->agentPort = 1;
  KXWebInterface::setGuestModeWithServiceModel(model, "t", [&](bool ok, auto error) {
    here("guest");
    EXPECT_FALSE(ok);
    EXPECT_EQ(error->code, 4043);
  });
  // The direct way asks the receiver, yet still needs the cast service configured.
  KXWebInterface::setGuestModeWithServiceModelWayTwo(model, "t", [&](bool ok, auto error) {
    here("guest direct");
    EXPECT_FALSE(ok);
    EXPECT_EQ(error->code, 4043);
  });
  KXWebInterface::reportClientInfoCompleteBlock([&](int64_t r, auto error) {
    here("report");
    // The report's failure result is 0 here, not the 400 it gives after a failed request.
    EXPECT_EQ(r, 0);
    EXPECT_EQ(error->code, 4043);
  });
  EXPECT_EQ(seen.size(), 6u);
}

TEST_F(WebInterfaceTest, SearchArgumentsAreCheckedInOrderBeforeAnything) {
  // Nothing listens on port 9, so any request would fail later and asynchronously. called being
  // true right after each call shows that the check ran before anything was sent.
  facade->configure("127.0.0.1", 9, false);  // nothing listens; nothing may be sent anyway
  struct Case {
    std::string keyword;
    int64_t page, size, code;
    std::string text;
  };
  // The cases fix the order of checks: the empty keyword wins over page 0, and page 0 wins over
  // size 0 (4101, not 4102). So it is keyword, then page index, then page size.
  const Case cases[] = {
      {"", 0, 0, 4100, "关键词为空"},
      {"room", 0, 0, 4101, "页索引参数异常"},
      {"room", -3, 10, 4101, "页索引参数异常"},
      {"room", 1, 0, 4102, "单页数量参数异常"},
      {"room", 1, -1, 4102, "单页数量参数异常"},
  };
  for (const auto& c : cases) {
    bool called = false;
    KXWebInterface::matchDeviceServiceModelWith(c.keyword, c.page, c.size, [&](bool ok, int64_t, auto, auto error) {
      called = true;
      EXPECT_FALSE(ok);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, c.code);
      EXPECT_EQ(error->message(), c.text);
    });
    EXPECT_TRUE(called) << c.keyword << " " << c.page << " " << c.size;
  }
}

// Each row scripts the stub's codeAuth answer and the expected completion. A 200 with an address
// (ip or domain) and both ports gives 200. A missing airplayPort, or data that is not an object,
// gives 222 with a model holding the typed code. 201 gives 221 with neither model nor error. Other
// nonzero statuses become the result, with error 4046 quoting msg or a fixed text. A missing, zero
// or text status, or a body that is not a JSON object, gives 400 with no error.
TEST_F(WebInterfaceTest, LookupAnswerTable) {
  HttpStubProcess stub;
  useStub(stub);
  struct Case {
    std::string answer;  // the stub's scripted answer
    int64_t result;
    bool model;
    std::optional<int64_t> errorCode;
    std::string errorText;
  };
  const Case cases[] = {
      {R"({"status":200,"data":{"ip":"10.1.2.3","airplayPort":7000,"raopPort":"7100","name":"Room"}})", 200, true, {}, ""},
      {R"({"status":200,"data":{"domain":"tv. room.lan","airplayPort":7000,"raopPort":7100}})", 200, true, {}, ""},
      {R"({"status":200,"data":{"ip":"10.1.2.3","raopPort":7100}})", 222, true, {}, ""},
      {R"({"status":200,"data":[1,2]})", 222, true, {}, ""},
      {R"({"status":201,"msg":"no such code"})", 221, false, {}, ""},
      {R"({"status":4046,"msg":"code expired"})", 4046, false, 4046, "code expired"},
      {R"({"status":500,"msg":"维护中"})", 500, false, 4046, "维护中"},
      {R"({"status":503})", 503, false, 4046, "后台返回未知错误码"},
      {R"({"status":503,"msg":7})", 503, false, 4046, "后台返回未知错误码"},
      {R"({"status":0,"msg":"x"})", 400, false, {}, ""},
      {R"({"msg":"no status"})", 400, false, {}, ""},
      {R"({"status":"200","data":{}})", 400, false, {}, ""},
      {R"({"_raw":"<html>busy</html>","_http":502})", 400, false, {}, ""},
      {R"({"_raw":"[1,2,3]"})", 400, false, {}, ""},
  };
  for (const auto& c : cases) {
    // The control message replaces the stub's answer for this path until it is scripted again.
    stub.control(R"({"cast":{"codeAuth":)" + c.answer + "}}");
    bool onMain = false;
    Lookup l = lookup("915246", &onMain);
    SCOPED_TRACE(c.answer);
    // Answers that came over the network are delivered on the main run loop, unlike the
    // synchronous refusals in the first test.
    EXPECT_TRUE(onMain);
    EXPECT_EQ(l.result, c.result);
    EXPECT_EQ(static_cast<bool>(l.model), c.model);
    if (l.model) {
      EXPECT_EQ(l.model->codeNumber, "915246");
    }
    if (c.errorCode) {
      ASSERT_TRUE(l.error);
      EXPECT_EQ(l.error->code, *c.errorCode);
      EXPECT_EQ(l.error->message(), c.errorText);
    } else {
      EXPECT_FALSE(l.error) << errorText(l.error);
    }
  }
  // The request itself: POST without a body, version 1.1, a whole-second time and a valid token.
  Value r = lastRecord(stub);
  EXPECT_EQ(r["method"].stringValue(), "POST");
  EXPECT_EQ(r["body_length"].integerValue(), 0);
  EXPECT_EQ(r["path"].stringValue(), "/apicode/codeAuth");
  EXPECT_EQ(r["fields"]["code"].stringValue(), "915246");
  EXPECT_EQ(r["fields"]["v"].stringValue(), "1.1");
  std::string t = r["fields"]["t"].stringValue();
  EXPECT_FALSE(t.empty());
  // Only digits means the time was sent as whole seconds, with no fraction.
  EXPECT_EQ(t.find_first_not_of("0123456789"), std::string::npos) << t;
  EXPECT_TRUE(r["token_ok"].boolValue());
  // The model of a complete answer, port text read as a number.
  stub.control(R"({"cast":{"codeAuth":{"status":200,"data":{"ip":"10.1.2.3","airplayPort":7000,"raopPort":"7100"}}}})");
  Lookup full = lookup("915246");
  ASSERT_TRUE(full.model);
  EXPECT_EQ(full.model->ipAddress, "10.1.2.3");
  // raopPort came as the text "7100" and is read as the number 7100. taruPlayPort takes the
  // airplayPort value, 7000.
  EXPECT_EQ(full.model->raopPort, 7100);
  EXPECT_EQ(full.model->taruPlayPort, 7000);
}

TEST_F(WebInterfaceTest, LookupIsSignedWithTheConfiguredPrefixAndTheTokenIsNeverLogged) {
  // The stub checks signatures against its own prefix. With the default prefix the client's token
  // fails that check and the stub refuses the request.
  HttpStubProcess stub({"--signing-prefix", "ZYXWVUTSR"});
  useStub(stub);
  Lookup refused = lookup("700001");  // our default prefix: the service refuses the signature
  // The refusal arrives as status 403, so it follows the table's rule for other statuses: the
  // result is 403 and the error code is 4046.
  EXPECT_EQ(refused.result, 403);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, 4046);
  EXPECT_FALSE(lastRecord(stub)["token_ok"].boolValue());
  Settings::suite(kProtocolSettingsDomain).set("castService.signingPrefix", Value("ZYXWVUTSR"));
  Lookup ok = lookup("700001");
  // With matching prefixes the stub gives its unscripted answer, which the TLS test also expects
  // as 221.
  EXPECT_EQ(ok.result, 221);
  Value r = lastRecord(stub);
  EXPECT_TRUE(r["token_ok"].boolValue());
  std::string token = r["fields"]["token"].stringValue();
  // 32 characters is the length of a lowercase hex MD5 digest, the form of signingToken.
  ASSERT_EQ(token.size(), 32u);
  // The logged URL keeps the query up to "t=". The token that follows is dropped, and so is the
  // prefix that went into it.
  EXPECT_TRUE(log.contains("请求urlStr:http://127.0.0.1:" + std::to_string(stub.port()) +
                           "/apicode/codeAuth?code=700001&v=1.1&t="));
  EXPECT_FALSE(log.contains(token)) << log.joined();
  EXPECT_FALSE(log.contains("ZYXWVUTSR"));
}

// The rows show the page rules. A page past a positive "pages" value fails with 4103 but keeps the
// total (12 for page 5 of 3). With pages 0, or no object rows, the answer succeeds with total 0
// (page 2 of 3 with empty rows gives total 0). Rows that are not objects are skipped, so three
// rows give two models. Statuses other than 200 give 4104 with the status and the msg or "(null)".
// A body that is not JSON gives 4044, the same code as no answer at all.
TEST_F(WebInterfaceTest, SearchAnswerTable) {
  HttpStubProcess stub;
  useStub(stub);
  struct Case {
    std::string answer;
    int64_t page;
    bool ok;
    int64_t total;
    size_t models;
    std::optional<int64_t> errorCode;
    std::string errorText;
  };
  const Case cases[] = {
      {R"({"status":200,"data":{"total":12,"pages":3,"rows":[{"name":"A","ip":"10.0.0.1"},7,{"name":"B"}]}})", 1, true, 12,
       2, {}, ""},
      {R"({"status":200,"data":{"total":12,"pages":3,"rows":[]}})", 5, false, 12, 0, 4103, "匹配设备页索引超出范围"},
      {R"({"status":200,"data":{"total":12,"pages":3,"rows":[]}})", 2, true, 0, 0, {}, ""},
      {R"({"status":200,"data":{"total":0,"pages":0}})", 5, true, 0, 0, {}, ""},
      {R"({"status":200,"data":{"total":4,"pages":1,"rows":{"name":"A"}}})", 3, false, 4, 0, 4103, "匹配设备页索引超出范围"},
      {R"({"status":500,"msg":"busy"})", 1, false, 0, 0, 4104, "请求结果异常status:500,busy"},
      {R"({"status":401})", 1, false, 0, 0, 4104, "请求结果异常status:401,(null)"},
      {R"({"_raw":"not json"})", 1, false, 0, 0, 4044, "向服务器请求失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    stub.control(R"({"cast":{"likeEQdata":)" + c.answer + "}}");
    Search s = search("room", c.page, 10);
    EXPECT_EQ(s.ok, c.ok);
    EXPECT_EQ(s.total, c.total);
    EXPECT_EQ(s.models ? s.models->size() : 0u, c.models);
    if (c.errorCode) {
      ASSERT_TRUE(s.error);
      EXPECT_EQ(s.error->code, *c.errorCode);
      EXPECT_EQ(s.error->message(), c.errorText);
    } else {
      EXPECT_FALSE(s.error) << errorText(s.error);
    }
  }
  stub.control(R"({"cast":{"likeEQdata":{"status":200,"data":{"total":2,"pages":1,"rows":[{"name":"A"},{"name":"B"}]}}}})");
  // The keyword mixes CJK, a space, '&', '=' and '+'. The stub must see it unchanged after
  // decoding, and the raw query must show each of those characters escaped once, in the order
  // vals, pageNum, pageSize.
  Search two = search("会议 室&x=1+2", 2, 25);
  ASSERT_TRUE(two.models);
  ASSERT_EQ(two.models->size(), 2u);
  EXPECT_EQ((*two.models)[0]->name, "A");
  EXPECT_EQ((*two.models)[1]->name, "B");
  Value r = lastRecord(stub);
  EXPECT_EQ(r["fields"]["vals"].stringValue(), "会议 室&x=1+2");
  EXPECT_EQ(r["fields"]["pageNum"].stringValue(), "2");
  EXPECT_EQ(r["fields"]["pageSize"].stringValue(), "25");
  EXPECT_EQ(r["query"].stringValue(),
            "vals=%E4%BC%9A%E8%AE%AE%20%E5%AE%A4%26x%3D1%2B2&pageNum=2&pageSize=25");
}

TEST_F(WebInterfaceTest, SearchWithoutAnAnswerIs4044) {
  // A loopback port nobody listens on: bound once, then released.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // a{} zero-fills sin_port, so bind asks the kernel for a free ephemeral port, and getsockname
  // reads back which one. After close, a connect there is refused, which the search reports as
  // 4044.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  facade->configure("127.0.0.1", ntohs(a.sin_port), false);
  Search s = search("room", 1, 10);
  EXPECT_FALSE(s.ok);
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->code, 4044);
}

TEST_F(WebInterfaceTest, LoginValuesArriveIntactEncodedOnceAndSecretsStayOutOfTheLog) {
  HttpStubProcess stub;
  useStub(stub);
  // The login succeeds only if the stub decodes exactly kAdminPassword. A double-encoded or
  // half-encoded value would not match its administrator.
  Auth ok = login(kAdmin, kAdminPassword);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.token, kAdminToken);
  EXPECT_FALSE(ok.error);
  Value r = lastRecord(stub);
  EXPECT_EQ(r["fields"]["password"].stringValue(), kAdminPassword);
  EXPECT_EQ(r["query"].stringValue(), "username=admin&password=p@ss%26%3D%2B%20%E4%B8%AD%E6%96%87");

  Auth wrong = login(kAdmin, "not it");
  EXPECT_FALSE(wrong.ok);
  EXPECT_FALSE(wrong.token);
  ASSERT_TRUE(wrong.error);
  EXPECT_EQ(wrong.error->domain, NSCocoaErrorDomain);
  // The service's status becomes the error code in the Cocoa domain. message("msg") reads the
  // service's text under the key msg.
  EXPECT_EQ(wrong.error->code, 401);
  EXPECT_EQ(wrong.error->message("msg"), "wrong user name or password");

  stub.control(R"({"cast":{"visitorAuth":{"status":403}}})");
  Auth noMsg = login(kAdmin, kAdminPassword);
  ASSERT_TRUE(noMsg.error);
  EXPECT_EQ(noMsg.error->code, 403);
  // A scripted status with no msg gives "(null)" as the text, as the answers test shows for
  // statusError with no message.
  EXPECT_EQ(noMsg.error->message("msg"), "(null)");

  std::string all = log.joined();
  // The login URL is logged with the password value emptied, and the answer is logged too. Neither
  // the password, nor the wrong attempt, nor the returned token appears in either. "p@ss" catches
  // even an unescaped prefix of the password.
  EXPECT_NE(all.find("请求urlStr:http://127.0.0.1:" + std::to_string(stub.port()) +
                     "/apicode/visitorAuth?username=admin&password="),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("请求结果dataDic--"), std::string::npos);
  for (const std::string& secret : {std::string("p@ss"), std::string("not it"), kAdminToken}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in " << all;
    if (wrong.error) {
      // The error's own description must not carry a secret either, since callers may log it.
      EXPECT_EQ(wrong.error->description().find(secret), std::string::npos);
    }
  }
}

TEST_F(WebInterfaceTest, GuestModeThroughTheService) {
  HttpStubProcess stub;
  useStub(stub);
  auto model = KXServiceModel::init();
  model->ipAddress = "10.1.2.57";
  model->agentPort = 8200;
  Done<Mode> done;
  KXWebInterface::setGuestModeWithServiceModel(model, kAdminToken, [&](bool ok, auto error) {
    done.set({ok, std::move(error)});
  });
  Mode m = done.get();
  // The service path completes on the main run loop, like the lookup.
  EXPECT_TRUE(done.onMain());
  EXPECT_TRUE(m.ok);
  EXPECT_FALSE(m.error);
  Value r = lastRecord(stub);
  EXPECT_EQ(r["path"].stringValue(), "/apicode/setGuestMode");
  // The token is sent in the query, yet the log line keeps that query only up to "token=".
  EXPECT_EQ(r["query"].stringValue(), "ip=10.1.2.57&agentPort=8200&token=" + kAdminToken);
  EXPECT_FALSE(log.contains(kAdminToken)) << log.joined();
  EXPECT_TRUE(log.contains("/apicode/setGuestMode?ip=10.1.2.57&agentPort=8200&token="));

  stub.control(R"({"cast":{"setGuestMode":{"status":4011,"msg":"token expired"}}})");
  Done<Mode> refused;
  KXWebInterface::setGuestModeWithServiceModel(model, kAdminToken, [&](bool ok, auto error) {
    refused.set({ok, std::move(error)});
  });
  Mode n = refused.get();
  EXPECT_FALSE(n.ok);
  ASSERT_TRUE(n.error);
  // The service's status 4011 becomes the error code unchanged, and its msg becomes the text.
  EXPECT_EQ(n.error->code, 4011);
  EXPECT_EQ(n.error->message("msg"), "token expired");

  // A model without its agent port is refused at once, each way with its own text.
  auto noPort = KXServiceModel::init();
  noPort->ipAddress = "10.1.2.57";
  std::vector<std::string> texts;
  // A model without an agent port is refused with 4053 before any request. texts is filled
  // synchronously, which is why it can be compared right after the calls. A null model gets the
  // same text as the service way's missing port.
  KXWebInterface::setGuestModeWithServiceModel(noPort, "t", [&](bool ok, auto error) {
    EXPECT_FALSE(ok);
    EXPECT_EQ(error->code, 4053);
    texts.push_back(error->message());
  });
  KXWebInterface::setGuestModeWithServiceModelWayTwo(noPort, "t", [&](bool ok, auto error) {
    EXPECT_FALSE(ok);
    EXPECT_EQ(error->code, 4053);
    texts.push_back(error->message());
  });
  KXWebInterface::setGuestModeWithServiceModel(nullptr, "t", [&](bool, auto error) { texts.push_back(error->message()); });
  EXPECT_EQ(texts, (std::vector<std::string>{"设备模型为空或类型异常", "设备模型数据缺失或类型异常", "设备模型为空或类型异常"}));
}

TEST_F(WebInterfaceTest, GuestModeAtTheReceiverRunsOffTheLoopAndEncodesItsJSONOnce) {
  HttpStubProcess receiver;
  ASSERT_TRUE(receiver.running());
  // "cast.invalid" only has to make the facade count as configured. This way posts to the receiver
  // at the model's address and agent port, never to the cast service.
  facade->configure("cast.invalid", 0, false);  // configured, though not asked
  auto model = KXServiceModel::init();
  model->ipAddress = "127.0.0.1";
  model->agentPort = receiver.port();
  Done<Mode> done;
  // Called on the run loop itself: the request must not need the loop's thread to wait.
  RunLoop::main().sync([&] {
    KXWebInterface::setGuestModeWithServiceModelWayTwo(model, "unused", [&](bool ok, auto error) {
      done.set({ok, std::move(error)});
    });
  });
  Mode m = done.get();
  EXPECT_TRUE(done.onMain());
  EXPECT_TRUE(m.ok) << errorText(m.error);
  Value r = lastRecord(receiver);
  EXPECT_EQ(r["method"].stringValue(), "POST");
  EXPECT_EQ(r["path"].stringValue(), "/conference/pushSettings");
  // The JSON value is escaped once in the query, with ':' kept as in the URL encoding tests, and
  // the receiver decodes it back to the exact JSON.
  EXPECT_EQ(r["query"].stringValue(), "type=visitorAuth&data=%7B%22guestMode%22:%22open%22%7D");
  EXPECT_EQ(r["fields"]["data"].stringValue(), R"({"guestMode":"open"})");

  // A receiver row whose address carries a path of its own never reaches that path.
  auto crafted = KXServiceModel::init();
  // The address carries a port, path and query. Host encoding escapes ':', '/' and '?', so it
  // becomes a single host name that cannot be reached. The request fails in the URL domain, and
  // the receiver still holds only its first record.
  crafted->ipAddress = "127.0.0.1:" + std::to_string(receiver.port()) + "/apicode/setGuestMode?x=";
  crafted->agentPort = receiver.port();
  Done<Mode> refusedURL;
  KXWebInterface::setGuestModeWithServiceModelWayTwo(crafted, "unused", [&](bool ok, auto error) {
    refusedURL.set({ok, std::move(error)});
  });
  Mode bad = refusedURL.get();
  EXPECT_FALSE(bad.ok);
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->domain, NSURLErrorDomain);
  EXPECT_EQ(receiver.recordCount(), 1u);

  receiver.control(R"({"cast":{"pushSettings":{"status":409,"msg":"already open"}}})");
  Done<Mode> second;
  KXWebInterface::setGuestModeWithServiceModelWayTwo(model, "unused", [&](bool ok, auto error) {
    second.set({ok, std::move(error)});
  });
  Mode n = second.get();
  EXPECT_FALSE(n.ok);
  ASSERT_TRUE(n.error);
  // The receiver's status 409 becomes the error code, the same way the service's statuses do.
  EXPECT_EQ(n.error->code, 409);
  EXPECT_EQ(n.error->message("msg"), "already open");
}

// Normal mode searches the receiver's control port from 30000 to 30010 on the
// address its six-digit code names; with interfaceName.en0 = lo, the code
// 0000NN names 127.0.0.NN. Each test uses an address of its own.
class NormalModeTest : public WebInterfaceTest {
 protected:
  // The interface setting lives under the fixture's scoped settings root, so it ends with the
  // test.
  void SetUp() override {
    WebInterfaceTest::SetUp();
    Settings::suite(kProtocolSettingsDomain).set("interfaceName.en0", Value("lo"));
  }
  Mode normal(const std::string& code) {
    Done<Mode> done;
    // Every network outcome of normal mode must arrive on the main run loop. normal checks this
    // for each test that uses it.
    KXWebInterface::setNormalModeWithCastCode(code, [&](bool ok, auto error) { done.set({ok, std::move(error)}); });
    Mode m = done.get();
    EXPECT_TRUE(done.onMain());
    return m;
  }
  std::vector<std::string> requestedPorts(const std::string& address) {
    std::vector<std::string> ports;
    std::string mark = "请求urlStr:http://" + address + ":";
    for (const auto& line : log.lines()) {
      size_t at = line.find(mark);
      if (at != std::string::npos) ports.push_back(line.substr(at + mark.size(), 5));
    }
    return ports;
  }
};

TEST_F(NormalModeTest, TheFirstPortThatAnswersEndsTheSearch) {
  // The only listener is on port 30003. Ports 30000–30002 refuse the connection, so the search
  // must try four ports and stop.
  HttpStubProcess receiver({"--host", "127.0.0.21", "--port", "30003"});
  ASSERT_TRUE(receiver.running()) << "port 30003 on 127.0.0.21 is taken";
  Mode m = normal("000021");
  EXPECT_TRUE(m.ok) << errorText(m.error);
  EXPECT_FALSE(m.error);
  EXPECT_EQ(requestedPorts("127.0.0.21"), (std::vector<std::string>{"30000", "30001", "30002", "30003"}));
  Value r = lastRecord(receiver);
  // Normal mode sends the same push as guest mode at the receiver, with "close" instead of "open".
  EXPECT_EQ(r["fields"]["data"].stringValue(), R"({"guestMode":"close"})");
  EXPECT_EQ(receiver.recordCount(), 1u);
}

TEST_F(NormalModeTest, AnAnswerOtherThan200EndsTheSearchToo) {
  HttpStubProcess first({"--host", "127.0.0.22", "--port", "30000"});
  HttpStubProcess second({"--host", "127.0.0.22", "--port", "30001"});
  ASSERT_TRUE(first.running() && second.running());
  // The first port answers 500. That answer ends the search as its error, so the second listener
  // must get no request.
  first.control(R"({"cast":{"pushSettings":{"status":500,"msg":"busy"}}})");
  Mode m = normal("000022");
  EXPECT_FALSE(m.ok);
  ASSERT_TRUE(m.error);
  EXPECT_EQ(m.error->code, 500);
  EXPECT_EQ(m.error->message("msg"), "busy");
  EXPECT_EQ(first.recordCount(), 1u);
  EXPECT_EQ(second.recordCount(), 0u);
}

TEST_F(NormalModeTest, NothingReachableTriesElevenPortsAndKeepsTheLastError) {
  // Nothing listens on 127.0.0.23. All eleven ports, 30000 through 30010, are tried in order, and
  // the completion carries the error of the last try, whose failing URL names port 30010.
  Mode m = normal("000023");
  EXPECT_FALSE(m.ok);
  ASSERT_TRUE(m.error);
  EXPECT_EQ(m.error->domain, NSURLErrorDomain);
  EXPECT_EQ(m.error->code, NSURLErrorCannotConnectToHost);
  EXPECT_EQ(m.error->userInfo.at("NSErrorFailingURLStringKey").stringValue(),
            "http://127.0.0.23:30010/conference/pushSettings");
  std::vector<std::string> expected;
  for (int p = 30000; p <= 30010; ++p) expected.push_back(std::to_string(p));
  EXPECT_EQ(requestedPorts("127.0.0.23"), expected);
}

TEST_F(NormalModeTest, CodesThatDoNotConvertAre4045AtOnce) {
  // Five digits, seven digits, letters and the empty string are each refused synchronously, before
  // any request.
  for (const char* code : {"12345", "1234567", "abcdef", ""}) {
    bool called = false;
    KXWebInterface::setNormalModeWithCastCode(code, [&](bool ok, auto error) {
      called = true;
      EXPECT_FALSE(ok);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, 4045);
      EXPECT_EQ(error->message(), "投屏码错误，非定义投屏码规则");
    });
    EXPECT_TRUE(called) << code;
  }
  // Without an address on the interface the code cannot name one either.
  Settings::suite(kProtocolSettingsDomain).set("interfaceName.en0", Value("kx-none0"));
  bool called = false;
  KXWebInterface::setNormalModeWithCastCode("000021", [&](bool, auto error) {
    called = true;
    EXPECT_EQ(error->code, 4045);
  });
  EXPECT_TRUE(called);
  EXPECT_TRUE(requestedPorts("127.0.0.21").empty());
}

// TLS: the cast service and the receiver's report over HTTPS with a test CA.
class WebInterfaceTLSTest : public WebInterfaceTest {
 protected:
  // The temporary directory holds the generated keys and certificates. TearDown removes it, unless
  // the test was skipped before it was made.
  std::filesystem::path dir;
  void SetUp() override {
    WebInterfaceTest::SetUp();
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl not installed";
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a string
    // literal.
    char tmpl[] = "/tmp/kx-webtls-XXXXXX";
    dir = mkdtemp(tmpl);
    std::string cmd =
        "cd " + dir.string() + " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=KXTestCA "
        "-keyout ca.key -out ca.pem >/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout srv.key -out srv.csr >/dev/null 2>&1 && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
        "-out srv.pem >/dev/null 2>&1 && "
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost -keyout other.key -out other.pem >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void TearDown() override {
    WebInterfaceTest::TearDown();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  // Builds the stub's arguments for serving the named certificate and key pair from the directory.
  std::vector<std::string> tls(const char* name) {
    return {"--cert", (dir / (std::string(name) + ".pem")).string(), "--key", (dir / (std::string(name) + ".key")).string()};
  }
};

TEST_F(WebInterfaceTLSTest, TheTestCAPassesAnUntrustedCAOrWrongHostFails) {
  HttpStubProcess stub(tls("srv"));
  stub.setCAFile((dir / "ca.pem").string());
  useStub(stub, true);
  Lookup untrusted = lookup("915246");
  // Without the test CA the handshake fails. The lookup reports 400 with an untrusted-certificate
  // error, and the stub records no request because none got past TLS.
  EXPECT_EQ(untrusted.result, 400);
  ASSERT_TRUE(untrusted.error);
  EXPECT_EQ(untrusted.error->code, NSURLErrorServerCertificateUntrusted);
  EXPECT_EQ(stub.recordCount(), 0u);

  // The CA override applies to sessions made after it is set. TearDown resets it so it cannot
  // reach later tests.
  URLSession::setDefaultCAFileForTesting(dir / "ca.pem");
  Lookup trusted = lookup("915246");
  EXPECT_EQ(trusted.result, 221) << errorText(trusted.error);
  EXPECT_TRUE(lastRecord(stub)["token_ok"].boolValue());

  HttpStubProcess other(tls("other"));  // trusted as its own CA, made out for "localhost"
  ASSERT_TRUE(other.running());
  URLSession::setDefaultCAFileForTesting(dir / "other.pem");
  facade->configure("127.0.0.1", other.port(), true);
  Auth wrongHost = login(kAdmin, kAdminPassword);
  EXPECT_FALSE(wrongHost.ok);
  ASSERT_TRUE(wrongHost.error);
  EXPECT_EQ(wrongHost.error->code, NSURLErrorServerCertificateUntrusted);
  // The failed login's error description must not carry the password, even after a TLS failure.
  EXPECT_EQ(wrongHost.error->description().find("p@ss"), std::string::npos);
}

TEST_F(WebInterfaceTLSTest, ClientInformationReportToTheCurrentReceiver) {
  HttpStubProcess receiver(tls("srv"));
  receiver.setCAFile((dir / "ca.pem").string());
  ASSERT_TRUE(receiver.running());
  URLSession::setDefaultCAFileForTesting(dir / "ca.pem");
  auto model = KXServiceModel::init();
  model->ipAddress = "127.0.0.1";
  // The report goes to the facade's current model, at its ipAddress and remotePort.
  model->remotePort = receiver.port();
  facade->configure("", 0, false);  // the report does not need the cast service
  facade->model = model;
  auto report = [&] {
    Done<std::pair<int64_t, std::optional<Error>>> done;
    KXWebInterface::reportClientInfoCompleteBlock([&](int64_t r, auto error) { done.set({r, std::move(error)}); });
    auto out = done.get();
    EXPECT_TRUE(done.onMain());
    return out;
  };
  auto [result, error] = report();
  EXPECT_EQ(result, 200) << errorText(error);
  EXPECT_FALSE(error);
  Value r = lastRecord(receiver);
  EXPECT_EQ(r["method"].stringValue(), "GET");
  EXPECT_EQ(r["path"].stringValue(), "/deskbeam/tv/app/reportclientinfo");
  // The expectations pin the request's form: GET, this path, Accept-Encoding deflate, the decoded
  // userId, a DeviceType starting with "macOS-", and eventPort 53990.
  EXPECT_EQ(r["headers"]["accept-encoding"].stringValue(), "deflate");
  EXPECT_EQ(r["fields"]["UserId"].stringValue(), "u 7&8");
  EXPECT_EQ(r["fields"]["DeviceType"].stringValue().rfind("macOS-", 0), 0u);
  EXPECT_EQ(r["fields"]["eventPort"].stringValue(), "53990");

  // A 200 answer without the key "mac" counts as an unusable answer: the result is 400 with no
  // error, as in the answers test.
  receiver.control(R"({"cast":{"reportclientinfo":{"status":200}}})");
  auto [without, noError] = report();
  EXPECT_EQ(without, 400);
  EXPECT_FALSE(noError);

  // The setting replaces only the path's first segment. Scripting null lets the stub give its
  // unscripted answer again, which comes back as 200.
  Settings::suite(kProtocolSettingsDomain).set("castService.reportPathSegment", Value("site"));
  receiver.control(R"({"cast":{"reportclientinfo":null}})");
  EXPECT_EQ(report().first, 200);
  EXPECT_EQ(lastRecord(receiver)["path"].stringValue(), "/site/tv/app/reportclientinfo");

  // Once the CA override is cleared, the receiver's certificate is untrusted again. The report
  // then gives 400 together with the transport error.
  URLSession::setDefaultCAFileForTesting(std::nullopt);
  auto [untrusted, transport] = report();
  EXPECT_EQ(untrusted, 400);
  ASSERT_TRUE(transport);
  EXPECT_EQ(transport->code, NSURLErrorServerCertificateUntrusted);
}

}  // namespace
}  // namespace kx
