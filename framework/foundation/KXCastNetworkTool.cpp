/*
 * Resolves the base URLs of the cast services and holds the client identity sent to them, then
 * builds the IM-server lookup and the Monitor3rd report. An endpoint comes from the service URL
 * list when it has one, otherwise from a protocol-setting default. The app id, tid, token and URL
 * list each check an in-process override first, guarded by one mutex, before reading settings or
 * the environment. requestIMServerHost stores the looked-up IM host in the standard settings,
 * where push_interface reads it. setMonitorActionWithU posts a body from monitorActionBody and
 * passes the outcome from monitorActionResult to the caller's selector.
 */
#include "foundation/KXCastNetworkTool.h"

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/format.h"
#include "base/run_loop.h"
#include "base/settings.h"
#include "base/value_codec.h"
#include "foundation/KXCastFoundationTool.h"
#include "foundation/ZWMutableURLRequest.h"
#include "foundation/ZWRegex.h"
#include "foundation/url_escape.h"
#include "log/ZWNLog.h"
#include "platform/http_client.h"

// Deployment values of the cast-service operator. The defaults identify no
// client, so usage reports stay off until an operator configures them.
KX_PROTOCOL_DEFAULT(serviceAppId, "serviceAppId", "",
                    "application id of this client at the cast services; empty: usage reports off");
KX_PROTOCOL_DEFAULT(serviceTid, "serviceTid", 0, "terminal id assigned by the cast service; 0: usage reports off");
KX_PROTOCOL_DEFAULT(serviceUrlList, "serviceUrlList", kx::Array{},
                    "service endpoints by name: an array of {name, url}; a bare host means http://host");

// Built-in base URLs of the named services ("http://" + host, no path). The
// operator's real hosts are not known to us: the defaults use the reserved
// ".invalid" domain, which never resolves, so nothing leaves the machine for
// a service that was not configured.
KX_PROTOCOL_DEFAULT(endpointUserapi, "endpoint.userapi", "http://userapi.deskbeam.invalid",
                    "built-in base URL of the user service");
KX_PROTOCOL_DEFAULT(endpointSwitch, "endpoint.switch", "http://switch.deskbeam.invalid",
                    "built-in base URL of the switch service");
KX_PROTOCOL_DEFAULT(endpointVideoparse, "endpoint.videoparse", "http://videoparse.deskbeam.invalid",
                    "built-in base URL of the video-parsing service");
KX_PROTOCOL_DEFAULT(endpointReport, "endpoint.report", "http://report.deskbeam.invalid",
                    "built-in base URL of the report service");
KX_PROTOCOL_DEFAULT(endpointGslb, "endpoint.gslb", "http://gslb.deskbeam.invalid",
                    "built-in base URL of the load-balancing service");
KX_PROTOCOL_DEFAULT(endpointPush, "endpoint.push", "http://im.deskbeam.invalid",
                    "built-in base URL of the IM service, used when no IM host was looked up");
KX_PROTOCOL_DEFAULT(endpointAd, "endpoint.ad", "http://ad.deskbeam.invalid", "built-in base URL of the ad service");
KX_PROTOCOL_DEFAULT(endpointAdengine, "endpoint.adengine", "http://adengine.deskbeam.invalid",
                    "built-in base URL of the ad-engine service");

namespace {

// Guards the four overrides below. Each getter copies its override out under the lock and releases
// it before reading settings.
std::mutex g_overrideMutex;
// An unset override means the configured value is used, and a set one wins. For the app id and the
// token, an empty string means none rather than a fallback.
std::optional<std::string> g_appId;
std::optional<int64_t> g_tid;
std::optional<std::string> g_token;
std::optional<kx::Array> g_urlList;

// A list entry wins, otherwise the built-in 'endpoint.<name>' default, so a configured list can
// move one service without touching the others.
std::string namedOrDefault(const char* name) {
  if (auto url = KXCastNetworkTool::getUrlStringWithKey(name)) return *url;
  return kx::protocolSettingString(std::string("endpoint.") + name);
}

}  // namespace

std::optional<std::string> KXCastNetworkTool::getUrlStringWithKey(const std::string& name) {
  for (const kx::Value& entry : serviceUrlList()) {
    const std::string* entryName = entry["name"].asString();
    if (!entryName || *entryName != name) continue;
    const std::string* url = entry["url"].asString();
    if (!url) continue;  // an entry without a url counts as no entry
    if (url->rfind("http", 0) == 0) return *url;
    return kx::format("http://%@", *url);
  }
  return std::nullopt;
}

std::string KXCastNetworkTool::userapi_interface() { return namedOrDefault("userapi"); }
std::string KXCastNetworkTool::switch_interface() { return namedOrDefault("switch"); }
std::string KXCastNetworkTool::videoparse_interface() { return namedOrDefault("videoparse"); }
std::string KXCastNetworkTool::report_interface() { return namedOrDefault("report"); }
std::string KXCastNetworkTool::gslb_interface() { return namedOrDefault("gslb"); }
std::string KXCastNetworkTool::ad_interface() { return namedOrDefault("ad"); }
std::string KXCastNetworkTool::adengine_interface() { return namedOrDefault("adengine"); }
// These two have no built-in default: without a list entry they are none, and imServerLookupURL
// then gives none.
std::optional<std::string> KXCastNetworkTool::devicemgr_interface() { return getUrlStringWithKey("devicemgr"); }
std::optional<std::string> KXCastNetworkTool::imdns_interface() { return getUrlStringWithKey("imdns"); }

// Uses the IM host stored by requestIMServerHost when present, otherwise the built-in endpoint.
std::string KXCastNetworkTool::push_interface() {
  auto host = kx::Settings::standard().string(ZWIMHostKey);
  if (host) return kx::format("http://%@", *host);
  return kx::protocolSettingString("endpoint.push");
}

std::optional<std::string> KXCastNetworkTool::serviceAppId() {
  {
    std::lock_guard lock(g_overrideMutex);
    // An override of empty text means no app id, not the configured one.
    if (g_appId) return g_appId->empty() ? std::nullopt : g_appId;
  }
  std::string id = kx::protocolSettingString("serviceAppId");
  if (id.empty()) return std::nullopt;
  return id;
}

int64_t KXCastNetworkTool::serviceTid() {
  {
    std::lock_guard lock(g_overrideMutex);
    if (g_tid) return *g_tid;
  }
  // The setting defaults to 0, which its description treats as usage reports off.
  return kx::protocolSetting("serviceTid").integerValue();
}

std::optional<std::string> KXCastNetworkTool::serviceToken() {
  {
    std::lock_guard lock(g_overrideMutex);
    if (g_token) return g_token->empty() ? std::nullopt : g_token;
  }
  // Without an override, the token comes only from the environment; an empty variable counts as
  // unset.
  const char* env = std::getenv("KX_SERVICE_TOKEN");
  if (env && *env) return std::string(env);
  return std::nullopt;
}

kx::Array KXCastNetworkTool::serviceUrlList() {
  {
    std::lock_guard lock(g_overrideMutex);
    if (g_urlList) return *g_urlList;
  }
  kx::Value list = kx::protocolSetting("serviceUrlList");
  // A setting that is not an array counts as an empty list.
  if (const kx::Array* a = list.asArray()) return *a;
  return {};
}

void KXCastNetworkTool::setServiceAppId(std::optional<std::string> appId) {
  std::lock_guard lock(g_overrideMutex);
  g_appId = std::move(appId);
}

void KXCastNetworkTool::setServiceTid(std::optional<int64_t> tid) {
  std::lock_guard lock(g_overrideMutex);
  g_tid = tid;
}

void KXCastNetworkTool::setServiceToken(std::optional<std::string> token) {
  std::lock_guard lock(g_overrideMutex);
  g_token = std::move(token);
}

void KXCastNetworkTool::setServiceUrlList(std::optional<kx::Array> list) {
  std::lock_guard lock(g_overrideMutex);
  g_urlList = std::move(list);
}

// An absent id leaves the stored user id as it was; KXCastFoundationTool::getTuid reads the same
// key.
void KXCastNetworkTool::setUserId(const std::optional<std::string>& userId) {
  if (!userId) return;
  kx::Settings::standard().set("ZWCorvexKit_userID", *userId);
}

std::optional<std::string> KXCastNetworkTool::getUserId() {
  return kx::Settings::standard().string("ZWCorvexKit_userID");
}

// The formatter is ignored. The output always uses local time: abbreviated month, unpadded day,
// year, 'at', unpadded 12-hour time, and AM or PM.
std::string KXCastNetworkTool::timestampSwitchTime(int64_t seconds, const std::string& formatter) {
  (void)formatter;
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  // strftime returns 0 when the text does not fit in 64 bytes, which gives an empty string.
  size_t n = std::strftime(buf, sizeof buf, "%b %-d, %Y at %-I:%M %p", &tm);
  return std::string(buf, n);
}

// Needs both an app id and an imdns entry. The uid is cu64, and a missing token is sent as an
// empty value.
std::optional<std::string> KXCastNetworkTool::imServerLookupURL() {
  auto appId = serviceAppId();
  auto base = imdns_interface();
  if (!appId || !base) return std::nullopt;
  // The values are escaped: a token or id holding "&", "=" or "#" must not
  // change which parameters the service reads.
  return *base + "/Author/GetImServer" +
         kx::format("?%@=%@&%@=%@&%@=%@", "uid", kx::escapeQueryValue(KXCastFoundationTool::getCU64()), "appid",
                    kx::escapeQueryValue(*appId), "token", kx::escapeQueryValue(serviceToken().value_or("")));
}

// A parse failure is logged and gives none. A parsed answer without a string at data.server gives
// an empty string, which requestIMServerHost treats as clearing the stored host.
std::optional<std::string> KXCastNetworkTool::imServerInAnswer(const kx::Bytes& data) {
  auto json = kx::parseJSON(data);
  if (!json) {
    ZWNLOG_ERROR("%@", json.error());
    return std::nullopt;
  }
  const kx::Value& server = json.value()["data"]["server"];
  return server.isString() ? *server.asString() : std::string();
}

// done runs once in every case: it is posted to the main run loop when no lookup URL can be built,
// and otherwise called from the session's completion callback.
void KXCastNetworkTool::requestIMServerHost(std::function<void()> done) {
  auto url = imServerLookupURL();
  if (!url) {
    if (done) kx::RunLoop::main().post(std::move(done));
    return;
  }
  kx::URLSession::sharedSession().dataTaskWithURL(
      *url, [done = std::move(done)](std::optional<kx::Bytes> data, auto, std::optional<kx::Error> error) {
        if (error) {
          ZWNLOG_ERROR("%@", *error);
        } else if (!data || data->empty()) {
          ZWNLOG_INFO("data is nil!");
        } else if (auto server = imServerInAnswer(*data)) {
          if (!server->empty()) {
            kx::Settings::standard().set(ZWIMHostKey, kx::Value(*server));
          } else {
            kx::Settings::standard().remove(ZWIMHostKey);
          }
        }
        if (done) done();
      });
}

// Optional fields are left out of the body when absent rather than sent as null. uid, hid, tid,
// prot, ver and monitors are always present; tid is sent as decimal text and prot as a number.
std::string KXCastNetworkTool::monitorActionBody(const std::optional<std::string>& u, int64_t protocol,
                                                 const std::optional<std::string>& URLString,
                                                 const std::optional<std::string>& sessionID,
                                                 const std::optional<std::string>& urlID,
                                                 const std::vector<std::shared_ptr<ZWMonitorAction>>& monitors) {
  kx::Dictionary body;
  auto text = [&body](const char* key, const std::optional<std::string>& value) {
    if (value) body.set(key, *value);
  };
  text("appid", serviceAppId());
  body.set("uid", KXCastFoundationTool::getCU64());
  text("u", u);
  body.set("hid", KXCastFoundationTool::getHid());
  body.set("tid", kx::format("%ld", serviceTid()));
  body.set("prot", protocol);
  // If escapeContainChineseString gives none, the url key is omitted.
  text("url", ZWNSStringFactory::escapeContainChineseString(URLString));
  text("s", sessionID);
  text("uri", urlID);
  body.set("ver", "1.0");
  text("token", serviceToken());
  kx::Array list;
  for (auto& action : monitors) {
    // Null actions are skipped, and an action without a monitor URL is sent with only its sn.
    if (!action) continue;
    kx::Dictionary m;
    m.set("sn", action->type);
    if (action->monitorURLString) m.set("url", *action->monitorURLString);
    list.push_back(std::move(m));
  }
  body.set("monitors", std::move(list));
  // Pretty-printed, with '/' escaped inside strings.
  return kx::toJSON(body, {.pretty = true, .escapeSlashes = true});
}

// An outer none means the answer had no readable status and nothing should reach the delegate; an
// inner none means success. Transport errors pass through and empty data becomes -5000. Listed
// statuses map to -5001 through -5006 with their texts, and any other status except 200 gives
// -5007.
std::optional<std::optional<kx::Error>> KXCastNetworkTool::monitorActionResult(const std::optional<kx::Bytes>& data,
                                                                               const std::optional<kx::Error>& error) {
  if (error) return std::optional<kx::Error>(*error);
  if (!data || data->empty()) {
    return std::optional<kx::Error>(kx::Error::make(kx::ZWCorvexPlayerErrorDomain, -5000, "response no data!"));
  }
  auto json = kx::parseJSON(*data);
  // Answers that are not a JSON object, such as an array, or that lack 'status' end up here.
  if (!json || !json.value().isDictionary() || !json.value().asDictionary()->contains("status")) return std::nullopt;
  int64_t status = json.value()["status"].integerValue();
  struct Entry {
    int64_t status;
    int64_t code;
    const char* text;
  };
  static const Entry table[] = {
      {401, -5002, "参数错误"},       {402, -5003, "认证错误"},          {405, -5001, "服务器错误"},
      {406, -5004, "监测信息推送到电视失败"}, {407, -5005, "监测地址不合法"}, {410, -5006, "token过期"},
  };
  // Checked before the table: status 200 carries no error.
  if (status == 200) return std::optional<kx::Error>();
  for (auto& e : table) {
    if (e.status == status) return std::optional<kx::Error>(kx::Error::make(kx::ZWCorvexPlayerErrorDomain, e.code, e.text));
  }
  return std::optional<kx::Error>(kx::Error::make(kx::ZWCorvexPlayerErrorDomain, -5007, "未知错误"));
}

void KXCastNetworkTool::setMonitorActionWithU(const std::optional<std::string>& u, int64_t protocol,
                                              const std::optional<std::string>& URLString,
                                              const std::optional<std::string>& sessionID,
                                              const std::optional<std::string>& urlID,
                                              const std::vector<std::shared_ptr<ZWMonitorAction>>& monitors,
                                              std::shared_ptr<void> delegate, MonitorSelector selector) {
  std::string json = monitorActionBody(u, protocol, URLString, sessionID, urlID, monitors);
  // Posts the body to the Monitor3rd path of the load-balancing endpoint.
  kx::URLRequest request = ZWMutableURLRequest::requestWithURL(gslb_interface() + "/Monitor3rd", 20, "POST",
                                                               kx::Bytes(json.begin(), json.end()));
  // The callback keeps the delegate alive until the request finishes and only ever passes it to
  // the selector.
  kx::URLSession::sharedSession().dataTaskWithRequest(
      std::move(request), [delegate = std::move(delegate), selector = std::move(selector)](
                              std::optional<kx::Bytes> data, auto, std::optional<kx::Error> error) {
        if (error) ZWNLOG_ERROR("%@", *error);
        auto result = monitorActionResult(data, error);
        if (!result) {
          // Nothing reaches the delegate here, but the fault must not vanish.
          ZWNLOG_ERROR("Monitor3rd answer without a status (%lu bytes)",
                       static_cast<unsigned long>(data ? data->size() : 0));
          return;
        }
        // A transport error is logged above and also passed to the selector; without a selector,
        // the result is dropped.
        if (selector) selector(delegate, *result);
      });
}
