#pragma once
// KXMobClick: the usage-report client. Each report is one fire-and-forget GET
// to the report service (KXCastNetworkTool::report_interface + a path). When
// the fields carry "v", the readable query is scrambled with the report
// column order and sent as "v=...&s=..."; the service unscrambles it with the
// same order. Reports go out only while serviceTid is not 0 and serviceAppId
// is present; nothing waits for them and no answer changes anything.
//
// One process-wide client (shareInstance). Reports may be called from any
// thread: the request URL, scrambling included, is built under the client's
// lock; field collection and sending run unlocked. Tests make clients of
// their own and inject the clock and the URL session.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/value.h"
#include "platform/http_client.h"

class KXMobClick {
 public:
  using Text = std::optional<std::string>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static KXMobClick& shareInstance();
  static void setStatics(bool on);
  // Only the app key is used. Logs in once per process (see start()).
  static void startWithAppkey(const Text& appKey, const Text& channel, const Text& version);

  static std::string deviceVersion();
  static std::string networkStatusFromReachability();  // "notReachable" or "WiFi"
  static int getNetworkStatus();                        // 0 not reachable, 1 otherwise
  static std::string md5(const std::string& text);

  KXMobClick();
  KXMobClick(const KXMobClick&) = delete;
  KXMobClick& operator=(const KXMobClick&) = delete;

  // The instance form of startWithAppkey: nothing while isStatics is NO;
  // otherwise takes the app key and, the first time, runs the login report.
  void start(const Text& appKey);

  bool isAuthed();
  bool isNewMonth();
  std::optional<kx::Dictionary> getCommonHeaderWithST(const Text& st, const Text& sn) const;

  void reportLogin();
  void reportBusinessWithSt(const Text& st, const Text& sn, const Text& pos);
  void reportBusinessWithSt(const Text& st, const Text& sn, const Text& pos, const Text& sessionID,
                            const Text& status, const Text& errorType, const Text& errorCode);
  void reportConnWithSn(const Text& sn, const Text& latsettime, const Text& status, const Text& errortype);
  void reportPushWithSessionID(const Text& sessionID, const Text& urlID, const Text& protocol, const Text& status,
                               const Text& sn);
  void reportPushWithSessionID(const Text& sessionID, const Text& urlID, const Text& protocol, const Text& status,
                               const Text& sn, const Text& mt);
  void reportPushWithSessionID(const Text& sessionID, const Text& urlID, const Text& protocol, const Text& status,
                               const Text& sn, const Text& mt, const Text& reu, const Text& rem);
  void reportMirrorWithSessionID(const Text& sessionID, const Text& status);
  void reportLogout();
  void reportRelationWithUlist(const Text& ulist, const Text& mlist);
  void reportRelationWithUlist(const Text& ulist, const Text& mlist, const Text& tch, const Text& ltp,
                               const Text& dlst);

  // Builds the request URL and sends it; a none URL or a failed scramble
  // sends nothing and never calls the completion.
  void reportDataWithURLString(const Text& URLString, const std::optional<kx::Dictionary>& param,
                               kx::URLCompletion completion);
  // The request URL alone; none when nothing would be sent.
  std::optional<std::string> requestURLWithURLString(const Text& URLString,
                                                     const std::optional<kx::Dictionary>& param);

  static std::string loginUrlString();
  static std::string logoutUrlString();
  static std::string heartbeatUrlString();
  static std::string businessUrlString();
  static std::string pushUrlString();
  static std::string mirrorUrlString();
  static std::string connUrlString();
  static std::string relationUrlString();
  static std::string adReportUrlString();

  bool statics() const { return isStatics_.load(); }
  void setStaticsOn(bool on) { isStatics_.store(on); }
  const std::string& authsessionid() const { return authsessionid_; }
  Text appID() const;
  bool authed() const { return isAuthed_.load(); }
  bool newMonth() const { return isNewMonth_.load(); }
  bool isLogin() const { return isLogin_.load(); }

  void setClockForTesting(Clock clock);
  void setURLSessionForTesting(kx::URLSession* session);

 private:
  std::chrono::system_clock::time_point now() const;
  std::string nowText() const;
  kx::Dictionary commonOrEmpty(const Text& st, const Text& sn) const;
  void send(const std::string& URLString, const kx::Dictionary& param, kx::URLCompletion completion = {});

  std::atomic<bool> isStatics_{false};
  std::string authsessionid_;
  mutable std::mutex stateMutex_;
  Text appID_;
  Clock clock_;
  kx::URLSession* session_ = nullptr;
  std::atomic<bool> isAuthed_{false};
  std::atomic<bool> isNewMonth_{false};
  std::atomic<bool> isLogin_{false};
  std::mutex loginMutex_;
  std::mutex lock_;  // the client's lock around building request URLs
};
