// The URL session against the loopback HTTP stub: methods, header fields and
// bodies, status codes, time-outs, size limit, redirects, TLS verification,
// and that the run loop keeps running while requests are in flight.
#include "platform/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include "base/run_loop.h"
#include "base/value_codec.h"
#include "foundation/ZWMutableURLRequest.h"
#include "testing/http_stub_process.h"
#include "testing/test_env.h"

namespace {

using kx::testing::HttpStubProcess;

struct Outcome {
  std::optional<kx::Bytes> data;
  std::optional<kx::URLResponse> response;
  std::optional<kx::Error> error;
  bool onMainLoop = false;
  std::string text() const { return data ? std::string(data->begin(), data->end()) : std::string(); }
};

Outcome perform(kx::URLSession& session, kx::URLRequest request) {
  std::promise<Outcome> done;
  session.dataTaskWithRequest(std::move(request), [&done](auto data, auto response, auto error) {
    done.set_value({std::move(data), std::move(response), std::move(error), kx::RunLoop::main().isCurrent()});
  });
  auto f = done.get_future();
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "completion never came";
    return {};
  }
  return f.get();
}

// A loopback port nobody listens on: bound once, then released.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

kx::URLRequest get(const std::string& url) {
  kx::URLRequest r;
  r.URL = url;
  return r;
}

class URLSessionTest : public ::testing::Test {
 protected:
  HttpStubProcess stub;
  kx::URLSession session;
  void SetUp() override { ASSERT_TRUE(stub.running()); }
};

TEST_F(URLSessionTest, GetCompletesOnTheMainLoopWithStatusAndBody) {
  Outcome o = perform(session, get(stub.baseURL() + "/anything?x=1"));
  ASSERT_FALSE(o.error) << o.error->description();
  ASSERT_TRUE(o.response);
  EXPECT_EQ(o.response->statusCode, 200);
  EXPECT_TRUE(o.onMainLoop);
  auto echo = kx::parseJSON(o.text());
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo.value()["method"].stringValue(), "GET");
  EXPECT_EQ(echo.value()["query"].stringValue(), "x=1");
  bool hasType = false;
  for (auto& [k, v] : o.response->allHeaderFields) hasType |= k == "Content-Type" && v == "application/json";
  EXPECT_TRUE(hasType);
}

TEST_F(URLSessionTest, ReportRequestFactorySendsPostWithItsFieldsAndBody) {
  std::string body = "{\n  \"a\" : 1\n}";
  auto request = ZWMutableURLRequest::requestWithURL(stub.baseURL() + "/echo", 20, "GET",
                                                     kx::Bytes(body.begin(), body.end()));
  EXPECT_EQ(request.timeoutInterval, 20);
  EXPECT_EQ(request.HTTPMethod, "POST");  // the method argument is not consulted
  Outcome o = perform(session, request);
  ASSERT_FALSE(o.error);
  auto echo = kx::parseJSON(o.text());
  ASSERT_TRUE(echo);
  const kx::Value& e = echo.value();
  EXPECT_EQ(e["method"].stringValue(), "POST");
  EXPECT_EQ(e["body"].stringValue(), body);
  EXPECT_EQ(e["headers"]["accept"].stringValue(), "*/*");
  EXPECT_EQ(e["headers"]["connection"].stringValue(), "Keep-Alive");
  EXPECT_EQ(e["headers"]["user-agent"].stringValue(), "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1;SV1)");
  EXPECT_TRUE(e["headers"]["expect"].isNull());
}

TEST_F(URLSessionTest, HeaderFieldsReplaceWithoutCaseAndLineEndsAreRefused) {
  kx::URLRequest r = get(stub.baseURL() + "/echo");
  r.setValue("one", "X-Field");
  r.setValue("two", "x-field");
  r.setValue("a\r\nInjected: yes", "X-Bad");
  ASSERT_EQ(r.allHTTPHeaderFields.size(), 2u);
  EXPECT_EQ(r.valueForHTTPHeaderField("X-FIELD"), "two");
  Outcome o = perform(session, r);
  auto echo = kx::parseJSON(o.text());
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo.value()["headers"]["x-field"].stringValue(), "two");
  EXPECT_TRUE(echo.value()["headers"]["injected"].isNull());
  EXPECT_TRUE(echo.value()["headers"]["x-bad"].isNull());
}

TEST_F(URLSessionTest, TimeOutEndsTheRequestAndTheLoopKeepsRunning) {
  kx::URLRequest r = get(stub.baseURL() + "/_slow?ms=3000");
  r.timeoutInterval = 0.3;
  std::promise<Outcome> done;
  session.dataTaskWithRequest(r, [&done](auto data, auto response, auto error) {
    done.set_value({std::move(data), std::move(response), std::move(error), true});
  });
  // While the request waits for its answer, the run loop serves other work.
  std::promise<void> ran;
  kx::RunLoop::main().post([&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(session.tasksInFlight(), 1u);
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Outcome o = f.get();
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->domain, kx::NSURLErrorDomain);
  EXPECT_EQ(o.error->code, kx::NSURLErrorTimedOut);
  EXPECT_FALSE(o.data);
}

TEST_F(URLSessionTest, OversizedAnswerIsAnErrorNotUnboundedMemory) {
  session.setMaxResponseBytes(4096);
  Outcome small = perform(session, get(stub.baseURL() + "/_big?n=4096"));
  ASSERT_FALSE(small.error);
  EXPECT_EQ(small.data->size(), 4096u);
  Outcome big = perform(session, get(stub.baseURL() + "/_big?n=200000"));
  ASSERT_TRUE(big.error);
  EXPECT_EQ(big.error->code, kx::NSURLErrorDataLengthExceedsMaximum);
}

TEST_F(URLSessionTest, ErrorsNeverCarryTheQuery) {
  int port = closedPort();
  std::string url = "http://user:pw@127.0.0.1:" + std::to_string(port) + "/Author/GetImServer?token=SECRET-T";
  Outcome o = perform(session, get(url));
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->code, kx::NSURLErrorCannotConnectToHost);
  std::string text = o.error->description();
  EXPECT_EQ(text.find("SECRET-T"), std::string::npos) << text;
  EXPECT_EQ(text.find("pw"), std::string::npos) << text;
  EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
}

TEST_F(URLSessionTest, ErrorsQuoteTheURLUpToTheLogBound) {
  // A receiver's address that a service named may make the URL of any length.
  kx::testing::ScopedSettingsRoot settings;  // the bound's default
  int port = closedPort();
  std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  Outcome o = perform(session, get(base + std::string(5000, 'p') + "?q=1"));
  ASSERT_TRUE(o.error);
  const std::string quoted = o.error->userInfo.at("NSErrorFailingURLStringKey").stringValue();
  EXPECT_EQ(quoted.rfind(base + "ppp", 0), 0u) << quoted.substr(0, 100);
  EXPECT_EQ(quoted.substr(1024), "\xE2\x80\xA6 (" + std::to_string(base.size() + 5000) + " bytes)");
}

TEST_F(URLSessionTest, StatusCodesAndRedirectsArriveAsAnswers) {
  Outcome redirected = perform(session, get(stub.baseURL() + "/_redirect?to=%2Fafter"));
  ASSERT_FALSE(redirected.error);
  EXPECT_EQ(redirected.response->statusCode, 200);
  EXPECT_NE(redirected.response->URL.find("/after"), std::string::npos);
  // Other schemes are refused, also behind a redirect.
  Outcome file = perform(session, get("file:///etc/hostname"));
  ASSERT_TRUE(file.error);
  EXPECT_EQ(file.error->code, kx::NSURLErrorUnsupportedURL);
  Outcome toFile = perform(session, get(stub.baseURL() + "/_redirect?to=file%3A%2F%2F%2Fetc%2Fhostname"));
  ASSERT_TRUE(toFile.error);
}

TEST_F(URLSessionTest, ManyConcurrentRequestsAllComplete) {
  constexpr int kCount = 40;
  std::atomic<int> ok{0};
  std::promise<void> all;
  std::atomic<int> left{kCount};
  for (int i = 0; i < kCount; ++i) {
    session.dataTaskWithURL(stub.baseURL() + "/n?i=" + std::to_string(i), [&](auto data, auto, auto error) {
      if (!error && data && !data->empty()) ok++;
      if (--left == 0) all.set_value();
    });
  }
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(ok.load(), kCount);
  EXPECT_EQ(session.tasksStarted(), static_cast<uint64_t>(kCount));
}

TEST(URLSessionLifetime, DestroyingTheSessionCancelsWhatIsOpen) {
  HttpStubProcess stub;
  ASSERT_TRUE(stub.running());
  std::promise<std::optional<kx::Error>> done;
  {
    kx::URLSession session;
    session.dataTaskWithURL(stub.baseURL() + "/_slow?ms=5000",
                            [&done](auto, auto, auto error) { done.set_value(error); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto error = f.get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kx::NSURLErrorCancelled);
}

// TLS: a loopback server with a certificate for 127.0.0.1 signed by a test CA.
class URLSessionTLS : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  void SetUp() override {
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl not installed";
    char tmpl[] = "/tmp/kx-tls-XXXXXX";
    dir = mkdtemp(tmpl);
    std::string d = dir.string();
    std::string cmd =
        "cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=KXTestCA "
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
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

TEST_F(URLSessionTLS, TrustedCertificateForTheHostPasses) {
  HttpStubProcess stub({"--cert", (dir / "srv.pem").string(), "--key", (dir / "srv.key").string()});
  ASSERT_TRUE(stub.running());
  kx::URLSession session;
  session.setCAFileForTesting(dir / "ca.pem");
  Outcome o = perform(session, get(stub.baseURL() + "/echo"));
  ASSERT_FALSE(o.error) << o.error->description();
  EXPECT_EQ(o.response->statusCode, 200);
}

TEST_F(URLSessionTLS, UntrustedOrWrongHostCertificateIsRefused) {
  {
    // Signed by a CA we do not trust (the system's set).
    HttpStubProcess stub({"--cert", (dir / "srv.pem").string(), "--key", (dir / "srv.key").string()});
    ASSERT_TRUE(stub.running());
    kx::URLSession session;
    Outcome o = perform(session, get(stub.baseURL() + "/echo"));
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code, kx::NSURLErrorServerCertificateUntrusted) << o.error->description();
  }
  {
    // Trusted as its own CA, but made out for another host name.
    HttpStubProcess stub({"--cert", (dir / "other.pem").string(), "--key", (dir / "other.key").string()});
    ASSERT_TRUE(stub.running());
    kx::URLSession session;
    session.setCAFileForTesting(dir / "other.pem");
    Outcome o = perform(session, get(stub.baseURL() + "/echo"));
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code, kx::NSURLErrorServerCertificateUntrusted) << o.error->description();
  }
}

TEST(RedactedURL, DropsQueryFragmentAndUserInformation) {
  EXPECT_EQ(kx::redactedURL("http://h:1/p/q?token=x#f"), "http://h:1/p/q");
  EXPECT_EQ(kx::redactedURL("https://u:secret@h/p?a"), "https://h/p");
  EXPECT_EQ(kx::redactedURL("http://h"), "http://h");
  EXPECT_EQ(kx::redactedURL("h/p@x?y"), "h/p@x");
}

}  // namespace
