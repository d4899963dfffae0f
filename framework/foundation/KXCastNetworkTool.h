#pragma once
// KXCastNetworkTool: where the cast services are, and the service settings that
// identify this client to them.
//
// Service settings. serviceAppId, serviceTid and serviceUrlList are deployment
// values of the cast-service operator: they are read from the protocol
// settings domain (keys of the same names) unless the embedding application
// sets them for the process with the setters below. serviceToken is a secret:
// it is never read from or written to a settings file; it comes from the
// process (setServiceToken) or from the environment variable KX_SERVICE_TOKEN,
// and it never appears in a log line or an error text.
//
// Endpoints. getUrlStringWithKey looks a name up in serviceUrlList (entries
// {"name", "url"}); a bare host gets "http://" in front. Most names fall back
// to a built-in default base URL, itself a protocol setting "endpoint.<name>".
//
// Every read takes the current value; nothing is cached. Safe from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "foundation/ZWMonitorAction.h"

inline constexpr const char* ZWIMHostKey = "ZWIMHostKey";

class KXCastNetworkTool {
 public:
  // Endpoint lookup in serviceUrlList; none without a usable entry.
  static std::optional<std::string> getUrlStringWithKey(const std::string& name);

  static std::string userapi_interface();
  static std::string switch_interface();
  static std::string videoparse_interface();
  static std::string report_interface();
  static std::string gslb_interface();
  static std::string push_interface();
  static std::string ad_interface();
  static std::string adengine_interface();
  // No default: none means the service is missing and nothing is sent.
  static std::optional<std::string> devicemgr_interface();
  static std::optional<std::string> imdns_interface();

  // The four service settings.
  static std::optional<std::string> serviceAppId();  // none when absent or empty
  static int64_t serviceTid();
  static std::optional<std::string> serviceToken();
  static kx::Array serviceUrlList();

  // Process-wide values that take the place of the configured ones; none
  // returns to the configuration.
  static void setServiceAppId(std::optional<std::string> appId);
  static void setServiceTid(std::optional<int64_t> tid);
  static void setServiceToken(std::optional<std::string> token);
  static void setServiceUrlList(std::optional<kx::Array> list);

  // User id store ("ZWCorvexKit_userID" in the standard user settings).
  static void setUserId(const std::optional<std::string>& userId);
  static std::optional<std::string> getUserId();

  // Medium date and short time of the seconds since 1970. The zone named
  // "Asia/Beijing" is not in the zone database, so the local zone applies.
  static std::string timestampSwitchTime(int64_t seconds, const std::string& formatter = "");

  // The IM-server lookup: asks imdns_interface for the IM host of this client
  // and stores it under ZWIMHostKey (a missing "server" removes it). Does
  // nothing without an application id or an imdns endpoint. The query values
  // are percent-encoded. done (optional) runs on the main run loop after the
  // answer was handled, or at once when nothing was sent.
  static void requestIMServerHost(std::function<void()> done = {});
  static std::optional<std::string> imServerLookupURL();
  // The server the lookup service's answer names ("data"."server"): an empty
  // text when it names none, none (logged) when the answer is not JSON.
  static std::optional<std::string> imServerInAnswer(const kx::Bytes& data);

  // The monitor-action request. The result is delivered by calling selector
  // with the delegate and the error (none on success) on the main run loop;
  // the delegate is held until then. An empty selector gets nothing.
  using MonitorSelector = std::function<void(const std::shared_ptr<void>& delegate, const std::optional<kx::Error>& error)>;
  static void setMonitorActionWithU(const std::optional<std::string>& u, int64_t protocol,
                                    const std::optional<std::string>& URLString,
                                    const std::optional<std::string>& sessionID,
                                    const std::optional<std::string>& urlID,
                                    const std::vector<std::shared_ptr<ZWMonitorAction>>& monitors,
                                    std::shared_ptr<void> delegate, MonitorSelector selector);
  // The request body as it is sent (pretty-printed JSON).
  static std::string monitorActionBody(const std::optional<std::string>& u, int64_t protocol,
                                       const std::optional<std::string>& URLString,
                                       const std::optional<std::string>& sessionID,
                                       const std::optional<std::string>& urlID,
                                       const std::vector<std::shared_ptr<ZWMonitorAction>>& monitors);
  // What an answer of the load-balancing service means for the delegate:
  // none = deliver nothing; otherwise the error to deliver (none inside = success).
  static std::optional<std::optional<kx::Error>> monitorActionResult(const std::optional<kx::Bytes>& data,
                                                                     const std::optional<kx::Error>& error);
};
