/*
 * Builds and parses the passthrough channel's frames. Each static builder checks that the manifest
 * type it is given matches its kind of body, fills a dictionary and serializes it as pretty JSON;
 * getCompletePackageWithHead then wraps a head and a body in marker pairs. On receipt,
 * analysisPassthData splits the text with ZWPassthMarkedSections and requires exactly two
 * sections, decoded as JSON objects. It then dispatches on the head's manifestType to a response
 * method that forwards to the delegate. The delegate is held weakly, so any report is dropped once
 * it is gone; every error is a kx::Error in the passthrough domain with a negative code.
 */
#include "corvex/ZWAnaPassthTool.h"

#include "base/host_info.h"
#include "base/value_codec.h"
#include "foundation/KXCastFoundationTool.h"
#include "foundation/ZWRegex.h"
#include "log/ZWNLog.h"
#include "log/ZWNLogReceived.h"

namespace {

using Text = ZWAnaPassthTool::Text;

// Every error this file reports goes through here, so they all share one domain and differ only by
// code and message.
kx::Error passthError(int64_t code, std::string message) {
  return kx::Error::make(kx::ZWCorvexPassthErrorDomain, code, std::move(message));
}

// Answers true on a mismatch, after logging logText, so each builder can return none at once as
// its first step.
bool wrongType(int32_t type, int32_t expected, const char* logText) {
  if (type == expected) return false;
  ZWNLOG(ZWNLogLevelError, "%@", logText);
  return true;
}

// An absent value leaves the key out entirely, but an empty string is still written as "".
void setText(kx::Dictionary& d, const char* key, const Text& value) {
  if (value) d.set(key, kx::Value(*value));
}

// Like setText, but an empty string is left out too, so the key appears only with content.
void setNonEmpty(kx::Dictionary& d, const char* key, const Text& value) {
  if (value && !value->empty()) d.set(key, kx::Value(*value));
}

// Every body dictionary starts from this one key; the builders add their own fields after it.
kx::Dictionary body(int64_t manifestVer) {
  kx::Dictionary d;
  d.set("manifestVer", kx::Value(manifestVer));
  return d;
}

// A start marker is six characters: 'L' or 'l', then five '['. The length check comes first, so
// the compare never reads past the end; "l[[[[[" at 0 in a six-character text is true.
bool startsMarker(std::string_view t, size_t i) {
  return i + 6 <= t.size() && (t[i] == 'L' || t[i] == 'l') && t.compare(i + 1, 5, "[[[[[") == 0;
}

// The mirror of startsMarker: five ']' and then 'L' or 'l', also six characters and bounds-checked
// the same way.
bool endsMarker(std::string_view t, size_t i) {
  return i + 6 <= t.size() && t.compare(i, 5, "]]]]]") == 0 && (t[i + 5] == 'L' || t[i + 5] == 'l');
}

// Dictionary value of a decoded JSON text; none for other JSON types.
std::optional<kx::Dictionary> decodeObject(std::string_view text) {
  // A text holding valid JSON whose top level is an array, string or number also answers none, so
  // callers treat it like undecodable text.
  auto v = kx::parseJSON(text);
  if (!v.ok() || !v->isDictionary()) return std::nullopt;
  return *v->asDictionary();
}

}  // namespace

std::vector<std::string_view> ZWPassthMarkedSections(std::string_view t) {
  // Leftmost start marker, then the nearest end marker after it (the lazy
  // group of the frame pattern), continuing after that end marker. Linear in
  // the text length: each scan resumes where the previous one stopped.
  std::vector<std::string_view> out;
  size_t pos = 0;
  size_t endSearch = 0;  // no end marker exists before this position
  // Twelve characters is the shortest possible section: a start and an end marker with nothing
  // between them.
  while (pos + 12 <= t.size()) {
    size_t s = pos;
    while (s + 12 <= t.size() && !startsMarker(t, s)) ++s;
    // No start marker that still leaves room for a full section ends the scan; trailing text is
    // ignored.
    if (s + 12 > t.size()) break;
    size_t e = std::max(s + 6, endSearch);
    while (e + 6 <= t.size() && !endsMarker(t, e)) ++e;
    // A start marker with no end marker after it is dropped, and nothing after it is scanned.
    if (e + 6 > t.size()) break;
    endSearch = e;
    // The section excludes both markers: in "L[[[[[ab]]]]]L", s is 0 and e is 8, so the result is
    // substr(6, 2), which is "ab".
    out.push_back(t.substr(s + 6, e - (s + 6)));
    // Resuming after the end marker's letter means "]]]]]LL[[[[[" yields two sections, because the
    // second 'L' starts the next marker.
    pos = e + 6;
    endSearch = pos;
  }
  return out;
}

Text ZWAnaPassthTool::getJsonStringWithBodyDict(const kx::Dictionary& dict) {
  return kx::toJSON(kx::Value(dict), {.pretty = true});
}

// The writer's own text goes only into the log; the returned error carries the fixed -5005
// message.
kx::Error ZWAnaPassthTool::errorWithOnJsonSerialization(const std::string& writerError) {
  kx::Error e = passthError(-5005, "Json serialization error");
  ZWNLOG(ZWNLogLevelError, "%@,%@", writerError, e);
  return e;
}

// The head is not type-checked: any manifest type is accepted. It always carries ver 1 and
// subscribe 0, an id and a cuid from KXCastFoundationTool, and sessionID only when one is given.
Text ZWAnaPassthTool::getPassthHeadWithManifestType(int32_t type, int64_t manifestVer, uint32_t handlerType,
                                                    const Text& sessionId) {
  kx::Dictionary d;
  d.set("ver", kx::Value(1));
  d.set("id", kx::Value(KXCastFoundationTool::getSessionID()));
  d.set("manifestType", kx::Value(type));
  d.set("manifestVer", kx::Value(manifestVer));
  d.set("handler", kx::Value(handlerType));
  d.set("subscribe", kx::Value(0));
  setText(d, "sessionID", sessionId);
  d.set("cuid", kx::Value(KXCastFoundationTool::getCU64()));
  return getJsonStringWithBodyDict(d);
}

Text ZWAnaPassthTool::getPassthErrorCodeWithManifestType(int32_t type, int64_t errorCode, const Text& error,
                                                         int64_t manifestVer) {
  if (wrongType(type, ZWPassthManifestTypeError, "manifestType is not ZWPassthManifestTypeError")) return std::nullopt;
  kx::Dictionary d = body(manifestVer);
  d.set("errorCode", kx::Value(errorCode));
  setText(d, "error", error);
  return getJsonStringWithBodyDict(d);
}

// "header" is written only when it is a non-empty dictionary, and "monitor" only when it is
// present and not null; "loopMode" is always written.
Text ZWAnaPassthTool::getPassthPlayInfoBodyWithManifestType(int32_t type, const std::optional<kx::Dictionary>& headerInfo,
                                                            int64_t manifestVer, const Text& uri,
                                                            const std::shared_ptr<ZWPlayerAesModel>& aesModel,
                                                            int64_t loopMode, const std::optional<kx::Value>& monitor) {
  if (wrongType(type, ZWPassthManifestTypePlayerInfo, "manifestType is not ZWPassthManifestTypePlayerInfo"))
    return std::nullopt;
  kx::Dictionary d = body(manifestVer);
  setText(d, "uri", uri);
  if (headerInfo && !headerInfo->empty()) d.set("header", kx::Value(*headerInfo));
  // The "aes" object is added only when at least one of its three fields is set, and each field
  // inside it is optional on its own.
  if (aesModel && (aesModel->model || aesModel->key || aesModel->iv)) {
    kx::Dictionary aes;
    // The model field is written under the key "mode".
    setText(aes, "mode", aesModel->model);
    setText(aes, "key", aesModel->key);
    setText(aes, "iv", aesModel->iv);
    d.set("aes", kx::Value(std::move(aes)));
  }
  d.set("loopMode", kx::Value(loopMode));
  if (monitor && !monitor->isNull()) d.set("monitor", *monitor);
  return getJsonStringWithBodyDict(d);
}

Text ZWAnaPassthTool::getPassthMediaAssetBodyWithManifestType(int32_t type, int64_t manifestVer, const Text& uri,
                                                              const Text& sourceId, int64_t mediaType, const Text& name,
                                                              const Text& director, const Text& actor) {
  if (wrongType(type, ZWPassthManifestTypeMediaAsset, "manifestType is not ZWPassthManifestTypeMediaAsset"))
    return std::nullopt;
  kx::Dictionary d = body(manifestVer);
  setText(d, "uri", uri);
  // The source id travels under the key "id".
  setText(d, "id", sourceId);
  d.set("mediaType", kx::Value(mediaType));
  setText(d, "name", name);
  setText(d, "director", director);
  setText(d, "actor", actor);
  return getJsonStringWithBodyDict(d);
}

Text ZWAnaPassthTool::getPassthHarassBodyWithManifestType(int32_t type, int64_t manifestVer, int64_t st, int64_t std) {
  if (wrongType(type, ZWPassthManifestTypeHarass, "manifestType is not ZWPassthManifestTypeHarass")) return std::nullopt;
  kx::Dictionary d = body(manifestVer);
  d.set("st", kx::Value(st));
  d.set("std", kx::Value(std));
  return getJsonStringWithBodyDict(d);
}

Text ZWAnaPassthTool::getPassthConnectBodyWithManifestType(int32_t type, int64_t manifestVer, const Text& sm) {
  if (wrongType(type, ZWPassthManifestTypeConnect, "manifestType is not ZWPassthManifestTypeConnect")) return std::nullopt;
  // The connect body cannot be sent without a non-empty sm; an absent or empty value answers none.
  if (!sm || sm->empty()) {
    ZWNLOG(ZWNLogLevelError, "sm is nil");
    return std::nullopt;
  }
  kx::Dictionary d = body(manifestVer);
  d.set("sm", kx::Value(*sm));
  return getJsonStringWithBodyDict(d);
}

Text ZWAnaPassthTool::getPassthTaRuInternalUseBodyWithManifestType(int32_t type, int64_t manifestVer,
                                                                   const std::optional<kx::Dictionary>& data) {
  if (wrongType(type, ZWPassthManifestTypeInternalUse, "manifestType is not ZWPassthManifestTypeInternalUse"))
    return std::nullopt;
  // The data dictionary is serialized to JSON text first and then stored as a string, so the frame
  // carries JSON inside JSON. An absent or empty dictionary, or a failed serialization, answers
  // none.
  Text json = data && !data->empty() ? getJsonStringWithBodyDict(*data) : std::nullopt;
  if (!json || json->empty()) {
    ZWNLOG(ZWNLogLevelError, "data is nil");
    return std::nullopt;
  }
  kx::Dictionary d = body(manifestVer);
  d.set("data", kx::Value(*json));
  return getJsonStringWithBodyDict(d);
}

Text ZWAnaPassthTool::getPassthThirdPartyExternalUseBodyWithManifestType(int32_t type, int64_t manifestVer,
                                                                         const Text& appID,
                                                                         const std::optional<kx::Dictionary>& data) {
  if (wrongType(type, ZWPassthManifestTypeExternalUse, "manifestType is not ZWPassthManifestTypeExternalUse"))
    return std::nullopt;
  // appID is checked before data, so a frame missing both logs only the appid message.
  if (!appID || appID->empty()) {
    ZWNLOG(ZWNLogLevelError, "appid is nil");
    return std::nullopt;
  }
  // Same nested encoding as the internal-use body; the receiving side decodes this string again
  // through decodeData.
  Text json = data && !data->empty() ? getJsonStringWithBodyDict(*data) : std::nullopt;
  if (!json || json->empty()) {
    ZWNLOG(ZWNLogLevelError, "data is nil");
    return std::nullopt;
  }
  kx::Dictionary d = body(manifestVer);
  d.set("appID", kx::Value(*appID));
  d.set("data", kx::Value(*json));
  return getJsonStringWithBodyDict(d);
}

Text ZWAnaPassthTool::getPassthIndependentSwchWithManifestType(int32_t type, int64_t manifestVer, bool swch) {
  // The boolean is sent under the BarrageSetting type, and this builder accepts no other type.
  if (wrongType(type, ZWPassthManifestTypeBarrageSetting, "manifestType is not ZWPassthManifestTypeBarrageSetting"))
    return std::nullopt;
  kx::Dictionary d = body(manifestVer);
  d.set("swch", kx::Value(swch));
  return getJsonStringWithBodyDict(d);
}

Text ZWAnaPassthTool::getPassthUserInfoWithManifestType(int32_t type, int64_t manifestVer, const Text& uri,
                                                        const Text& mac, const Text& jobNum, const Text& department) {
  if (wrongType(type, ZWPassthManifestTypeUserInfo, "manifestType is not ZWPassthManifestTypeUserInfo"))
    return std::nullopt;
  kx::Dictionary d = body(manifestVer);
  // uri and mac are left out when empty; jobNumber and department go through
  // escapeContainChineseString before setText.
  setNonEmpty(d, "uri", uri);
  setNonEmpty(d, "mac", mac);
  // Receivers read the sender's platform from this prefix: it stays as they expect it.
  d.set("deviceType", kx::Value(kx::format("macOS-%@", KXCastFoundationTool::getSystemVersion())));
  setText(d, "jobNumber", ZWNSStringFactory::escapeContainChineseString(jobNum));
  setText(d, "department", ZWNSStringFactory::escapeContainChineseString(department));
  return getJsonStringWithBodyDict(d);
}

Text ZWAnaPassthTool::getPassthOfficeServiceInfoWithManifestType(int32_t type, int64_t manifestVer,
                                                                 const std::optional<kx::Array>& serviceInfo,
                                                                 int64_t msgType) {
  if (wrongType(type, ZWPassthManifestTypeOfficeServiceInfo, "manifestType is not ZWPassthManifestTypeOfficeServiceInfo"))
    return std::nullopt;
  kx::Dictionary d = body(manifestVer);
  // "serviceInfos" is written only for a non-empty array; "msgType" is always written.
  if (serviceInfo && !serviceInfo->empty()) d.set("serviceInfos", kx::Value(*serviceInfo));
  d.set("msgType", kx::Value(msgType));
  return getJsonStringWithBodyDict(d);
}

Text ZWAnaPassthTool::getPassthOfficeRemoteDeviceListWithManifestType(int32_t type, int64_t manifestVer, const Text& ip) {
  if (wrongType(type, ZWPassthManifestTypeOfficeRemoteDeviceList,
                "manifestType is not ZWPassthManifestTypeOfficeRemoteDeviceList"))
    return std::nullopt;
  kx::Dictionary d = body(manifestVer);
  // The body may end up holding only manifestVer, when ip is absent or empty.
  setNonEmpty(d, "ip", ip);
  return getJsonStringWithBodyDict(d);
}

Text ZWAnaPassthTool::getPassthEventReverseControlWithManifestType(int32_t type, int64_t manifestVer, const Text& ip) {
  if (wrongType(type, ZWPassthManifestTypeEventReverseControl,
                "manifestType is not ZWPassthManifestTypeEventReverseControl"))
    return std::nullopt;
  kx::Dictionary d = body(manifestVer);
  // Same shape as the remote device list body, under its own manifest type.
  setNonEmpty(d, "ip", ip);
  return getJsonStringWithBodyDict(d);
}

Text ZWAnaPassthTool::getCompletePackageWithHead(const Text& head, const Text& body) {
  // A frame without one of its halves would be refused by every receiver.
  if (!head || !body) return std::nullopt;
  // With head "h" and body "b" this gives "L[[[[[h]]]]]LL[[[[[b]]]]]L", which
  // ZWPassthMarkedSections splits back into "h" and "b".
  return kx::format("L[[[[[%@]]]]]LL[[[[[%@]]]]]L", *head, *body);
}

void ZWAnaPassthTool::analysisPassthData(std::string_view text) {
  // An empty text is ignored without any report to the delegate.
  if (text.empty()) return;
  auto sections = ZWPassthMarkedSections(text);
  // One section, three sections or none at all are reported alike as -5008.
  if (sections.size() != 2) {
    errorAnalysisException(std::nullopt);
    return;
  }
  // Heads are decoded as written first; receivers that escape every slash
  // still decode once the backslashes are dropped.
  auto head = decodeObject(sections.front());
  if (!head) {
    std::string stripped;
    for (char c : sections.front())
      if (c != '\\') stripped += c;
    head = decodeObject(stripped);
  }
  if (!head) {
    errorAnalysisException(std::nullopt);
    return;
  }
  int64_t type = head->at("manifestType").integerValue();
  // The body must also decode as a JSON object, even for types whose handler reads nothing from
  // it.
  auto bodyDict = decodeObject(sections.back());
  if (!bodyDict) {
    errorAnalysisException(std::nullopt);
    return;
  }
  // Only these eight types are handled on receipt; any other type, including the ones the builders
  // produce such as PlayerInfo, is reported as -5007.
  switch (type) {
    case ZWPassthManifestTypeError: responsePassthErrorHeadDic(*head, *bodyDict); break;
    case ZWPassthManifestTypeHarass: responsePassthHarassInfoHeadDic(*head, *bodyDict); break;
    case ZWPassthManifestTypeConnect: responsePassthConnectDic(*head, *bodyDict); break;
    case ZWPassthManifestTypeOfficeDeviceCastState: responsePassthOfficeDeviceCastStateHeadDic(*head, *bodyDict); break;
    case ZWPassthManifestTypeOfficeRemoteDeviceList: responsePassthOfficeRemoteDeviceListHeadDic(*head, *bodyDict); break;
    case ZWPassthManifestTypeEventReverseControl: responsePassthEventReverseControlDic(*head, *bodyDict); break;
    case ZWPassthManifestTypeInternalUse: responsePassthTaRuInternalUseHeadDic(*head, *bodyDict); break;
    case ZWPassthManifestTypeExternalUse: responsePassthExternalUseHeadDic(*head, *bodyDict); break;
    default: errorNotSupporType(type); break;
  }
}

void ZWAnaPassthTool::responsePassthErrorHeadDic(const kx::Dictionary&, const kx::Dictionary& body) {
  int64_t e = body.at("errorCode").integerValue();
  const kx::Value& t = body.at("error");
  // errorCode 1 to 4 maps to -5017 through -5020, so 2 gives -5018; any other value, including 0
  // or a missing code, gives -5016.
  int64_t code = (e >= 1 && e <= 4) ? -5016 - e : -5016;
  // The receiver's text is quoted only up to the log's bound: this error is
  // logged here and again by whoever hears of it, and a frame may carry up to
  // the message bound (megabytes) of it.
  std::string text = t.isNull()     ? std::string("(null)")
                     : t.isString() ? kx::loggableReceived(*t.asString())
                                    : kx::loggableReceived(t.description());
  kx::Error error = passthError(code, kx::format("receiver response errorCode:%zd error:%@ ", e, text));
  ZWNLOG(ZWNLogLevelError, "%@", error);
  if (auto d = delegate.lock()) d->analysisPassthResponseError(error);
}

void ZWAnaPassthTool::responsePassthHarassInfoHeadDic(const kx::Dictionary&, const kx::Dictionary& body) {
  // Both values are copied as integers into the struct, which is passed to the delegate by value.
  ZWPassthHarassInfo info{body.at("st").integerValue(), body.at("std").integerValue()};
  if (auto d = delegate.lock()) d->analysisPassthHarassInfo(info);
}

void ZWAnaPassthTool::responsePassthConnectDic(const kx::Dictionary&, const kx::Dictionary& body) {
  if (auto d = delegate.lock()) d->analysisPassthConnectBodyDic(body);
}

void ZWAnaPassthTool::responsePassthOfficeDeviceCastStateHeadDic(const kx::Dictionary&, const kx::Dictionary& body) {
  // "data" is forwarded as received, whatever its JSON type; the delegate must check it.
  if (auto d = delegate.lock()) d->analysisPassthOfficeDeviceCastStateSync(body.at("data"));
}

void ZWAnaPassthTool::responsePassthOfficeRemoteDeviceListHeadDic(const kx::Dictionary&, const kx::Dictionary& body) {
  if (auto d = delegate.lock()) d->analysisPassthOfficeRemoteDeviceList(body.at("data"));
}

void ZWAnaPassthTool::responsePassthEventReverseControlDic(const kx::Dictionary&, const kx::Dictionary& body) {
  // The whole body dictionary is forwarded, unlike the office handlers, which forward only "data".
  if (auto d = delegate.lock()) d->analysisPassthEventReverseControlBodyDic(body);
}

std::optional<kx::Value> ZWAnaPassthTool::decodeData(const std::string& text) {
  auto v = kx::parseJSON(text);
  if (!v.ok()) {
    // The parser's error is handed on, but errorAnalysisException leaves it out of the report, so
    // the delegate sees a plain -5008.
    errorAnalysisException(v.error());
    return std::nullopt;
  }
  return *v;
}

namespace {
// "data" as text when it is a non-empty string; anything else counts as missing.
std::optional<std::string> nonEmptyText(const kx::Value& v) {
  if (v.isString() && !v.asString()->empty()) return *v.asString();
  return std::nullopt;
}
}  // namespace

void ZWAnaPassthTool::responsePassthTaRuInternalUseHeadDic(const kx::Dictionary& head, const kx::Dictionary& body) {
  // The handler comes from the head, not the body, and is narrowed to 32 bits before it reaches
  // the delegate.
  int32_t handler = static_cast<int32_t>(head.at("handler").integerValue());
  const kx::Value& raw = body.at("data");
  // A data value of the wrong JSON type counts as malformed (-5008), while a missing, null or
  // empty one counts as missing (-5009).
  if (!raw.isNull() && !raw.isString()) {
    errorAnalysisException(std::nullopt);
    return;
  }
  auto data = nonEmptyText(raw);
  if (!data) {
    errorLackParam(std::nullopt);
    return;
  }
  auto decoded = decodeData(*data);
  // decodeData has already reported the failure, so nothing more is sent here.
  if (!decoded) return;
  if (auto d = delegate.lock()) d->analysisPassthInteralData(*decoded, handler);
}

void ZWAnaPassthTool::responsePassthExternalUseHeadDic(const kx::Dictionary& head, const kx::Dictionary& body) {
  int32_t handler = static_cast<int32_t>(head.at("handler").integerValue());
  const kx::Value& raw = body.at("data");
  if (!raw.isNull() && !raw.isString()) {
    errorAnalysisException(std::nullopt);
    return;
  }
  auto data = nonEmptyText(raw);
  auto appID = nonEmptyText(body.at("appID"));
  // Both values must be non-empty strings before the appID is compared; either one missing gives a
  // single -5009.
  if (!data || !appID) {
    errorLackParam(std::nullopt);
    return;
  }
  // Only frames addressed to this application are accepted. The received appID is logged through
  // loggableReceived, which bounds its length.
  if (*appID != kx::host::applicationIdentifier()) {
    errorAppIDError(*appID);
    return;
  }
  // Decoding comes last, so a frame with the wrong appID is refused without its data ever being
  // parsed.
  auto decoded = decodeData(*data);
  if (!decoded) return;
  if (auto d = delegate.lock()) d->analysisPassthExternalData(*decoded, handler);
}

void ZWAnaPassthTool::errorNotSupporType(int64_t type) {
  kx::Error e = passthError(-5007, "data handle not support type");
  // The unsupported type goes to the log only; the delegate receives the fixed -5007 error.
  ZWNLOG(ZWNLogLevelError, "type:%zd,%@,", type, e);
  if (auto d = delegate.lock()) d->analysisPassthReceivedDataError(e);
}

void ZWAnaPassthTool::errorAnalysisException(const std::optional<kx::Error>&) {
  // The decoder's own error stays out of the report, as receivers expect.
  kx::Error e = passthError(-5008, "data handle error analysis exception");
  ZWNLOG(ZWNLogLevelError, "%@", e);
  if (auto d = delegate.lock()) d->analysisPassthReceivedDataError(e);
}

void ZWAnaPassthTool::errorLackParam(const std::optional<std::string>& value) {
  kx::Error e = passthError(-5009, "data handle error lack param");
  // Callers in this file pass none, so only the error itself reaches the log with any content.
  ZWNLOG(ZWNLogLevelError, "%@,%@", value, e);
  if (auto d = delegate.lock()) d->analysisPassthReceivedDataError(e);
}

void ZWAnaPassthTool::errorAppIDError(const std::string& appID) {
  kx::Error e = passthError(-5010, "data handle error appid error");
  ZWNLOG(ZWNLogLevelError, "appId:%@,%@", kx::loggableReceived(appID), e);
  if (auto d = delegate.lock()) d->analysisPassthReceivedDataError(e);
}
