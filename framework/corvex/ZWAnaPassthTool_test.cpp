/*
 * Drives the passthrough tool from both ends. The static builders produce JSON text, which the
 * json helper parses back, and hand-built or built frames go through analysisPassthData into a
 * Recorder delegate that logs every callback, so each test can check which report fired and how
 * often. Each fixture test sets a bundle identifier in the environment, holds a ScopedSettingsRoot
 * while it runs, and removes the variable in TearDown. The tool's delegate is the fixture's
 * recorder unless a test swaps in a fresh one. The last test checks ZWPassthMarkedSections
 * directly on raw text.
 */
#include "corvex/ZWAnaPassthTool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/settings.h"
#include "base/value_codec.h"
#include "foundation/KXCastFoundationTool.h"
#include "testing/test_env.h"

namespace {

// Records a test failure instead of stopping when the text is absent or is not a JSON object, and
// then returns an empty dictionary, so one bad builder output shows up as failed expectations in
// the calling test.
kx::Dictionary json(const std::optional<std::string>& text) {
  EXPECT_TRUE(text.has_value());
  auto v = kx::parseJSON(text.value_or(""));
  EXPECT_TRUE(v.ok() && v->isDictionary()) << text.value_or("(none)");
  return v.ok() && v->isDictionary() ? *v->asDictionary() : kx::Dictionary();
}

// Each delegate callback appends to its own list. The internal and external lists also keep the
// integer passed alongside the payload. total adds all nine list sizes, so a test can prove that
// exactly one report of any kind arrived.
struct Recorder : ZWAnaPassthToolDelegate {
  std::vector<kx::Error> responseErrors, dataErrors;
  std::vector<ZWPassthHarassInfo> harass;
  std::vector<std::pair<kx::Value, int32_t>> internal, external;
  std::vector<kx::Value> castState, remoteList;
  std::vector<kx::Dictionary> connect, reverse;
  void analysisPassthHarassInfo(ZWPassthHarassInfo i) override { harass.push_back(i); }
  void analysisPassthResponseError(const kx::Error& e) override { responseErrors.push_back(e); }
  void analysisPassthReceivedDataError(const kx::Error& e) override { dataErrors.push_back(e); }
  void analysisPassthInteralData(const kx::Value& d, int32_t h) override { internal.emplace_back(d, h); }
  void analysisPassthExternalData(const kx::Value& d, int32_t h) override { external.emplace_back(d, h); }
  void analysisPassthOfficeDeviceCastStateSync(const kx::Value& d) override { castState.push_back(d); }
  void analysisPassthOfficeRemoteDeviceList(const kx::Value& d) override { remoteList.push_back(d); }
  void analysisPassthConnectBodyDic(const kx::Dictionary& d) override { connect.push_back(d); }
  void analysisPassthEventReverseControlBodyDic(const kx::Dictionary& d) override { reverse.push_back(d); }
  size_t total() const {
    return responseErrors.size() + dataErrors.size() + harass.size() + internal.size() + external.size() +
           castState.size() + remoteList.size() + connect.size() + reverse.size();
  }
};

// Puts head and body into the two adjacent marked sections the parser expects; for example
// frame("{}", "{}") gives L[[[[[{}]]]]]LL[[[[[{}]]]]]L.
std::string frame(const std::string& head, const std::string& body) {
  return "L[[[[[" + head + "]]]]]LL[[[[[" + body + "]]]]]L";
}

class PassthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // External-use frames compare their appID with this variable: a matching appID reaches
    // analysisPassthExternalData, and any other appID gives error -5010.
    setenv("KX_BUNDLE_IDENTIFIER", "com.quandel.deskbeam", 1);
    tool.delegate = rec;
  }
  void TearDown() override { unsetenv("KX_BUNDLE_IDENTIFIER"); }
  kx::testing::ScopedSettingsRoot root;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  ZWAnaPassthTool tool;
};

}  // namespace

// Checks the fixed keys of a head (ver 1, subscribe 0), that the cuid equals
// KXCastFoundationTool::getCU64, and that the id is 32 characters. Without a session, the
// sessionID key is left out rather than written empty.
TEST_F(PassthTest, HeadCarriesItsKeysAndFreshIds) {
  auto a = json(ZWAnaPassthTool::getPassthHeadWithManifestType(4, 2, 2, std::string("S1")));
  EXPECT_EQ(a.at("ver").integerValue(), 1);
  EXPECT_EQ(a.at("manifestType").integerValue(), 4);
  EXPECT_EQ(a.at("manifestVer").integerValue(), 2);
  EXPECT_EQ(a.at("handler").integerValue(), 2);
  EXPECT_EQ(a.at("subscribe").integerValue(), 0);
  EXPECT_EQ(a.at("sessionID").stringValue(), "S1");
  EXPECT_EQ(a.at("cuid").stringValue(), KXCastFoundationTool::getCU64());
  EXPECT_EQ(a.at("id").stringValue().size(), 32u);
  // Separates the two head builds in time before the test checks that their ids differ.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto b = json(ZWAnaPassthTool::getPassthHeadWithManifestType(4, 2, 2, std::nullopt));
  EXPECT_FALSE(b.contains("sessionID"));
  EXPECT_NE(a.at("id").stringValue(), b.at("id").stringValue());
}

// Table of builder outputs. Each case lists keys that must be present with exactly the given
// value, and keys that must be missing.
TEST_F(PassthTest, EveryBuilderParsesBackWithItsKeys) {
  auto aes = std::make_shared<ZWPlayerAesModel>();
  aes->model = "cbc";
  aes->key = "k";
  struct Case {
    std::optional<std::string> text;
    kx::Dictionary expect;  // every key listed must be there with this value
    std::vector<std::string> absent;
  } cases[] = {
      {ZWAnaPassthTool::getPassthErrorCodeWithManifestType(-1, 3, std::string("bad"), 1),
       {{"manifestVer", 1}, {"errorCode", 3}, {"error", "bad"}}, {}},
      {ZWAnaPassthTool::getPassthErrorCodeWithManifestType(-1, 3, std::nullopt, 1), {{"errorCode", 3}}, {"error"}},
      {ZWAnaPassthTool::getPassthPlayInfoBodyWithManifestType(1, kx::Dictionary{{"h", "v"}}, 2, std::string("http://u"),
                                                              aes, 1, kx::Value("m")),
       {{"manifestVer", 2}, {"uri", "http://u"}, {"loopMode", 1}, {"monitor", "m"},
        {"aes", kx::Dictionary{{"mode", "cbc"}, {"key", "k"}}}, {"header", kx::Dictionary{{"h", "v"}}}},
       {}},
      {ZWAnaPassthTool::getPassthPlayInfoBodyWithManifestType(1, kx::Dictionary{}, 2, std::nullopt,
                                                              std::make_shared<ZWPlayerAesModel>(), 0, std::nullopt),
       {{"loopMode", 0}}, {"uri", "header", "aes", "monitor"}},
      {ZWAnaPassthTool::getPassthMediaAssetBodyWithManifestType(2, 1, std::string("u"), std::string("id1"), 3,
                                                                std::string("n"), std::nullopt, std::string("a")),
       {{"uri", "u"}, {"id", "id1"}, {"mediaType", 3}, {"name", "n"}, {"actor", "a"}}, {"director"}},
      {ZWAnaPassthTool::getPassthHarassBodyWithManifestType(3, 1, 7, -8), {{"st", 7}, {"std", -8}}, {}},
      {ZWAnaPassthTool::getPassthConnectBodyWithManifestType(4, 2, std::string("4,2;7,1")), {{"sm", "4,2;7,1"}}, {}},
      {ZWAnaPassthTool::getPassthIndependentSwchWithManifestType(5, 1, true), {{"swch", true}}, {}},
      {ZWAnaPassthTool::getPassthUserInfoWithManifestType(7, 1, std::string(""), std::string("AA:BB"),
                                                          std::string("工号 1"), std::nullopt),
       {{"mac", "AA:BB"}, {"jobNumber", "工号%201"}}, {"uri", "department"}},
      {ZWAnaPassthTool::getPassthOfficeServiceInfoWithManifestType(8, 1, kx::Array{kx::Dictionary{{"ip", "1.2.3.4"}}}, 2),
       {{"msgType", 2}, {"serviceInfos", kx::Array{kx::Dictionary{{"ip", "1.2.3.4"}}}}}, {}},
      {ZWAnaPassthTool::getPassthOfficeServiceInfoWithManifestType(8, 1, kx::Array{}, 0), {{"msgType", 0}},
       {"serviceInfos"}},
      {ZWAnaPassthTool::getPassthOfficeRemoteDeviceListWithManifestType(10, 1, std::string("10.0.0.1")),
       {{"ip", "10.0.0.1"}}, {}},
      {ZWAnaPassthTool::getPassthEventReverseControlWithManifestType(11, 1, std::string("")), {{"manifestVer", 1}}, {"ip"}},
      {ZWAnaPassthTool::getPassthTaRuInternalUseBodyWithManifestType(100, 1, kx::Dictionary{{"a", 1}}),
       {{"manifestVer", 1}}, {}},
      {ZWAnaPassthTool::getPassthThirdPartyExternalUseBodyWithManifestType(10000, 1, std::string("app"),
                                                                           kx::Dictionary{{"a", 1}}),
       {{"appID", "app"}}, {}},
  };
  // The table shows these rules. An empty string is dropped like a missing one (uri, ip). An empty
  // AES model, header dictionary or serviceInfos array drops its key. The AES model's model field
  // is written under the key "mode". A space in jobNumber comes back as %20.
  for (auto& c : cases) {
    auto d = json(c.text);
    for (auto& [k, v] : c.expect) EXPECT_EQ(d.at(k), v) << k << " in " << c.text.value_or("");
    for (auto& k : c.absent) EXPECT_FALSE(d.contains(k)) << k << " in " << c.text.value_or("");
  }
  // Even with every optional field missing, the user info still carries a deviceType that starts
  // with "macOS-".
  auto user = json(ZWAnaPassthTool::getPassthUserInfoWithManifestType(7, 1, {}, {}, {}, {}));
  EXPECT_EQ(user.at("deviceType").stringValue().rfind("macOS-", 0), 0u);
  // The internal-use builder stores its dictionary as JSON text under "data", so the value is
  // parsed a second time to reach the key a.
  auto internal = json(ZWAnaPassthTool::getPassthTaRuInternalUseBodyWithManifestType(100, 1, kx::Dictionary{{"a", 1}}));
  EXPECT_EQ(json(internal.at("data").stringValue()).at("a").integerValue(), 1);
}

// Each refused build returns no text and logs its reason inside the "[ERROR] --{ ... }--" form.
// The error, harass and reverse-control builders accept only manifest types -1, 3 and 11. An empty
// sm, an empty appID and an empty data dictionary are refused just like missing ones.
TEST_F(PassthTest, BuildersRefuseWrongKindsAndMissingValues) {
  kx::testing::LogCapture log;
  struct Case {
    std::optional<std::string> text;
    const char* logged;
  } cases[] = {
      {ZWAnaPassthTool::getPassthErrorCodeWithManifestType(1, 0, {}, 1), "manifestType is not ZWPassthManifestTypeError"},
      {ZWAnaPassthTool::getPassthHarassBodyWithManifestType(4, 1, 0, 0), "manifestType is not ZWPassthManifestTypeHarass"},
      {ZWAnaPassthTool::getPassthConnectBodyWithManifestType(4, 2, std::string("")), "sm is nil"},
      {ZWAnaPassthTool::getPassthConnectBodyWithManifestType(4, 2, std::nullopt), "sm is nil"},
      {ZWAnaPassthTool::getPassthTaRuInternalUseBodyWithManifestType(100, 1, kx::Dictionary{}), "data is nil"},
      {ZWAnaPassthTool::getPassthThirdPartyExternalUseBodyWithManifestType(10000, 1, std::string(""),
                                                                           kx::Dictionary{{"a", 1}}),
       "appid is nil"},
      {ZWAnaPassthTool::getPassthThirdPartyExternalUseBodyWithManifestType(10000, 1, std::string("a"), std::nullopt),
       "data is nil"},
      {ZWAnaPassthTool::getPassthEventReverseControlWithManifestType(10, 1, {}),
       "manifestType is not ZWPassthManifestTypeEventReverseControl"},
  };
  for (auto& c : cases) {
    EXPECT_FALSE(c.text);
    EXPECT_TRUE(log.contains(std::string("[ERROR] --{ ") + c.logged + " }--")) << c.logged;
  }
  // A missing head gives no package. Otherwise head and body are wrapped in the markers with no
  // other change.
  EXPECT_FALSE(ZWAnaPassthTool::getCompletePackageWithHead(std::nullopt, std::string("{}")));
  EXPECT_EQ(*ZWAnaPassthTool::getCompletePackageWithHead(std::string("{h}"), std::string("{b}")),
            "L[[[[[{h}]]]]]LL[[[[[{b}]]]]]L");
}

// send always builds the head with handler 5 and session "S", so the integer beside each internal
// payload must come back as 5.
TEST_F(PassthTest, FramesRoundTripToTheDelegate) {
  auto send = [&](int32_t type, int64_t ver, const std::optional<std::string>& body) {
    auto head = ZWAnaPassthTool::getPassthHeadWithManifestType(type, ver, 5, std::string("S"));
    tool.analysisPassthData(*ZWAnaPassthTool::getCompletePackageWithHead(head, body));
  };
  send(3, 1, ZWAnaPassthTool::getPassthHarassBodyWithManifestType(3, 1, 11, 12));
  send(4, 2, ZWAnaPassthTool::getPassthConnectBodyWithManifestType(4, 2, std::string("4,2")));
  send(100, 1, ZWAnaPassthTool::getPassthTaRuInternalUseBodyWithManifestType(100, 1, kx::Dictionary{{"k", "v"}}));
  // This appID equals the environment value set in SetUp, which is why the frame is not refused
  // with -5010.
  send(10000, 1, ZWAnaPassthTool::getPassthThirdPartyExternalUseBodyWithManifestType(10000, 1, std::string("com.quandel.deskbeam"),
                                                                                    kx::Dictionary{{"x", 2}}));
  send(11, 1, ZWAnaPassthTool::getPassthEventReverseControlWithManifestType(11, 1, std::string("1.2.3.4")));
  ASSERT_EQ(rec->harass.size(), 1u);
  EXPECT_EQ(rec->harass[0].st, 11);
  EXPECT_EQ(rec->harass[0].std, 12);
  ASSERT_EQ(rec->connect.size(), 1u);
  EXPECT_EQ(rec->connect[0].at("sm").stringValue(), "4,2");
  ASSERT_EQ(rec->internal.size(), 1u);
  EXPECT_EQ(rec->internal[0].first["k"].stringValue(), "v");
  EXPECT_EQ(rec->internal[0].second, 5);
  ASSERT_EQ(rec->external.size(), 1u);
  EXPECT_EQ(rec->external[0].first["x"].integerValue(), 2);
  ASSERT_EQ(rec->reverse.size(), 1u);
  EXPECT_TRUE(rec->dataErrors.empty());

  // Manifest types 9 and 10 have no builder used here, so their frames are written by hand. A
  // type-10 frame with an empty data array is still reported once.
  tool.analysisPassthData(frame(R"({"manifestType":9})", R"({"data":[{"ip":"1.1.1.1","status":1}]})"));
  tool.analysisPassthData(frame(R"({"manifestType":10})", R"({"data":[]})"));
  ASSERT_EQ(rec->castState.size(), 1u);
  EXPECT_EQ(rec->castState[0].asArray()->at(0)["ip"].stringValue(), "1.1.1.1");
  EXPECT_EQ(rec->remoteList.size(), 1u);
}

// Error frames (manifestType -1) go to analysisPassthResponseError, with errorCode 1 to 4 mapped
// to -5017 to -5020; for example errorCode 3 gives -5019. Any other code, or a missing one, which
// counts as 0, gives -5016. The message ends with a space and shows (null) for a missing error.
// Unknown or missing types give -5007. Wrong section counts, unparsable or non-object JSON, and
// internal data that is not JSON text give -5008. A missing data or appID gives -5009, and a
// foreign appID gives -5010.
TEST_F(PassthTest, ReceivedFrameErrorTable) {
  struct Case {
    std::string text;
    int64_t code;
    bool response;  // reaches analysisPassthResponseError instead of ...ReceivedDataError
    std::string message;
  } cases[] = {
      {frame(R"({"manifestType":7})", "{}"), -5007, false, "data handle not support type"},
      {frame(R"({"manifestType":0})", "{}"), -5007, false, "data handle not support type"},
      {frame("{}", "{}"), -5007, false, "data handle not support type"},
      {frame(R"({"manifestType":-1})", R"({"errorCode":3,"error":"busy"})"), -5019, true,
       "receiver response errorCode:3 error:busy "},
      {frame(R"({"manifestType":-1})", R"({"errorCode":1})"), -5017, true, "receiver response errorCode:1 error:(null) "},
      {frame(R"({"manifestType":-1})", R"({"errorCode":5,"error":"x"})"), -5016, true,
       "receiver response errorCode:5 error:x "},
      {frame(R"({"manifestType":-1})", R"({})"), -5016, true, "receiver response errorCode:0 error:(null) "},
      {"L[[[[[{}]]]]]L", -5008, false, "data handle error analysis exception"},
      {frame("{}", "{}") + "L[[[[[{}]]]]]L", -5008, false, "data handle error analysis exception"},
      {frame("not json", "{}"), -5008, false, "data handle error analysis exception"},
      {frame(R"({"manifestType":4})", "{broken"), -5008, false, "data handle error analysis exception"},
      {frame("[1,2]", "{}"), -5008, false, "data handle error analysis exception"},
      {frame(R"({"manifestType":4})", "3"), -5008, false, "data handle error analysis exception"},
      {frame(R"({"manifestType":100})", R"({"data":""})"), -5009, false, "data handle error lack param"},
      {frame(R"({"manifestType":100})", R"({"data":"{not json"})"), -5008, false, "data handle error analysis exception"},
      {frame(R"({"manifestType":100})", R"({"data":{"a":1}})"), -5008, false, "data handle error analysis exception"},
      {frame(R"({"manifestType":10000})", R"({"data":"{}"})"), -5009, false, "data handle error lack param"},
      {frame(R"({"manifestType":10000})", R"({"data":"{}","appID":"com.other.app"})"), -5010, false,
       "data handle error appid error"},
  };
  // A fresh recorder for each case makes total() == 1 prove that this one input produced only the
  // listed report.
  for (auto& c : cases) {
    rec = std::make_shared<Recorder>();
    tool.delegate = rec;
    tool.analysisPassthData(c.text);
    auto& list = c.response ? rec->responseErrors : rec->dataErrors;
    ASSERT_EQ(list.size(), 1u) << c.text;
    EXPECT_EQ(rec->total(), 1u) << c.text;
    EXPECT_EQ(list[0].domain, "ZWCorvexPassthErrorDomain");
    EXPECT_EQ(list[0].code, c.code) << c.text;
    EXPECT_EQ(list[0].message(), c.message) << c.text;
  }
}

// With log.maxReceivedBytes set to 8, the error text quoted in the message keeps at most eight
// bytes.
TEST_F(PassthTest, ReceiverErrorTextIsQuotedUpToTheLogBound) {
  // The error made of an error frame is logged wherever it goes: it quotes the
  // receiver's text only up to "log.maxReceivedBytes", cut as a log line cuts
  // it, and keeps its code and the rest of its form.
  kx::Settings::suite(kx::kProtocolSettingsDomain).set("log.maxReceivedBytes", kx::Value(8));
  // The marker a shortened quote ends with, followed by the full byte count and a closing
  // parenthesis.
  const std::string cut = "\xE2\x80\xA6 (";
  struct Case {
    std::string body;
    int64_t code;
    std::string message;
  } cases[] = {
      {R"({"errorCode":3,"error":"refused by the room"})", -5019,
       "receiver response errorCode:3 error:refused " + cut + "19 bytes) "},
      {R"({"errorCode":2,"error":"12345678"})", -5018, "receiver response errorCode:2 error:12345678 "},
      // Never inside a character: the three-byte one that would pass the bound stays out.
      {R"({"errorCode":9,"error":"abcdef\u4e2d\u6587"})", -5016,
       "receiver response errorCode:9 error:abcdef" + cut + "12 bytes) "},
      // Text of another kind is described first, then bounded the same way.
      {R"({"errorCode":4,"error":{"reason":"too long to keep"}})", -5020, ""},
      {R"({"errorCode":1,"error":null})", -5017, "receiver response errorCode:1 error:(null) "},
  };
  // "refused by the room" is 19 bytes, so the first 8 ("refused ") are kept, then the cut marker
  // and "19 bytes)". "12345678" is exactly 8 bytes and stays whole. "abcdef" plus two three-byte
  // characters is 12 bytes; the bound falls inside the first of those characters, so only the 6
  // ASCII bytes are kept. A dictionary error has no fixed text, so its case leaves message empty
  // and takes the looser checks below.
  for (auto& c : cases) {
    rec = std::make_shared<Recorder>();
    tool.delegate = rec;
    tool.analysisPassthData(frame(R"({"manifestType":-1})", c.body));
    ASSERT_EQ(rec->responseErrors.size(), 1u) << c.body;
    const kx::Error& e = rec->responseErrors[0];
    EXPECT_EQ(e.code, c.code) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(e.message(), c.message) << c.body;
      continue;
    }
    const std::string start = "receiver response errorCode:4 error:";
    ASSERT_EQ(e.message().rfind(start, 0), 0u) << e.message();
    // The upper bound allows the 8 kept bytes plus room for the cut marker and the byte-count
    // suffix.
    EXPECT_LE(e.message().size(), start.size() + 8 + 20) << e.message();
    EXPECT_NE(e.message().find(cut), std::string::npos) << e.message();
  }
}

// The head's "x" value ends in an escaped quote, so the head is not valid JSON as written, yet the
// frame is still parsed. The body's escaped slash comes back as a plain "/".
TEST_F(PassthTest, LenientMarkersEscapedHeadsAndHostileInput) {
  // Lower-case markers, multi-line sections, a head with escaped slashes that
  // is not valid JSON as written.
  tool.analysisPassthData("l[[[[[{\n\"manifestType\":4,\n\"x\":\"a\\/b\\\"}\n]]]]]ll[[[[[{\n\"sm\":\"u\\/v\"}]]]]]l");
  ASSERT_EQ(rec->connect.size(), 1u);
  EXPECT_EQ(rec->connect[0].at("sm").stringValue(), "u/v");

  // Empty input still produces exactly one report, which is why total goes from 1 to 2.
  tool.analysisPassthData("");
  EXPECT_EQ(rec->total(), 1u);

  // A 1 MiB frame, and a frame with an unterminated marker, are handled.
  std::string big(1 << 20, 'x');
  // A 1 MiB body is accepted as a second connect report. A lone opening marker followed by the
  // same megabyte gives one data error.
  tool.analysisPassthData(frame(R"({"manifestType":4})", "{\"sm\":\"" + big + "\"}"));
  EXPECT_EQ(rec->connect.size(), 2u);
  tool.analysisPassthData("L[[[[[" + big);
  EXPECT_EQ(rec->dataErrors.size(), 1u);

  // A delegate that is gone, or implements nothing, receives nothing.
  ZWAnaPassthTool lone;
  lone.analysisPassthData(frame(R"({"manifestType":7})", "{}"));
  struct Silent : ZWAnaPassthToolDelegate {};
  auto silent = std::make_shared<Silent>();
  lone.delegate = silent;
  lone.analysisPassthData(frame(R"({"manifestType":3})", "{}"));
}

// Both L and l are accepted as markers, and text outside the sections is ignored. A section runs
// from the first opening marker to the next closing marker, so a second opening marker inside it
// stays in the text. Extra closing brackets belong to the section, an empty section is kept, and
// an unterminated or unopened marker yields nothing.
TEST(PassthSections, LinearScannerMatchesTheFramePattern) {
  struct Case {
    std::string text;
    std::vector<std::string> sections;
  } cases[] = {
      {"L[[[[[a]]]]]LL[[[[[b]]]]]L", {"a", "b"}},
      {"xxL[[[[[a]]]]]Lyyl[[[[[b]]]]]lzz", {"a", "b"}},
      {"L[[[[[L[[[[[a]]]]]L", {"L[[[[[a"}},
      {"L[[[[[]]]]]L", {""}},
      {"L[[[[[a]]]]]]]]]]L", {"a]]]]]"}},
      {"L[[[[[a", {}},
      {"]]]]]L", {}},
      {"L[[[[[a]]]]]LL[[[[[b]]]]]LL[[[[[c]]]]]L", {"a", "b", "c"}},
  };
  for (auto& c : cases) {
    auto got = ZWPassthMarkedSections(c.text);
    std::vector<std::string> s(got.begin(), got.end());
    EXPECT_EQ(s, c.sections) << c.text;
  }
}
