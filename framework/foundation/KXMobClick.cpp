/*
 * A single process-wide client builds statistics reports and sends each one as a GET URL under
 * report_interface. Every report method first checks isAuthed, which needs a non-zero service tid
 * and an app id. Most reports then start from the common header (getCommonHeaderWithST), add their
 * own fields, and pass the dictionary through send and reportDataWithURLString to
 * requestURLWithURLString. That last step turns the dictionary into a query, scrambling it when it
 * holds "v". stateMutex_ guards appID_, the test clock and the test session. loginMutex_ makes
 * start report at most one login, and start does nothing until setStatics(true) has been called.
 */
#include "foundation/KXMobClick.h"

#include <sys/utsname.h>

#include <cstdio>
#include <ctime>

#include "base/digest.h"
#include "base/format.h"
#include "base/host_info.h"
#include "base/settings.h"
#include "foundation/KXCastFoundationTool.h"
#include "foundation/KXCastNetworkTool.h"
#include "foundation/url_escape.h"
#include "log/ZWNLog.h"
#include "platform/reachability.h"

// Registers the default host for the reachability check in getNetworkStatus.
KX_PROTOCOL_DEFAULT(reachabilityHostName, "reachabilityHostName", "www.apple.com",
                    "host whose reachability the login and relation reports name; only the local routing state "
                    "is consulted, the host is neither resolved nor contacted");

namespace {

// Absent and empty text both count as not set.
bool notEmpty(const KXMobClick::Text& t) { return t && !t->empty(); }

// Milliseconds as a double; "%.0f" later prints it without decimals, so 1.5 s after the epoch
// gives "1500".
double millisecondsSince1970(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

}  // namespace

// --- class operations -------------------------------------------------------

KXMobClick& KXMobClick::shareInstance() {
  static KXMobClick* client = new KXMobClick();  // lives until the process ends
  return *client;
}

void KXMobClick::setStatics(bool on) { shareInstance().setStaticsOn(on); }

// channel and version are ignored; only the key reaches start, which stores it as appID_.
void KXMobClick::startWithAppkey(const Text& appKey, const Text& channel, const Text& version) {
  (void)channel;
  (void)version;
  shareInstance().start(appKey);
}

std::string KXMobClick::deviceVersion() { return kx::host::machine(); }

// getNetworkStatus only yields 0 or 1, so any reachable state is reported as "WiFi".
std::string KXMobClick::networkStatusFromReachability() {
  return getNetworkStatus() == 0 ? "notReachable" : "WiFi";
}

// Reads the host name from the protocol setting on each call.
int KXMobClick::getNetworkStatus() {
  return kx::Reachability::isHostReachable(kx::protocolSettingString("reachabilityHostName")) ? 1 : 0;
}

// The MD5 digest as 32 lowercase hex characters.
std::string KXMobClick::md5(const std::string& text) { return kx::hexLower(kx::md5(text)); }

// report_interface is read on every call, so a changed serviceUrlList redirects the next report
// without a restart.
std::string KXMobClick::loginUrlString() { return KXCastNetworkTool::report_interface() + "/logins"; }
std::string KXMobClick::logoutUrlString() { return KXCastNetworkTool::report_interface() + "/logouts"; }
std::string KXMobClick::heartbeatUrlString() { return KXCastNetworkTool::report_interface() + "/alives"; }
std::string KXMobClick::businessUrlString() { return KXCastNetworkTool::report_interface() + "/service"; }
std::string KXMobClick::pushUrlString() { return KXCastNetworkTool::report_interface() + "/push"; }
std::string KXMobClick::mirrorUrlString() { return KXCastNetworkTool::report_interface() + "/mirror"; }
std::string KXMobClick::connUrlString() { return KXCastNetworkTool::report_interface() + "/conn"; }
std::string KXMobClick::relationUrlString() { return KXCastNetworkTool::report_interface() + "/relation"; }
std::string KXMobClick::adReportUrlString() { return KXCastNetworkTool::report_interface() + "/adreport"; }

// --- state ----------------------------------------------------------------

KXMobClick::KXMobClick() {
  // Set once at construction, from the system clock rather than clock_, which is not yet set then.
  // Every common header sends it as "as", so all reports of the process share it.
  authsessionid_ = kx::format("%.0f", millisecondsSince1970(std::chrono::system_clock::now()));
}

KXMobClick::Text KXMobClick::appID() const {
  std::lock_guard lock(stateMutex_);
  return appID_;
}

void KXMobClick::setClockForTesting(Clock clock) {
  std::lock_guard lock(stateMutex_);
  clock_ = std::move(clock);
}

void KXMobClick::setURLSessionForTesting(kx::URLSession* session) {
  std::lock_guard lock(stateMutex_);
  session_ = session;
}

// The test clock, when set, replaces system time for month checks and "ls" timestamps.
std::chrono::system_clock::time_point KXMobClick::now() const {
  std::lock_guard lock(stateMutex_);
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

std::string KXMobClick::nowText() const { return kx::format("%.0f", millisecondsSince1970(now())); }

// appID_ is stored before the login is built, so the login header's "a" carries the new key.
// isLogin_ is set after reportLogin returns, whether or not it sent anything, so a later start
// never reports a login again.
void KXMobClick::start(const Text& appKey) {
  if (!isStatics_.load()) return;
  {
    std::lock_guard lock(stateMutex_);
    appID_ = appKey;
  }
  std::lock_guard lock(loginMutex_);
  if (!isLogin_.load()) {
    reportLogin();
    isLogin_.store(true);
  }
}

// serviceAppId yields none for an empty id, so an empty app id also fails. The result is
// recomputed on each call.
bool KXMobClick::isAuthed() {
  bool authed = KXCastNetworkTool::serviceTid() != 0 && KXCastNetworkTool::serviceAppId().has_value();
  isAuthed_.store(authed);
  return authed;
}

// Compares months 1–12 with the saved one; 0 means none was saved. For example, saved 3 and now
// April gives 4 ≠ 3, so the report is fresh and 4 is stored.
bool KXMobClick::isNewMonth() {
  kx::Settings& settings = kx::Settings::standard();
  int64_t saved = settings.integer("ZWSavedMonthKey");
  time_t t = std::chrono::system_clock::to_time_t(now());
  struct tm local {};
  localtime_r(&t, &local);
  int64_t month = local.tm_mon + 1;
  bool fresh = saved == 0 || saved != month;
  if (fresh) settings.set("ZWSavedMonthKey", month);
  isNewMonth_.store(fresh);
  return fresh;
}

// None only when st or sn is absent; empty texts are kept. "a" falls back to "3002" without an app
// key, tid goes out as decimal text, and "sc" is empty without an app id.
std::optional<kx::Dictionary> KXMobClick::getCommonHeaderWithST(const Text& st, const Text& sn) const {
  if (!st || !sn) return std::nullopt;
  kx::Dictionary d;
  d.set("tid", kx::format("%ld", KXCastNetworkTool::serviceTid()));
  d.set("cu", KXCastFoundationTool::getCU());
  d.set("suc", KXCastFoundationTool::getCU64());
  d.set("v", "2.1");
  d.set("a", appID().value_or("3002"));
  d.set("as", authsessionid_);
  d.set("sc", KXCastNetworkTool::serviceAppId().value_or(""));
  d.set("st", *st);
  d.set("sn", *sn);
  d.set("hid", KXCastFoundationTool::getHid());
  d.set("rsv", KXCastFoundationTool::getSDKVersion());
  return d;
}

// A missing st or sn gives an empty header rather than no report, so the report still goes out
// with its own fields only.
kx::Dictionary KXMobClick::commonOrEmpty(const Text& st, const Text& sn) const {
  return getCommonHeaderWithST(st, sn).value_or(kx::Dictionary());
}

// --- reports --------------------------------------------------------------

void KXMobClick::reportLogin() {
  if (!isAuthed()) return;
  // isNewMonth stores the current month, so only the first login in a new month carries the device
  // fields below.
  bool newMonth = isNewMonth();
  kx::Dictionary d = commonOrEmpty("5", "1");
  std::string idfa = KXCastFoundationTool::getIDFA();
  if (!idfa.empty()) d.set("id", idfa);

  auto languages = kx::host::preferredLanguages();
  const std::pair<const char*, std::string> deviceInfo[] = {
      {"cml", deviceVersion()},
      {"cav", kx::host::shortVersion()},
      {"l", languages.empty() ? std::string() : languages.front()},
      {"pk", kx::host::applicationIdentifier()},
  };
  kx::Settings& settings = kx::Settings::standard();
  // Each value is cached under "kDeviceInfo_<field>" and written only when it changed. It is added
  // to the report only in a new month and when non-empty.
  for (auto& [field, value] : deviceInfo) {
    std::string key = std::string("kDeviceInfo_") + field;
    if (settings.string(key) != value) settings.set(key, value);
    if (newMonth && !value.empty()) d.set(field, value);
  }
  d.set("n", networkStatusFromReachability());
  send(loginUrlString(), d);
}

void KXMobClick::reportBusinessWithSt(const Text& st, const Text& sn, const Text& pos) {
  reportBusinessWithSt(st, sn, pos, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

void KXMobClick::reportBusinessWithSt(const Text& st, const Text& sn, const Text& pos, const Text& sessionID,
                                      const Text& status, const Text& errorType, const Text& errorCode) {
  if (!isAuthed()) return;
  // At least one of st and sn must be non-empty. With st "x" and sn absent, the header is empty
  // and only the fields below are sent.
  if (!notEmpty(st) && !notEmpty(sn)) return;
  kx::Dictionary d = commonOrEmpty(st, sn);
  // Pointers to the arguments; each field is added only when its text is non-empty.
  const std::pair<const char*, const Text*> own[] = {
      {"pos", &pos}, {"s", &sessionID}, {"sta", &status}, {"et", &errorType}, {"ec", &errorCode}};
  for (auto& [key, value] : own) {
    if (notEmpty(*value)) d.set(key, **value);
  }
  std::string appVersion = KXCastFoundationTool::getAppVersion();
  if (!appVersion.empty()) d.set("akv", appVersion);
  send(businessUrlString(), d);
}

void KXMobClick::reportConnWithSn(const Text& sn, const Text& latsettime, const Text& status, const Text& errortype) {
  if (!isAuthed()) return;
  // "ls" is the current time in milliseconds as text. Missing lt and sta go out as empty, and et
  // is added whenever it is present, even if empty.
  kx::Dictionary d = commonOrEmpty("3", sn);
  d.set("ls", nowText());
  d.set("lt", latsettime.value_or(""));
  d.set("sta", status.value_or(""));
  if (errortype) d.set("et", *errortype);
  send(connUrlString(), d);
}

void KXMobClick::reportPushWithSessionID(const Text& sessionID, const Text& urlID, const Text& protocol,
                                         const Text& status, const Text& sn) {
  reportPushWithSessionID(sessionID, urlID, protocol, status, sn, std::nullopt, std::nullopt, std::nullopt);
}

void KXMobClick::reportPushWithSessionID(const Text& sessionID, const Text& urlID, const Text& protocol,
                                         const Text& status, const Text& sn, const Text& mt) {
  reportPushWithSessionID(sessionID, urlID, protocol, status, sn, mt, std::nullopt, std::nullopt);
}

void KXMobClick::reportPushWithSessionID(const Text& sessionID, const Text& urlID, const Text& protocol,
                                         const Text& status, const Text& sn, const Text& mt, const Text& reu,
                                         const Text& rem) {
  if (!isAuthed()) return;
  kx::Dictionary d = commonOrEmpty("1", sn);
  d.set("ls", nowText());
  d.set("s", sessionID.value_or(""));
  d.set("uri", urlID.value_or(""));
  d.set("p", protocol.value_or(""));
  // Serial "1" adds mt (default "102"), dt "101" and bid. The IDFA goes in as "cm" only when the
  // protocol is also "1".
  bool firstSerial = sn && *sn == "1";
  if (firstSerial && protocol && *protocol == "1") {
    std::string idfa = KXCastFoundationTool::getIDFA();
    if (!idfa.empty()) d.set("cm", idfa);
  }
  d.set("sta", status.value_or(""));
  d.set("reu", reu.value_or(""));
  d.set("rem", rem.value_or(""));
  if (firstSerial) {
    d.set("mt", mt.value_or("102"));
    d.set("dt", "101");
    d.set("bid", KXCastFoundationTool::getBssid().value_or(""));
  }
  send(pushUrlString(), d, [](std::optional<kx::Bytes>, std::optional<kx::URLResponse>, std::optional<kx::Error> error) {
    std::string line = kx::format("error:%@", error) + "\n";
    std::fputs(line.c_str(), stderr);
  });
}

void KXMobClick::reportMirrorWithSessionID(const Text& sessionID, const Text& status) {
  if (!isAuthed()) return;
  // Mirror reports use st "2", sn "2" and p "2"; login uses st "5" with sn "1", logout sn "3".
  kx::Dictionary d = commonOrEmpty("2", "2");
  d.set("ls", nowText());
  d.set("s", sessionID.value_or(""));
  d.set("p", "2");
  d.set("sta", status.value_or(""));
  send(mirrorUrlString(), d);
}

void KXMobClick::reportLogout() {
  if (!isAuthed()) return;
  send(logoutUrlString(), commonOrEmpty("5", "3"));
}

void KXMobClick::reportRelationWithUlist(const Text& ulist, const Text& mlist) {
  reportRelationWithUlist(ulist, mlist, std::nullopt, std::nullopt, std::nullopt);
}

void KXMobClick::reportRelationWithUlist(const Text& ulist, const Text& mlist, const Text& tch, const Text& ltp,
                                         const Text& dlst) {
  if (!isAuthed()) return;
  // The relation report builds its own fields instead of the common header. Here tid is a number,
  // and appid is the leading integer of the app id text.
  kx::Dictionary d;
  auto text = [&d](const char* key, const Text& value) {
    if (value) d.set(key, *value);
  };
  d.set("v", "2.1");
  d.set("tid", KXCastNetworkTool::serviceTid());
  d.set("cu", KXCastFoundationTool::getCU());
  d.set("suc", KXCastFoundationTool::getCU64());
  std::string idfa = KXCastFoundationTool::getIDFA();
  if (!idfa.empty()) d.set("id", idfa);
  d.set("cut", 2);
  d.set("appid", kx::leadingInteger(KXCastNetworkTool::serviceAppId().value_or("")));
  kx::Value tuid = KXCastFoundationTool::getTuid();
  // tuid is left out when null or an empty string.
  if (!tuid.isNull() && !(tuid.isString() && tuid.asString()->empty())) d.set("tuid", tuid);
  text("ulist", ulist);
  text("mlist", mlist);
  int network = getNetworkStatus();
  d.set("n", network);
  text("tch", tch);
  text("ltp", ltp);
  text("dlst", dlst);
  // Wi-Fi identity and local IP are added only when getNetworkStatus reported 1.
  if (network == 1) {
    text("bssid", KXCastFoundationTool::getBssid());
    text("bss_wifi", KXCastFoundationTool::getWifiName());
    std::string ip = KXCastFoundationTool::getDeviceIPAddress();
    if (!ip.empty()) d.set("lip", ip);
  }
  send(relationUrlString(), d);
}

// --- sending --------------------------------------------------------------

std::optional<std::string> KXMobClick::requestURLWithURLString(const Text& URLString,
                                                               const std::optional<kx::Dictionary>& param) {
  // Without a URL nothing is built or sent; without parameters the URL goes out unchanged. lock_
  // serializes URL building.
  if (!URLString) return std::nullopt;
  std::lock_guard lock(lock_);
  if (!param) return *URLString;
  // Every field except v is joined as key=value&, the final & is dropped, and the result is
  // scrambled with the "reportColumnOrder" setting. Only v and the percent-escaped scrambled text
  // reach the URL. When the scrambler returns none, the error is logged and nothing is sent.
  if (const kx::Value* v = param->find("v")) {
    std::string query;
    for (auto& [key, value] : *param) {
      if (key == "v") continue;
      query += kx::format("%@=%@&", key, value);
    }
    if (!query.empty()) query.pop_back();
    auto scrambled = KXCastFoundationTool::cylindricalDisplacementEncryptWithString(
        query.empty() ? std::nullopt : std::optional<std::string>(query), kx::protocolSettingString("reportColumnOrder"));
    if (!scrambled) {
      ZWNLOG_ERROR("加密失败！");
      return std::nullopt;
    }
    return *URLString + "?" + kx::format("v=%@&s=%@", *v, kx::percentEscape(*scrambled, kx::kReportQueryEscaped));
  }
  // Values are not escaped; every space in the whole URL, base included, becomes '_'. For example,
  // base plus {"a":"b c"} gives "base?a=b_c".
  std::string url = *URLString + "?";
  for (auto& [key, value] : *param) url += kx::format("%@=%@&", key, value);
  url.pop_back();  // the last "&", or the "?" itself when there are no fields
  for (char& c : url) {
    if (c == ' ') c = '_';
  }
  return url;
}

void KXMobClick::reportDataWithURLString(const Text& URLString, const std::optional<kx::Dictionary>& param,
                                         kx::URLCompletion completion) {
  auto url = requestURLWithURLString(URLString, param);
  if (!url) return;
  kx::URLSession* session;
  {
    std::lock_guard lock(stateMutex_);
    // The pointer is copied under the lock and used outside it; the session is not owned here.
    session = session_ ? session_ : &kx::URLSession::sharedSession();
  }
  session->dataTaskWithURL(*url, std::move(completion));
}

void KXMobClick::send(const std::string& URLString, const kx::Dictionary& param, kx::URLCompletion completion) {
  // An empty completion is replaced by one that does nothing, so the data task always gets a
  // callable.
  if (!completion) completion = [](auto, auto, auto) {};
  reportDataWithURLString(URLString, param, std::move(completion));
}
