// The cast-service client's pieces without a network: URL encoding, the
// signing token, redaction for log lines, and answers of unexpected kinds.
#include "cast/KXWebInterfaceAnswers.h"

#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/settings.h"
#include "base/value_codec.h"
#include "cast/KXServiceModel.h"
#include "testing/test_env.h"

namespace kx::webinterface {
namespace {

std::optional<Dictionary> json(const std::string& text) { return decodeAnswer(Bytes(text.begin(), text.end())); }

TEST(WebInterfaceURL, FixedPartsAndValuesAreEncodedOnce) {
  EXPECT_EQ(serviceBase("cast.example", 0, false).str(), "http://cast.example");
  EXPECT_EQ(serviceBase("10.0.0.5", 8443, true).str(), "https://10.0.0.5:8443");
  // A host text cannot bring a port, user, path or query of its own.
  EXPECT_EQ(serviceBase("evil.example:81/x?y#", 0, false).str(), "http://evil.example%3A81%2Fx%3Fy%23");
  EXPECT_EQ(URLText().host("u@h.lan").str(), "u%40h.lan");
  URLText u;
  u.literal("/p?a=").value("x&y=z+1 %41").literal("&b=").value("{\"k\":\"中\"}");
  EXPECT_EQ(u.str(), "/p?a=x%26y%3Dz%2B1%20%2541&b=%7B%22k%22:%22%E4%B8%AD%22%7D");
  // Fixed parts keep the query character set's punctuation, escape the rest.
  URLText l;
  l.literal("!$&'()*+,-./:;=?@_~ \"#%<>[]\\^`{|}");
  EXPECT_EQ(l.str(), "!$&'()*+,-./:;=?@_~%20%22%23%25%3C%3E%5B%5D%5C%5E%60%7B%7C%7D");
}

TEST(WebInterfaceURL, SecretsAreLeftOutOfLoggedURLs) {
  EXPECT_EQ(loggableURL("http://h:1/apicode/visitorAuth?username=a&password=p%26w"),
            "http://h:1/apicode/visitorAuth?username=a&password=");
  EXPECT_EQ(loggableURL("http://h/x?token=abc&v=1.1&t=5&token=def#frag"), "http://h/x?token=&v=1.1&t=5&token=#frag");
  EXPECT_EQ(loggableURL("http://h/x?tokens=1&password"), "http://h/x?tokens=1&password");
  EXPECT_EQ(loggableURL("http://h/x"), "http://h/x");
}

TEST(WebInterfaceURL, LoggedURLsAreCutAtTheLogBound) {
  // A receiver's address named by the service's answer may make a URL of any length.
  testing::ScopedSettingsRoot root;
  Settings::suite(kProtocolSettingsDomain).set("log.maxReceivedBytes", Value(12));
  const std::string cut = "\xE2\x80\xA6 (";
  EXPECT_EQ(loggableURL("http://" + std::string(100, 'a') + "/x"), "http://aaaaa" + cut + "109 bytes)");
  EXPECT_EQ(loggableURL("http://h/x?token=abcdefgh&v=1"), "http://h/x?t" + cut + "21 bytes)");
  EXPECT_EQ(loggableURL("http://h:1/x"), "http://h:1/x");
}

TEST(WebInterfaceURL, SigningTokenIsTheMD5OfPrefixCodeAndTime) {
  kx::testing::ScopedSettingsRoot root;
  EXPECT_EQ(signingToken("915246", "1700000000"), hexLower(md5(std::string("QUANDELKX_915246_1700000000"))));
  Settings::suite(kProtocolSettingsDomain).set("castService.signingPrefix", Value("ABCDEFGHI"));
  EXPECT_EQ(signingToken("1", "2"), hexLower(md5(std::string("ABCDEFGHI_1_2"))));
}

TEST(WebInterfaceAnswers, LoggedAnswersDropPasswordsAndTokensAtAnyDepth) {
  auto answer = json(R"({"status":200,"data":{"token":"T","rows":[{"password":"p","name":"n"}]}})");
  ASSERT_TRUE(answer);
  auto logged = loggableAnswer(answer);
  ASSERT_TRUE(logged);
  EXPECT_EQ(toJSON(*logged), toJSON(*parseJSON(R"({"status":200,"data":{"rows":[{"name":"n"}]}})")));
  EXPECT_FALSE(loggableAnswer(std::nullopt));
}

TEST(WebInterfaceAnswers, OnlyJSONObjectsAreAnswers) {
  EXPECT_TRUE(json("{}"));
  EXPECT_FALSE(json("[]"));
  EXPECT_FALSE(json("200"));
  EXPECT_FALSE(json(""));
  EXPECT_FALSE(json("{\"status\":"));
  EXPECT_FALSE(decodeAnswer(std::nullopt));
}

TEST(WebInterfaceAnswers, ValuesOfAnotherKindCountAsMissing) {
  // "data" that is not an object: an incomplete receiver with the typed code.
  auto lookup = evaluateCastCodeAnswer(json(R"({"status":200,"data":"10.0.0.1"})"), std::nullopt, "700001");
  EXPECT_EQ(lookup.result, 222);
  ASSERT_TRUE(lookup.model);
  EXPECT_EQ(lookup.model->codeNumber, "700001");
  // "status" as text is no status.
  EXPECT_EQ(evaluateCastCodeAnswer(json(R"({"status":"201"})"), std::nullopt, "1").result, 400);
  // "rows" that are not a list, "pages" as text: no rows, no page count.
  auto search = evaluateSearchAnswer(json(R"({"status":200,"data":{"total":3,"pages":"9","rows":"x"}})"), std::nullopt, 20);
  EXPECT_TRUE(search.ok);
  EXPECT_EQ(search.total, 0);
  // A login answer whose token is not text: success without a token.
  auto auth = evaluateAuthAnswer(json(R"({"status":200,"data":{"token":5}})"), std::nullopt);
  EXPECT_TRUE(auth.ok);
  EXPECT_FALSE(auth.token);
  // The report wants the key "mac", whatever it holds.
  EXPECT_EQ(evaluateReportAnswer(json(R"({"mac":null})"), std::nullopt).result, 200);
  EXPECT_EQ(evaluateReportAnswer(json(R"({"MAC":"x"})"), std::nullopt).result, 400);
}

TEST(WebInterfaceAnswers, TheServicesMessageIsQuotedUpToTheLogBound) {
  // Every error that relays the service's "msg" carries it only up to
  // "log.maxReceivedBytes", cut as a log line cuts a received text.
  testing::ScopedSettingsRoot root;
  Settings::suite(kProtocolSettingsDomain).set("log.maxReceivedBytes", Value(8));
  const std::string cut = "\xE2\x80\xA6 (";
  const auto answer = json(R"({"status":500,"msg":"the service is down for maintenance"})");
  const std::string bounded = "the serv" + cut + "35 bytes)";
  auto lookup = evaluateCastCodeAnswer(answer, std::nullopt, "123456");
  EXPECT_EQ(lookup.result, 500);
  ASSERT_TRUE(lookup.error);
  EXPECT_EQ(lookup.error->code, 4046);
  EXPECT_EQ(lookup.error->message(), bounded);
  auto search = evaluateSearchAnswer(answer, std::nullopt, 1);
  ASSERT_TRUE(search.error);
  EXPECT_EQ(search.error->code, 4104);
  EXPECT_EQ(search.error->message(), "请求结果异常status:500," + bounded);
  for (const auto& error : {evaluateAuthAnswer(answer, std::nullopt).error,
                            evaluateGuestModeAnswer(answer, std::nullopt).error,
                            evaluateReceiverAnswer(answer, std::nullopt).error}) {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 500);
    EXPECT_EQ(error->message("msg"), bounded);
  }
  // Short texts, and none, keep their form.
  EXPECT_EQ(statusError(401, std::string("wrong")).message("msg"), "wrong");
  EXPECT_EQ(statusError(401, std::nullopt).message("msg"), "(null)");
  EXPECT_EQ(evaluateCastCodeAnswer(json(R"({"status":500})"), std::nullopt, "1").error->message(), "后台返回未知错误码");
}

TEST(WebInterfaceAnswers, TransportErrorsPassThroughUnchanged) {
  Error transport("NSURLErrorDomain", -1001, Dictionary{{"NSLocalizedDescription", Value("The request timed out.")}});
  EXPECT_EQ(evaluateCastCodeAnswer(std::nullopt, transport, "1").error, transport);
  EXPECT_EQ(evaluateAuthAnswer(std::nullopt, transport).error, transport);
  EXPECT_EQ(evaluateGuestModeAnswer(std::nullopt, transport).error, transport);
  auto receiver = evaluateReceiverAnswer(std::nullopt, transport);
  EXPECT_FALSE(receiver.answered);
  EXPECT_EQ(receiver.error, transport);
  EXPECT_EQ(evaluateReportAnswer(std::nullopt, transport).error, transport);
  EXPECT_EQ(evaluateSearchAnswer(std::nullopt, transport, 1).error->code, 4044);
}

}  // namespace
}  // namespace kx::webinterface
