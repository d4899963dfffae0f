/*
 * Builds the receiver model from defaults, from one cast-service row, or from a keyed archive, and
 * renders it as archive bytes and a log line. init runs initParam, which gives each model fresh
 * copies of the two default TXT records; their identity entries come from protocol settings that
 * must match a fixed shape. getServiceModelWithBasisDataDic starts from such a model and lays one
 * row over it. It decodes the row's extendStr JSON and merges its airplayTxt and raopTxt objects
 * into this model's own TXT maps. encodeWithCoder and initWithCoder handle the same eighteen keys
 * in the same order, and archivedData and unarchiveWithData wrap them in binary property-list
 * bytes.
 */
#include "cast/KXServiceModel.h"

#include <cctype>

#include "base/format.h"
#include "base/settings.h"
#include "base/value_codec.h"
#include "log/ZWNLog.h"
#include "log/ZWNLogReceived.h"

namespace kx {

// The identity values of the default TXT records. Receivers read them only as
// an opaque identity, so any fixed values of the right form serve; they are
// settings so that a deployment can publish its own.
KX_PROTOCOL_DEFAULT(txtDeviceId, "serviceModel.txtDeviceId", "5a:c3:0e:7b:92:d4",
                    "\"deviceid\" of the default video-service TXT record: six two-digit lower-case hex groups "
                    "joined by \":\" (17 characters); a stored value of another form is ignored");
KX_PROTOCOL_DEFAULT(txtPairingIdentity, "serviceModel.txtPairingIdentity", "2f6d8a41-93c7-4b0e-a5d2-7e1c94b38f06",
                    "\"pi\" of the default video-service TXT record: a lower-case UUID text (36 characters); a "
                    "stored value of another form is ignored");
KX_PROTOCOL_DEFAULT(txtPublicKey, "serviceModel.txtPublicKey",
                    "8c1f4e7a2d9b36c05e8a1f7d4b2c9e6031a5d8f7c2e4b9a6d1f8c3e5a7b2d40f",
                    "\"pk\" of both default TXT records (video and RAOP): 64 lower-case hex digits; a stored value "
                    "of another form is ignored");

namespace {

// Only 0-9 and a-f pass, so upper-case hex fails every shape: "AA:BB:CC:DD:EE:FF" is rejected
// where "aa:bb:cc:dd:ee:ff" is accepted.
bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Checks a text against a shape where 'x' is a lower-case hex digit and any
// other character stands for itself.
bool hasShape(const std::string& text, std::string_view shape) {
  // A length mismatch fails at once, so "not-a-uuid" (10 characters) never matches the
  // 36-character UUID shape, and the loop below never indexes past the end of the text.
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'x' ? !isLowerHex(text[i]) : text[i] != shape[i]) return false;
  }
  return true;
}

// Keeps the stored setting only if it fits the shape. Otherwise it logs the key and returns the
// value registered under that key by KX_PROTOCOL_DEFAULT, so a malformed stored value never
// reaches a TXT record.
std::string identitySetting(const char* key, std::string_view shape) {
  std::string stored = protocolSettingString(key);
  if (hasShape(stored, shape)) return stored;
  ZWNLOG_INFO("KXServiceModel: setting %s does not have its form, the default serves", key);
  // at(key) needs the key to be registered; the three keys passed in this file are the three
  // registered at the top.
  return protocolDefaults().at(key).first.stringValue();
}

constexpr std::string_view kMacShape = "xx:xx:xx:xx:xx:xx";
constexpr std::string_view kUUIDShape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
constexpr std::string_view kKeyShape = "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";

// A text property as the row gives it. Numbers (a "code" the service sends as
// a JSON number, say) keep their decimal text, as the platform would print
// the number object it stored; other types give none.
KXServiceModel::Text rowText(const Value& v) {
  if (v.isString()) return *v.asString();
  if (v.isInteger() || v.isReal()) return v.stringValue();
  return std::nullopt;
}

// Integers the platform's way: a number's integer part, a text's leading
// decimal digits (after white space and a sign); everything else 0.
int64_t rowInteger(const Value& v) {
  // Booleans count as well, so true gives 1 (remotePort in the row test), and " -12x" gives -12.
  // Null, arrays, objects and absent keys give 0.
  if (v.isInteger() || v.isReal() || v.isBool() || v.isString()) return v.integerValue();
  return 0;
}

// Copies the dictionary into a new shared map, so the model never shares storage with the row or
// coder. Anything that is not a dictionary gives no map, including an absent archive key, as the
// bare-archive test shows.
KXServiceModel::Map sharedMap(const Value& v) {
  if (auto* d = v.asDictionary()) return std::make_shared<Dictionary>(*d);
  return nullptr;
}

// A missing text or map is left out of the coder rather than stored as a null value; on decoding,
// getText and sharedMap turn the absent key back into a missing value.
void putText(Dictionary& coder, const char* key, const KXServiceModel::Text& t) {
  if (t) coder.set(key, Value(*t));
}
void putMap(Dictionary& coder, const char* key, const KXServiceModel::Map& m) {
  if (m) coder.set(key, Value(*m));
}
KXServiceModel::Text getText(const Dictionary& coder, const char* key) {
  const Value* v = coder.find(key);
  if (v && v->isString()) return *v->asString();
  return std::nullopt;
}
// Only numbers are read when decoding: unlike rowInteger, a text "7000" under a port key decodes
// as 0.
int64_t getInteger(const Dictionary& coder, const char* key) {
  const Value* v = coder.find(key);
  return v && v->isNumber() ? v->integerValue() : 0;
}

}  // namespace

// The public key is read here and again in defaultTaruRaopTxt from the same setting, so both
// records carry the same "pk". Every entry in both records is a text value.
Dictionary KXServiceModel::defaultTaruPlayTxt() {
  std::string pk = identitySetting("serviceModel.txtPublicKey", kKeyShape);
  return Dictionary{
      {"deviceid", identitySetting("serviceModel.txtDeviceId", kMacShape)},
      {"features", "0x5A7FFFF7,0x1E"},
      {"flags", "0x4"},
      {"model", "AppleTV2,1"},
      {"pi", identitySetting("serviceModel.txtPairingIdentity", kUUIDShape)},
      {"pk", pk},
      {"pw", "false"},
      {"rhd", "5.0.1.5"},
      {"srcvers", "220.68"},
      {"vv", "2"},
  };
}

Dictionary KXServiceModel::defaultTaruRaopTxt() {
  return Dictionary{
      {"am", "AppleTV2,1"},
      {"ch", "2"},
      {"cn", "0,1,3"},
      {"da", "true"},
      {"et", "0,3,5"},
      {"ft", "0x527FFFF7"},
      {"md", "0,1,2"},
      {"pk", identitySetting("serviceModel.txtPublicKey", kKeyShape)},
      {"pw", "false"},
      {"rhd", "5.0.1.5"},
      {"sf", "0x4"},
      {"sr", "44100"},
      {"ss", "16"},
      {"sv", "false"},
      {"tp", "UDP"},
      {"txtvers", "1"},
      {"vn", "65537"},
      {"vs", "220.68"},
      {"vv", "2"},
  };
}

KXServiceModel::KXServiceModel() { initParam(); }

void KXServiceModel::initParam() {
  // Each call makes new shared maps, so a change to one model's TXT records, such as the row
  // overlay, never reaches another model or a later default.
  taruPlayTxt = std::make_shared<Dictionary>(defaultTaruPlayTxt());
  taruRaopTxt = std::make_shared<Dictionary>(defaultTaruRaopTxt());
  name = kDefaultName;
  // -1 marks a model that got its defaults; a decoded model keeps 0 because initWithCoder skips
  // initParam.
  stateReason = -1;
}

// The set calls follow the key order that ArchiveRoundTrip expects when it walks the coder. port,
// version, feature, channel, reCorvexPort, reTouchPort, isSelect, deviceName, stateReason and
// service are not archived.
void KXServiceModel::encodeWithCoder(Dictionary& coder) const {
  putText(coder, "_name", name);
  putText(coder, "_ipAddress", ipAddress);
  // Integer fields are always written, even when they are 0, so they survive a round trip exactly.
  coder.set("_remotePort", remotePort);
  coder.set("_taruPlayPort", taruPlayPort);
  coder.set("_corvexPort", corvexPort);
  coder.set("_mirrorPort", mirrorPort);
  coder.set("_raopPort", raopPort);
  coder.set("_agentPort", agentPort);
  putText(coder, "_deviceMac", deviceMac);
  putMap(coder, "_taruPlayTxt", taruPlayTxt);
  putMap(coder, "_taruRaopTxt", taruRaopTxt);
  putText(coder, "_hostName", hostName);
  putMap(coder, "_extendDic", extendDic);
  putText(coder, "_codeNumber", codeNumber);
  coder.set("_deviceState", deviceState);
  putText(coder, "_areaName", areaName);
  putText(coder, "_cityName", cityName);
  putMap(coder, "_originalDataDic", originalDataDic);
}

std::shared_ptr<KXServiceModel> KXServiceModel::initWithCoder(const Dictionary& coder) {
  // NoDefaults skips initParam. An archive without "_taruPlayTxt", "_taruRaopTxt" or "_name"
  // therefore yields null maps and a missing name, and readers of a decoded model must check for
  // them.
  std::shared_ptr<KXServiceModel> m(new KXServiceModel(NoDefaults{}));
  m->name = getText(coder, "_name");
  m->ipAddress = getText(coder, "_ipAddress");
  m->remotePort = getInteger(coder, "_remotePort");
  m->taruPlayPort = getInteger(coder, "_taruPlayPort");
  m->corvexPort = getInteger(coder, "_corvexPort");
  m->mirrorPort = getInteger(coder, "_mirrorPort");
  m->raopPort = getInteger(coder, "_raopPort");
  m->agentPort = getInteger(coder, "_agentPort");
  m->deviceMac = getText(coder, "_deviceMac");
  m->taruPlayTxt = sharedMap(coder.at("_taruPlayTxt"));
  m->taruRaopTxt = sharedMap(coder.at("_taruRaopTxt"));
  m->hostName = getText(coder, "_hostName");
  m->extendDic = sharedMap(coder.at("_extendDic"));
  m->codeNumber = getText(coder, "_codeNumber");
  m->deviceState = getInteger(coder, "_deviceState");
  m->areaName = getText(coder, "_areaName");
  m->cityName = getText(coder, "_cityName");
  m->originalDataDic = sharedMap(coder.at("_originalDataDic"));
  return m;
}

Bytes KXServiceModel::archivedData() const {
  Dictionary coder;
  encodeWithCoder(coder);
  // If the property-list writer fails, the result is empty bytes rather than an error.
  auto bytes = toBinaryPropertyList(Value(std::move(coder)));
  return bytes ? *bytes : Bytes{};
}

Result<std::shared_ptr<KXServiceModel>> KXServiceModel::unarchiveWithData(const Bytes& data) {
  auto root = parsePropertyList(data);
  // A parse error is passed up unchanged; only a non-dictionary root gets its own error, code -1.
  if (!root) return root.error();
  const Dictionary* coder = root->asDictionary();
  if (!coder) return Error::make(kValueCodecErrorDomain, -1, "the archive is not a keyed archive");
  return initWithCoder(*coder);
}

std::shared_ptr<KXServiceModel> KXServiceModel::getServiceModelWithBasisDataDic(const Value& row) {
  // Starting from init means any key that is absent or of the wrong type leaves the default in
  // place.
  auto m = init();
  m->ipAddress = rowText(row["ip"]);
  m->raopPort = rowInteger(row["raopPort"]);
  m->taruPlayPort = rowInteger(row["airplayPort"]);
  m->mirrorPort = rowInteger(row["mirrorPort"]);
  m->corvexPort = rowInteger(row["linkPort"]);
  m->remotePort = rowInteger(row["remotePort"]);
  m->agentPort = rowInteger(row["agentPort"]);
  m->version = rowText(row["version"]);

  // Only a non-empty text is parsed. A parse failure or a non-object result leaves extendDic
  // unset, and an object given directly under extendStr is ignored.
  const Value& extend = row["extendStr"];
  if (extend.isString() && !extend.asString()->empty()) {
    auto decoded = parseJSON(*extend.asString());
    if (decoded && decoded->isDictionary()) m->extendDic = std::make_shared<Dictionary>(*decoded->asDictionary());
  }
  // feature follows the rowInteger rules: "7" gives 7, 7.9 gives 7, and an absent key gives 0.
  if (m->extendDic) m->feature = rowInteger(m->extendDic->at("feature"));

  const Value& domain = row["domain"];
  if (domain.isString()) {
    std::string host;
    // Only the ASCII space is dropped, so " tv box  7 " becomes "tvbox7". An empty domain gives an
    // empty but present host name.
    for (char c : *domain.asString())
      if (c != ' ') host += c;
    m->hostName = host;
  }

  const Value& name = row["name"];
  // An empty or non-text name keeps the default name.
  if (name.isString() && !name.asString()->empty()) m->name = *name.asString();

  m->deviceMac = rowText(row["mac"]);
  m->deviceState = rowInteger(row["state"]);
  m->codeNumber = rowText(row["code"]);
  m->areaName = rowText(row["areaname"]);
  m->cityName = rowText(row["cityname"]);
  // The whole row is kept as given, every key included, for callers that need fields this model
  // does not read.
  if (row.isDictionary()) m->originalDataDic = std::make_shared<Dictionary>(*row.asDictionary());

  // The overlay writes into this model's own copies from initParam. Row keys replace default
  // entries and new keys are added, with values stored as they came. "vs":"9.9" replaces the
  // default, and "new":3 stays a number and grows the RAOP record from 19 to 20 entries.
  if (m->extendDic) {
    if (auto* play = m->extendDic->at("airplayTxt").asDictionary())
      for (auto& [key, value] : *play) m->taruPlayTxt->set(key, value);
    if (auto* raop = m->extendDic->at("raopTxt").asDictionary())
      for (auto& [key, value] : *raop) m->taruRaopTxt->set(key, value);
  }
  return m;
}

// Missing texts print as "(null)"; integer ports print in full.
std::string KXServiceModel::description() const {
  // A model's texts may come from the cast service's answer or a receiver's
  // reply, and the description goes into log lines: each only up to the bound.
  return format("<KXServiceModel: %p> name:%@ ip:%@ corvexPort:%ld raopPort:%ld taruPlayPort:%ld agentPort:%ld "
                "code:%@ mac:%@",
                static_cast<const void*>(this), loggableReceived(name), loggableReceived(ipAddress), corvexPort,
                raopPort, taruPlayPort, agentPort, loggableReceived(codeNumber), loggableReceived(deviceMac));
}

}  // namespace kx
