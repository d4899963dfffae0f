#pragma once
// KXWebInterface: the framework's client of the on-premises cast service (a
// directory that turns cast codes into receivers, lists receivers by keyword
// and logs an administrator in) and of the receivers' guest-mode switch.
//
// Class operations only, no state. Every operation reads the cast-service
// configuration from the registered facade (KXCastServiceFacade) at the moment
// of the call and returns at once. Failures found before anything is sent
// (no address configured, bad arguments) call the completion synchronously on
// the caller's thread; every other outcome calls it later on the main run
// loop. Each completion is called exactly once.
//
// Requests are plain URL-session requests (libcurl) with certificate and host
// checks always on; each request runs in a session of its own, which ends
// with its one task. The guest mode at the receiver and the normal mode run
// their requests from a worker thread, one at a time, never from the run loop.
//
// Secrets: the administrator's password and tokens (the login's answer and the
// signing token of the cast-code lookup) are never written to a log line or
// put into an error text.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kx {

class KXServiceModel;

class KXWebInterface {
 public:
  // (result code, receiver or none, error or none)
  using CastReceiveInfoBlock =
      std::function<void(int64_t result, std::shared_ptr<KXServiceModel> model, std::optional<Error> error)>;
  // (success, total, receivers or none, error or none)
  using MatchDeviceBlock = std::function<void(bool ok, int64_t total,
                                              std::optional<std::vector<std::shared_ptr<KXServiceModel>>> models,
                                              std::optional<Error> error)>;
  // (success, token or none, error or none)
  using AdminAuthBlock =
      std::function<void(bool ok, std::optional<std::string> token, std::optional<Error> error)>;
  // (success, error or none)
  using ModeBlock = std::function<void(bool ok, std::optional<Error> error)>;
  // (result code, error or none)
  using ReportBlock = std::function<void(int64_t result, std::optional<Error> error)>;

  // Cast-code lookup: 200 with a complete receiver (its codeNumber the typed
  // code), 222 with an incomplete one, 221 for a code the service does not
  // know, the service's status with 4046 for other statuses, 400 without an
  // answer; 400 with 4043 at once when no address is configured.
  static void requestCastReceiveInfoWithCastCode(const std::string& castCode, CastReceiveInfoBlock completeBlock);

  // Receiver search: checks its arguments (4100 empty keyword, 4101 page below
  // 1, 4102 page size below 1), then runs requestCastReceiveServiceAryWithKeyword.
  static void matchDeviceServiceModelWith(const std::string& keyword, int64_t page, int64_t pageNumber,
                                          MatchDeviceBlock completeBlock);
  // The receiver search without the argument checks.
  static void requestCastReceiveServiceAryWithKeyword(const std::string& keyword, int64_t page, int64_t pageNumber,
                                                      MatchDeviceBlock completeBlock);

  // Administrator login; the token is what guest mode needs.
  static void adminAuthWithName(const std::string& name, const std::string& password, AdminAuthBlock completeHandler);

  // Guest mode on, through the cast service (the receiver by its address and
  // agent port, with the administrator's token).
  static void setGuestModeWithServiceModel(std::shared_ptr<KXServiceModel> serviceModel, const std::string& token,
                                           ModeBlock completeHandler);
  // Guest mode on, sent to the receiver's agent port itself (the token is not used).
  static void setGuestModeWithServiceModelWayTwo(std::shared_ptr<KXServiceModel> serviceModel,
                                                 const std::string& token, ModeBlock completeHandler);
  // Normal mode, sent to the receiver the six-digit code names, whose control
  // port is searched from 30000 to 30010; the first JSON answer ends the search.
  static void setNormalModeWithCastCode(const std::string& castCode, ModeBlock completeHandler);

  // Reports this client to the facade's current receiver (HTTPS): 200 when the
  // receiver answered with its "mac", else 400; 0 with 4043 at once when the
  // receiver has no address.
  static void reportClientInfoCompleteBlock(ReportBlock completeBlock);
};

}  // namespace kx

using kx::KXWebInterface;
