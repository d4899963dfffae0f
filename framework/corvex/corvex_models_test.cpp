// Equality, channel and description rules of the receiver and media models.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "corvex/ZWCorvexPlayerItem.h"
#include "corvex/ZWInnerCorvexDeviceModel.h"
#include "corvex/ZWInnerCorvexServiceModel.h"

namespace {

using Text = std::optional<std::string>;

// Builds a device model from only the three texts that device equality compares.
ZWInnerCorvexDeviceModel device(Text ip, Text name, Text cname) {
  ZWInnerCorvexDeviceModel d;
  d.ipAddress = std::move(ip);
  d.name = std::move(name);
  d.cname = std::move(cname);
  return d;
}

// By this table, equality needs all three texts present on both sides and exactly equal, with case
// counting. An empty string counts as present, but a missing one never matches, not even another
// missing one.
TEST(ZWInnerCorvexDeviceModel, EqualityTable) {
  struct Case {
    const char* what;
    ZWInnerCorvexDeviceModel a, b;
    bool equal;
  };
  Case cases[] = {
      {"same address, name, cname", device("10.0.0.2", "Room", "tv-1"), device("10.0.0.2", "Room", "tv-1"), true},
      {"both lack cname", device("10.0.0.2", "Room", std::nullopt), device("10.0.0.2", "Room", std::nullopt), false},
      {"receiver lacks cname", device("10.0.0.2", "Room", std::nullopt), device("10.0.0.2", "Room", "tv-1"), false},
      {"other lacks cname", device("10.0.0.2", "Room", "tv-1"), device("10.0.0.2", "Room", std::nullopt), false},
      {"both lack address", device(std::nullopt, "Room", "tv-1"), device(std::nullopt, "Room", "tv-1"), false},
      {"empty texts are texts", device("", "", ""), device("", "", ""), true},
      {"address differs", device("10.0.0.2", "Room", "tv-1"), device("10.0.0.3", "Room", "tv-1"), false},
      {"name differs in case", device("10.0.0.2", "Room", "tv-1"), device("10.0.0.2", "room", "tv-1"), false},
      {"cname differs", device("10.0.0.2", "Room", "tv-1"), device("10.0.0.2", "Room", "tv-2"), false},
  };
  // Both isEqualToInnerCorvexDeviceModel and isEqual are checked against the same expectation.
  for (auto& c : cases) {
    EXPECT_EQ(c.a.isEqualToInnerCorvexDeviceModel(&c.b), c.equal) << c.what;
    EXPECT_EQ(c.a.isEqual(&c.b), c.equal) << c.what;
  }
}

TEST(ZWInnerCorvexDeviceModel, OtherFieldsDoNotCountAndSelfIsAlwaysEqual) {
  auto a = device("10.0.0.2", "Room", "tv-1");
  auto b = device("10.0.0.2", "Room", "tv-1");
  // devicemac, apkModel and online are set on one side only, and the models must still compare
  // equal.
  b.devicemac = "aa:bb";
  b.apkModel = std::make_shared<ZWInnerCorvexServiceModel>();
  b.online = true;
  EXPECT_TRUE(a.isEqual(&b));

  // The same object is equal to itself even when every text is missing.
  ZWInnerCorvexDeviceModel empty;
  // Identity wins over the missing-text rule, so a model with no texts is equal to itself, while
  // nullptr is never equal.
  EXPECT_TRUE(empty.isEqual(&empty));
  EXPECT_TRUE(empty.isEqualToInnerCorvexDeviceModel(&empty));
  EXPECT_FALSE(empty.isEqual(nullptr));
  EXPECT_FALSE(empty.isEqualToInnerCorvexDeviceModel(nullptr));
}

// A model of another class (the cast service's receiver model in the product)
// with the very same field values is never equal: only identity counts then.
class OtherReceiverModel : public ZWInnerCorvexDeviceModel {
 public:
  // Only className differs from the base, so these cases check that a differing class name alone
  // makes two models unequal.
  std::string className() const override { return "OtherReceiverModel"; }
};

TEST(ZWInnerCorvexDeviceModel, OtherClassIsEqualOnlyToItself) {
  auto a = device("10.0.0.2", "Room", "tv-1");
  OtherReceiverModel other;
  other.ipAddress = "10.0.0.2";
  other.name = "Room";
  other.cname = "tv-1";
  EXPECT_FALSE(a.isEqual(&other));
  EXPECT_FALSE(other.isEqual(&a));
  EXPECT_TRUE(other.isEqual(&other));
  ZWInnerCorvexServiceModel service;
  // A service model and a device model are unequal in both directions.
  EXPECT_FALSE(a.isEqual(&service));
  EXPECT_FALSE(service.isEqual(&a));
}

// Sets each field that service equality compares to a distinct non-default value, so changing any
// one of them shows up.
ZWInnerCorvexServiceModel fullService() {
  ZWInnerCorvexServiceModel s;
  s.name = "Room";
  s.ipAddress = "10.0.0.2";
  s.port = 1;
  s.remotePort = 2;
  s.taruPlayPort = 3;
  s.corvexport = 4;
  s.raopPort = 5;
  s.mirror = 6;
  s.version = "3.1";
  s.feature = "0x5A7FFFF7";
  s.u = "u-1";
  return s;
}

// Each case changes only b. The hostName, channel, atv/etv/htv and devicemac fields are ignored,
// and every listed port and text counts.
TEST(ZWInnerCorvexServiceModel, EqualityTable) {
  struct Case {
    const char* what;
    void (*change)(ZWInnerCorvexServiceModel&);
    bool equal;
  };
  Case cases[] = {
      {"nothing", [](ZWInnerCorvexServiceModel&) {}, true},
      {"hostName only", [](ZWInnerCorvexServiceModel& s) { s.hostName = "other.local"; }, true},
      {"channel only", [](ZWInnerCorvexServiceModel& s) { s.setChannel("APK"); }, true},
      {"capability texts only", [](ZWInnerCorvexServiceModel& s) { s.atv = "1"; s.etv = "2"; s.htv = "3"; }, true},
      {"devicemac only", [](ZWInnerCorvexServiceModel& s) { s.devicemac = "aa"; }, true},
      {"name", [](ZWInnerCorvexServiceModel& s) { s.name = "Hall"; }, false},
      {"ipAddress", [](ZWInnerCorvexServiceModel& s) { s.ipAddress = "10.0.0.9"; }, false},
      {"port", [](ZWInnerCorvexServiceModel& s) { s.port = 11; }, false},
      {"remotePort", [](ZWInnerCorvexServiceModel& s) { s.remotePort = 12; }, false},
      {"taruPlayPort", [](ZWInnerCorvexServiceModel& s) { s.taruPlayPort = 13; }, false},
      {"corvexport", [](ZWInnerCorvexServiceModel& s) { s.corvexport = 14; }, false},
      {"raopPort", [](ZWInnerCorvexServiceModel& s) { s.raopPort = 15; }, false},
      {"mirror", [](ZWInnerCorvexServiceModel& s) { s.mirror = 16; }, false},
      {"version", [](ZWInnerCorvexServiceModel& s) { s.version = "2"; }, false},
      {"feature", [](ZWInnerCorvexServiceModel& s) { s.feature = "0"; }, false},
      {"u", [](ZWInnerCorvexServiceModel& s) { s.u = "u-2"; }, false},
      {"missing u", [](ZWInnerCorvexServiceModel& s) { s.u.reset(); }, false},
      {"missing version", [](ZWInnerCorvexServiceModel& s) { s.version.reset(); }, false},
  };
  for (auto& c : cases) {
    auto a = fullService();
    auto b = fullService();
    // Both directions are checked, so an asymmetric comparison would fail the "(reverse)" line.
    c.change(b);
    EXPECT_EQ(a.isEqualToInnerCorvexServiceModel(&b), c.equal) << c.what;
    EXPECT_EQ(b.isEqual(&a), c.equal) << c.what << " (reverse)";
  }
  // Missing on both sides is still unequal; the same object is equal.
  auto a = fullService();
  auto b = fullService();
  a.feature.reset();
  b.feature.reset();
  // Two missing features are unequal even though the two std::optional values would compare equal
  // with ==.
  EXPECT_FALSE(a.isEqual(&b));
  EXPECT_TRUE(a.isEqual(&a));
}

// An "APK" anywhere in the channel gives 2 and an "SDK" gives 1, with APK winning when both
// appear; matching is case-sensitive. A channel with neither text leaves the earlier value, so
// "TV_SDK_3" turns 2 into 1 and "" keeps 2.
TEST(ZWInnerCorvexServiceModel, ChannelSetsAttributeType) {
  struct Case {
    Text channel;
    int64_t before;
    int64_t after;
  };
  Case cases[] = {
      {"APK", 0, 2},
      {"SDK", 0, 1},
      {"xSDKyAPKz", 0, 2},  // both: the receiver app wins
      {"SDK-APK", 1, 2},
      {"apk", 0, 0},        // lower case is not recognised
      {"apk", 1, 1},        // and leaves an earlier value alone
      {"sdk", 2, 2},
      {"", 2, 2},
      {std::nullopt, 1, 1},
      {"TV_SDK_3", 2, 1},
  };
  for (auto& c : cases) {
    ZWInnerCorvexServiceModel s;
    s.attributeType = c.before;
    s.setChannel(c.channel);
    EXPECT_EQ(s.attributeType, c.after) << c.channel.value_or("(null)") << " from " << c.before;
    // channel() returns the text exactly as it was set, recognised or not.
    EXPECT_EQ(s.channel(), c.channel);
  }
}

TEST(ZWInnerCorvexServiceModel, DescriptionListsOwnPropertiesWithValues) {
  ZWInnerCorvexServiceModel s;
  s.name = "Room 1";
  s.corvexport = 47000;
  std::string d = s.description();
  // The description begins with the class name and the object's address, and each set property
  // appears as "key = value;". Unset optional texts are left out, while numbers and flags always
  // appear.
  EXPECT_EQ(d.rfind("<ZWInnerCorvexServiceModel: 0x", 0), 0u) << d;
  EXPECT_NE(d.find("name = \"Room 1\";"), std::string::npos) << d;
  EXPECT_NE(d.find("corvexport = 47000;"), std::string::npos) << d;
  // Unset texts are absent; numbers and flags always have a value.
  EXPECT_EQ(d.find("ipAddress"), std::string::npos) << d;
  EXPECT_EQ(d.find("channel"), std::string::npos) << d;
  EXPECT_NE(d.find("isSameNetwork = 0;"), std::string::npos) << d;
  EXPECT_EQ(s.debugDescription(), d);
  // describeModel gives "(null)" for a null model instead of a description.
  EXPECT_EQ(describeModel(nullptr), "(null)");
}

// The base model's description lists only what the most derived class declares.
class TwoTextModel : public ZWBaseModel {
 public:
  std::optional<std::string> first, second, third;
  std::string className() const override { return "TwoTextModel"; }

 protected:
  // Only the optionals that are set go into the dictionary, and the base description prints
  // exactly what this returns.
  kx::Dictionary ownProperties() const override {
    kx::Dictionary d;
    if (first) d.set("first", *first);
    if (second) d.set("second", *second);
    if (third) d.set("third", *third);
    return d;
  }
};

// The expected text is the class name, the %p address, then one four-space-indented "key = value;"
// line per set property in dictionary order, closed by a brace.
TEST(ZWBaseModel, DescriptionHasExactlyTheSetProperties) {
  TwoTextModel m;
  m.first = "a";
  m.third = "c";
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(&m));
  EXPECT_EQ(m.description(), std::string("<TwoTextModel: ") + address + "> {\n    first = a;\n    third = c;\n}");
}

TEST(PlayerModels, StartValuesAndMonitorAction) {
  ZWCorvexPlayerItem item;
  EXPECT_EQ(item.mediaType, 0u);
  EXPECT_FALSE(item.mediaURLString);
  EXPECT_FALSE(item.mediaData);
  EXPECT_EQ(item.loopMode, 0);
  EXPECT_EQ(item.mediaAssetType, 0);
  // A new player item starts with zero numbers and no URL, data or encryption model.
  EXPECT_FALSE(item.aesModel);

  auto action = ZWMonitorAction::monitorActionWithType(3, "https://m.example/a?b=c");
  EXPECT_EQ(action->type, 3u);
  EXPECT_EQ(action->monitorURLString, "https://m.example/a?b=c");
  EXPECT_TRUE(action->isEqual(action.get()));
  // Action equality is identity only: a second action with the same type and URL is not equal.
  EXPECT_FALSE(action->isEqual(ZWMonitorAction::monitorActionWithType(3, "https://m.example/a?b=c").get()));
}

}  // namespace
