/*
 * Checks the receiver model's rules with a ScopedSettingsRoot fixture member while tests change
 * protocol settings. It covers the defaults init puts in place and their independence between
 * models, and the form check on identity settings. It also covers how a cast-service row is read
 * (number and text coercion, the extendStr overlay, host-name spaces), how the description bounds
 * received texts, and the keyed archive round trip. Rows are written as JSON and parsed by the row
 * helper before they reach getServiceModelWithBasisDataDic.
 */
#include "cast/KXServiceModel.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/settings.h"
#include "base/value_codec.h"
#include "testing/test_env.h"

namespace {

// A JSON text that fails to parse marks the test failed and yields an empty Value, which the model
// reads as a non-object row.
kx::Value row(const char* json) {
  auto v = kx::parseJSON(json);
  EXPECT_TRUE(v) << json;
  return v ? *v : kx::Value();
}

class ServiceModelTest : public ::testing::Test {
 protected:
  kx::testing::ScopedSettingsRoot root;
};

TEST_F(ServiceModelTest, InitPutsTheDefaultsInPlace) {
  auto m = KXServiceModel::init();
  EXPECT_EQ(m->name.value_or(""), "智能会议室");
  EXPECT_EQ(m->stateReason, -1);
  // All eleven integer properties start at 0; stateReason alone gets a non-zero default.
  for (int64_t v : {m->port, m->remotePort, m->taruPlayPort, m->corvexPort, m->raopPort, m->mirrorPort,
                    m->agentPort, m->feature, m->reCorvexPort, m->reTouchPort, m->deviceState})
    EXPECT_EQ(v, 0);
  // Nine texts start missing; name is the only text initParam fills.
  for (auto* t : {&m->ipAddress, &m->version, &m->channel, &m->deviceMac, &m->hostName, &m->codeNumber,
                  &m->deviceName, &m->areaName, &m->cityName})
    EXPECT_FALSE(*t);
  EXPECT_FALSE(m->isSelect);
  EXPECT_FALSE(m->service);
  EXPECT_FALSE(m->extendDic);
  EXPECT_FALSE(m->originalDataDic);

  ASSERT_TRUE(m->taruPlayTxt);
  ASSERT_TRUE(m->taruRaopTxt);
  const kx::Dictionary& play = *m->taruPlayTxt;
  const kx::Dictionary& raop = *m->taruRaopTxt;
  // Ten and nineteen entries, as defaultTaruPlayTxt and defaultTaruRaopTxt list them.
  ASSERT_EQ(play.size(), 10u);
  ASSERT_EQ(raop.size(), 19u);
  EXPECT_EQ(play.at("features").stringValue(), "0x5A7FFFF7,0x1E");
  EXPECT_EQ(play.at("model").stringValue(), "AppleTV2,1");
  EXPECT_EQ(play.at("srcvers").stringValue(), "220.68");
  EXPECT_EQ(raop.at("ft").stringValue(), "0x527FFFF7");
  EXPECT_EQ(raop.at("vn").stringValue(), "65537");
  EXPECT_EQ(raop.at("tp").stringValue(), "UDP");
  // Every default entry is a text; the row overlay does not keep that rule (see "new" below).
  for (auto& [key, value] : play) EXPECT_TRUE(value.isString()) << key;
  for (auto& [key, value] : raop) EXPECT_TRUE(value.isString()) << key;
  // The identity entries match the same forms that hasShape checks against kMacShape, kUUIDShape
  // and kKeyShape.
  EXPECT_TRUE(std::regex_match(play.at("deviceid").stringValue(), std::regex("([0-9a-f]{2}:){5}[0-9a-f]{2}")));
  EXPECT_TRUE(std::regex_match(play.at("pi").stringValue(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
  EXPECT_TRUE(std::regex_match(play.at("pk").stringValue(), std::regex("[0-9a-f]{64}")));
  // Both records take "pk" from the one setting, so they must agree.
  EXPECT_EQ(play.at("pk"), raop.at("pk"));
}

TEST_F(ServiceModelTest, EveryModelHasItsOwnTxtMaps) {
  auto a = KXServiceModel::init();
  auto b = KXServiceModel::init();
  // These writes go into a's own maps; b and a third fresh model must still show the defaults,
  // which holds only while initParam makes fresh copies.
  a->taruPlayTxt->set("deviceid", "11:22:33:44:55:66");
  a->taruRaopTxt->erase("am");
  EXPECT_NE(b->taruPlayTxt->at("deviceid").stringValue(), "11:22:33:44:55:66");
  EXPECT_EQ(b->taruRaopTxt->size(), 19u);
  EXPECT_EQ(KXServiceModel::init()->taruRaopTxt->size(), 19u);
}

TEST_F(ServiceModelTest, IdentityValuesAreSettingsOfTheirForm) {
  auto& s = kx::Settings::suite(kx::kProtocolSettingsDomain);
  s.set("serviceModel.txtDeviceId", "aa:bb:cc:dd:ee:ff");
  s.set("serviceModel.txtPublicKey", std::string(64, 'e'));
  s.set("serviceModel.txtPairingIdentity", "not-a-uuid");  // wrong form: the default serves
  auto m = KXServiceModel::init();
  // The well-formed device id and key reach the records, the key in both of them.
  EXPECT_EQ(m->taruPlayTxt->at("deviceid").stringValue(), "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(m->taruPlayTxt->at("pk").stringValue(), std::string(64, 'e'));
  EXPECT_EQ(m->taruRaopTxt->at("pk").stringValue(), std::string(64, 'e'));
  // The pairing identity fails its shape by length, so the registered default appears instead of
  // "not-a-uuid".
  EXPECT_EQ(m->taruPlayTxt->at("pi").stringValue(), kx::protocolDefaults().at("serviceModel.txtPairingIdentity").first.stringValue());
}

TEST_F(ServiceModelTest, ReadsARowOfTheCastService) {
  // The row mixes types on purpose: ports given as text, real, boolean and padded signed text, and
  // a code given as a JSON number.
  auto m = KXServiceModel::getServiceModelWithBasisDataDic(row(R"({
    "ip": "10.1.2.57", "raopPort": "7000", "airplayPort": 7100.9, "mirrorPort": " -12x", "linkPort": 52248,
    "remotePort": true, "agentPort": "  +8080", "version": "3.1", "domain": " tv box  7 ",
    "name": "Room 7", "mac": "aa:bb", "state": "2", "code": 157497, "areaname": "A", "cityname": "C",
    "extendStr": "{\"feature\":\"7\",\"airplayTxt\":{\"model\":\"X1\"},\"raopTxt\":{\"vs\":\"9.9\",\"new\":3}}"
  })"));
  EXPECT_EQ(m->ipAddress.value_or(""), "10.1.2.57");
  EXPECT_EQ(m->raopPort, 7000);
  // 7100.9 keeps its integer part, 7100.
  EXPECT_EQ(m->taruPlayPort, 7100);
  // " -12x": the leading space is skipped, the sign kept, and digits are read up to the 'x',
  // giving -12.
  EXPECT_EQ(m->mirrorPort, -12);
  EXPECT_EQ(m->corvexPort, 52248);
  // true counts as 1.
  EXPECT_EQ(m->remotePort, 1);
  EXPECT_EQ(m->agentPort, 8080);
  EXPECT_EQ(m->version.value_or(""), "3.1");
  // Every space in " tv box  7 " is removed.
  EXPECT_EQ(m->hostName.value_or(""), "tvbox7");
  EXPECT_EQ(m->name.value_or(""), "Room 7");
  EXPECT_EQ(m->deviceMac.value_or(""), "aa:bb");
  EXPECT_EQ(m->deviceState, 2);
  // The numeric code 157497 keeps its decimal text.
  EXPECT_EQ(m->codeNumber.value_or(""), "157497");
  EXPECT_EQ(m->areaName.value_or(""), "A");
  EXPECT_EQ(m->cityName.value_or(""), "C");
  // Reading a row leaves stateReason alone, so init's -1 stands.
  EXPECT_EQ(m->stateReason, -1);
  ASSERT_TRUE(m->originalDataDic);
  EXPECT_EQ(m->originalDataDic->at("name").stringValue(), "Room 7");
  // The original row is kept with all sixteen of its keys.
  EXPECT_EQ(m->originalDataDic->size(), 16u);

  // The text "7" under extendStr's feature reads as 7.
  EXPECT_EQ(m->feature, 7);
  ASSERT_TRUE(m->extendDic);
  // "model" already existed, so the video record still has 10 entries, and untouched defaults such
  // as "flags" remain.
  EXPECT_EQ(m->taruPlayTxt->size(), 10u);
  EXPECT_EQ(m->taruPlayTxt->at("model").stringValue(), "X1");
  EXPECT_EQ(m->taruPlayTxt->at("flags").stringValue(), "0x4");
  // The new key "new" adds one entry: 19 becomes 20.
  EXPECT_EQ(m->taruRaopTxt->size(), 20u);
  EXPECT_EQ(m->taruRaopTxt->at("vs").stringValue(), "9.9");
  EXPECT_EQ(m->taruRaopTxt->at("new"), kx::Value(3));  // stored as it came
  EXPECT_EQ(m->taruRaopTxt->at("am").stringValue(), "AppleTV2,1");
  // The overlay changed this model's maps only.
  EXPECT_EQ(KXServiceModel::init()->taruPlayTxt->at("model").stringValue(), "AppleTV2,1");
}

TEST_F(ServiceModelTest, TheDescriptionCarriesTheServicesTextsUpToTheLogBound) {
  // A row's texts are kept whole in the model; the description, which log
  // lines carry, holds each only up to "log.maxReceivedBytes".
  kx::Settings::suite(kx::kProtocolSettingsDomain).set("log.maxReceivedBytes", kx::Value(4));
  // With the bound set to 4 bytes, the model keeps the full texts and only the description
  // shortens them.
  auto m = KXServiceModel::getServiceModelWithBasisDataDic(
      row(R"({"ip": "10.1.2.57", "name": "Room 7", "mac": "aa:bb", "code": "157", "raopPort": 7000})"));
  EXPECT_EQ(m->ipAddress.value_or(""), "10.1.2.57");
  const std::string d = m->description();
  const std::string cut = "\xE2\x80\xA6 (";
  EXPECT_NE(d.find(" name:Room" + cut + "6 bytes) ip:10.1" + cut + "9 bytes) corvexPort:"), std::string::npos) << d;
  // Integers are never cut.
  EXPECT_NE(d.find(" raopPort:7000 "), std::string::npos) << d;
  // "157" fits in 4 bytes and stays whole; "aa:bb" (5 bytes) is cut to "aa:b".
  EXPECT_NE(d.find(" code:157 mac:aa:b" + cut + "5 bytes)"), std::string::npos) << d;
  // A default model prints its missing texts as "(null)" and its ports as 0.
  const std::string none = std::make_shared<KXServiceModel>()->description();
  EXPECT_NE(none.find(" ip:(null) corvexPort:0 "), std::string::npos) << none;
  EXPECT_NE(none.find(" code:(null) mac:(null)"), std::string::npos) << none;
}

TEST_F(ServiceModelTest, RowCases) {
  struct Case {
    const char* what;
    const char* json;
    int64_t raopPort;
    const char* name;
    int64_t feature;
    bool extend;
  };
  // In each case a wrong type or unusable extendStr leaves the defaults in place. A null or object
  // raopPort gives 0, and a null, array or empty name keeps the default. A malformed, non-object,
  // empty or non-text extendStr gives no extendDic. A text airplayTxt gives an extendDic but no
  // overlay, and feature 7.9 truncates to 7.
  const Case cases[] = {
      {"digit text", R"({"raopPort":"7000"})", 7000, "智能会议室", 0, false},
      {"number", R"({"raopPort":7000})", 7000, "智能会议室", 0, false},
      {"null", R"({"raopPort":null,"name":null})", 0, "智能会议室", 0, false},
      {"missing", R"({})", 0, "智能会议室", 0, false},
      {"object", R"({"raopPort":{"a":1},"name":["x"]})", 0, "智能会议室", 0, false},
      {"empty name", R"({"name":""})", 0, "智能会议室", 0, false},
      {"bad extendStr", R"({"extendStr":"{feature:7"})", 0, "智能会议室", 0, false},
      {"extendStr array", R"({"extendStr":"[1,2]"})", 0, "智能会议室", 0, false},
      {"empty extendStr", R"({"extendStr":""})", 0, "智能会议室", 0, false},
      {"extendStr not text", R"({"extendStr":{"feature":7}})", 0, "智能会议室", 0, false},
      {"extendStr without feature", R"({"extendStr":"{\"airplayTxt\":\"model\"}"})", 0, "智能会议室", 0, true},
      {"real feature", R"({"extendStr":"{\"feature\":7.9}"})", 0, "智能会议室", 7, true},
  };
  // Every case is also checked for untouched TXT records, since none supplies an object to
  // overlay.
  for (auto& c : cases) {
    auto m = KXServiceModel::getServiceModelWithBasisDataDic(row(c.json));
    EXPECT_EQ(m->raopPort, c.raopPort) << c.what;
    EXPECT_EQ(m->name.value_or(""), c.name) << c.what;
    EXPECT_EQ(m->feature, c.feature) << c.what;
    EXPECT_EQ(static_cast<bool>(m->extendDic), c.extend) << c.what;
    // No overlay without an object under "airplayTxt"/"raopTxt": the defaults stand.
    EXPECT_EQ(m->taruPlayTxt->size(), 10u) << c.what;
    EXPECT_EQ(m->taruPlayTxt->at("model").stringValue(), "AppleTV2,1") << c.what;
    EXPECT_EQ(m->taruRaopTxt->size(), 19u) << c.what;
  }
  // "domain": an empty text stays empty; a missing one stays missing.
  EXPECT_EQ(KXServiceModel::getServiceModelWithBasisDataDic(row(R"({"domain":""})"))->hostName, "");
  // A missing domain leaves hostName missing rather than empty.
  EXPECT_FALSE(KXServiceModel::getServiceModelWithBasisDataDic(row(R"({})"))->hostName);
  // Only spaces are removed; the other characters stay as they are.
  EXPECT_EQ(KXServiceModel::getServiceModelWithBasisDataDic(row(R"({"domain":"会议 室 A"})"))->hostName,
            "会议室A");
  // A row that is not an object gives a default model.
  auto m = KXServiceModel::getServiceModelWithBasisDataDic(row("[1,2]"));
  // A non-object row gives a model with default name and no original row.
  EXPECT_EQ(m->name.value_or(""), "智能会议室");
  EXPECT_FALSE(m->originalDataDic);
}

TEST_F(ServiceModelTest, ArchiveRoundTrip) {
  // The row carries every archived key, and extendStr makes extendDic present so it is archived
  // too.
  auto m = KXServiceModel::getServiceModelWithBasisDataDic(row(R"({
    "ip": "10.1.2.57", "raopPort": 7000, "airplayPort": 7100, "mirrorPort": 7200, "linkPort": 52248,
    "remotePort": 7300, "agentPort": 8080, "domain": "tv", "name": "Room", "mac": "aa:bb", "state": 2,
    "code": "157497", "areaname": "A", "cityname": "C", "extendStr": "{\"feature\":7}"
  })"));
  // These fields get non-default values so the decode checks below can show they are not archived.
  m->port = 9;
  m->version = "3.1";
  m->channel = "ch";
  m->reCorvexPort = 5;
  m->reTouchPort = 6;
  m->isSelect = true;
  m->deviceName = "dn";
  m->stateReason = 4;

  kx::Dictionary coder;
  m->encodeWithCoder(coder);
  std::vector<std::string> keys;
  for (auto& [k, v] : coder) keys.push_back(k);
  const std::vector<std::string> expected = {
      "_name",       "_ipAddress",  "_remotePort", "_taruPlayPort", "_corvexPort",  "_mirrorPort",
      "_raopPort",   "_agentPort",  "_deviceMac",  "_taruPlayTxt",  "_taruRaopTxt", "_hostName",
      "_extendDic",  "_codeNumber", "_deviceState", "_areaName",    "_cityName",    "_originalDataDic"};
  // The coder's keys come out in the order encodeWithCoder sets them.
  EXPECT_EQ(keys, expected);

  // The round trip goes through binary property-list bytes, not just the dictionary.
  auto r = KXServiceModel::unarchiveWithData(m->archivedData());
  ASSERT_TRUE(r) << r.error().description();
  auto& d = *r;
  EXPECT_EQ(d->name, m->name);
  EXPECT_EQ(d->ipAddress, m->ipAddress);
  EXPECT_EQ(d->remotePort, 7300);
  EXPECT_EQ(d->taruPlayPort, 7100);
  EXPECT_EQ(d->corvexPort, 52248);
  EXPECT_EQ(d->mirrorPort, 7200);
  EXPECT_EQ(d->raopPort, 7000);
  EXPECT_EQ(d->agentPort, 8080);
  EXPECT_EQ(d->deviceMac, m->deviceMac);
  EXPECT_EQ(*d->taruPlayTxt, *m->taruPlayTxt);
  EXPECT_EQ(*d->taruRaopTxt, *m->taruRaopTxt);
  EXPECT_EQ(d->hostName, m->hostName);
  EXPECT_EQ(*d->extendDic, *m->extendDic);
  EXPECT_EQ(d->codeNumber, m->codeNumber);
  EXPECT_EQ(d->deviceState, 2);
  EXPECT_EQ(d->areaName, m->areaName);
  EXPECT_EQ(d->cityName, m->cityName);
  EXPECT_EQ(*d->originalDataDic, *m->originalDataDic);
  // Not archived, and decoding puts no defaults in place.
  EXPECT_EQ(d->port, 0);
  EXPECT_FALSE(d->version);
  EXPECT_FALSE(d->channel);
  EXPECT_EQ(d->feature, 0);
  EXPECT_EQ(d->reCorvexPort, 0);
  EXPECT_EQ(d->reTouchPort, 0);
  EXPECT_FALSE(d->isSelect);
  EXPECT_FALSE(d->deviceName);
  // 0, not -1, because decoding skips initParam.
  EXPECT_EQ(d->stateReason, 0);

  // An archive without maps or name gives none of them.
  auto bare = KXServiceModel::initWithCoder(kx::Dictionary{{"_agentPort", 5}});
  // With no map or name keys, the decoded model has no TXT maps and no name, while the integer
  // given is read.
  EXPECT_FALSE(bare->taruPlayTxt);
  EXPECT_FALSE(bare->taruRaopTxt);
  EXPECT_FALSE(bare->name);
  EXPECT_EQ(bare->agentPort, 5);
  EXPECT_EQ(bare->stateReason, 0);

  // Three arbitrary bytes are not a property list, so unarchiving gives an error.
  EXPECT_FALSE(KXServiceModel::unarchiveWithData(kx::Bytes{1, 2, 3}));
}

}  // namespace
