#pragma once
// KXDeskbeam: the casting framework's public entry. One process-wide object
// through which a client configures the cast service and the cast options,
// starts a cast by cast code or by receiver model, stops it and learns what
// happens through KXDeskbeamDelegate.
//
// Threads: the facade belongs to the framework's main run loop. Every
// operation is to be called on that loop's thread (the add-ons post their
// calls onto it); results decided at once reach the block before the call
// returns, later ones arrive on the same loop. Only the log-line delegate
// method is called on other threads (whichever thread logs), and the two
// audio-driver operations block their caller, so they refuse the loop thread.
//
// The neighbours the facade drives (mirroring controller, cast-service
// lookup, event server, discovery, local publisher, display-sleep inhibitor,
// client-information order) are reached through KXDeskbeamEnvironment, so
// tests can put fakes in their place; sharedDeskbeam() uses the real ones.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/observable.h"
#include "base/value.h"
#include "log/ZWNLogFile.h"

// Posted once a second while streaming with the number of queued video
// packets as the notification's object (the mirror session posts it).
extern const char* const kKXDeskbeamVideoCacheFrameNumberNotification;

namespace kx {

class KXServiceModel;
class RunLoop;
struct KXDeskbeamEnvironment;
class KXDeskbeamMirrorControl;
class KXDeskbeamServiceSearch;

namespace platform {
class DisplaySleepInhibitor;
}

using KXServiceModelRef = std::shared_ptr<KXServiceModel>;
// Start and stop completions: (YES, none) on success, (NO, error) otherwise.
using KXDeskbeamCompleteBlock = std::function<void(bool ok, const std::optional<Error>& error)>;
// Discovery: the whole current list after every change.
using KXDeskbeamSearchBlock = std::function<void(const std::vector<KXServiceModelRef>& list)>;

enum KXDeskbeamErrorCode : int64_t {
  KXDeskbeamErrorCodeNoScreenRecordAuthorize = 4009,
  KXDeskbeamErrorCodeCastCodeEmpty = 4041,
  KXDeskbeamErrorCodeCastCodeLength = 4042,
  KXDeskbeamErrorCodeServiceAddressMissing = 4043,
  KXDeskbeamErrorCodeServiceRequestFailed = 4044,
  KXDeskbeamErrorCodeCastCodeRule = 4045,
  KXDeskbeamErrorCodeServiceAnswerIncomplete = 4046,
};

// The facade's delegate. Every method is optional (empty default body); the
// facade holds the delegate weakly. Methods 1–8 arrive on the main run loop,
// deskbeamLogOutput on whatever thread wrote the line.
class KXDeskbeamDelegate {
 public:
  virtual ~KXDeskbeamDelegate() = default;
  virtual void deskbeamDisconnect() {}
  virtual void deskbeamOccupy() {}
  virtual void deskbeamReceivedUserStop() {}
  virtual void deskbeamPrepareCastReceivingDevice(const KXServiceModelRef& /*device*/, bool /*supportAddRemote*/) {}
  virtual void deskbeamAddRemoteDeviceCastSuccessful(const KXServiceModelRef& /*device*/) {}
  virtual void deskbeamAddRemoteDeviceCastFailure(const KXServiceModelRef& /*device*/, const Error& /*error*/) {}
  virtual void deskbeamRemoveRemoteDeviceCastOrNormalDisconnectSuccessful(const KXServiceModelRef& /*device*/) {}
  virtual void deskbeamRemoteDeviceCastAbnormalDisconnect(const KXServiceModelRef& /*device*/, const Error& /*error*/) {}
  virtual void deskbeamLogOutput(const std::string& /*line*/, unsigned /*level*/) {}
};

class KXDeskbeam : public std::enable_shared_from_this<KXDeskbeam> {
 public:
  static constexpr const char* kSDKVersion = "2.3.8";
  static constexpr double kOccupyResetSeconds = 2.0;
  static constexpr double kClientInfoOrderTimeout = 15.0;

  // The process-wide facade on the main run loop, created on the first call
  // (from any thread) with the real neighbours.
  static KXDeskbeam& sharedDeskbeam();
  // A facade of its own over the given neighbours (tests). Creation switches
  // framework logging off, as the shared one's does.
  static std::shared_ptr<KXDeskbeam> makeWithEnvironment(std::shared_ptr<KXDeskbeamEnvironment> env);
  ~KXDeskbeam();
  KXDeskbeam(const KXDeskbeam&) = delete;
  KXDeskbeam& operator=(const KXDeskbeam&) = delete;

  // --- configuration ------------------------------------------------------
  void setServiceIp(const std::optional<std::string>& host, int64_t servicePort, const std::optional<std::string>& userId,
                    const std::optional<std::string>& department, bool isHttpsRequest);
  uint64_t supportCastCodeType() const { return supportCastCodeType_; }
  void setSupportCastCodeType(uint64_t rule) { supportCastCodeType_ = rule; }
  bool isLogEnable() const { return isLogEnable_; }
  void setIsLogEnable(bool on);
  uint64_t logOutputStyle() const { return logOutputStyle_.load(); }
  void setLogOutputStyle(uint64_t style);
  bool enableSystemCast() const { return enableSystemCast_; }
  void setEnableSystemCast(bool on);
  // Read from any thread (the reverse-control clients read it on their queues).
  int64_t castWindowId() const { return castWindowId_.load(); }
  void setCastWindowId(int64_t windowId);
  bool isOpenUdpSend() const { return isOpenUdpSend_; }
  void setIsOpenUdpSend(bool on) { isOpenUdpSend_ = on; }
  bool isOccupyCast() const { return isOccupyCast_; }
  void setIsOccupyCast(bool on) { isOccupyCast_ = on; }
  std::shared_ptr<KXDeskbeamDelegate> delegate() const;
  void setDelegate(const std::shared_ptr<KXDeskbeamDelegate>& delegate);

  // --- discovery -----------------------------------------------------------
  void searchServiceCompleteBlock(KXDeskbeamSearchBlock block);
  void stopSearchService();

  // --- cast ----------------------------------------------------------------
  void startSunnexWithCastCode(const Value& code, KXDeskbeamCompleteBlock completeBlock);
  void startSunnexWithCastCode(const std::string& code, KXDeskbeamCompleteBlock completeBlock) {
    startSunnexWithCastCode(Value(code), std::move(completeBlock));
  }
  void startSunnexWithServiceModel(const KXServiceModelRef& model, KXDeskbeamCompleteBlock completeBlock);
  void stopSunnexCompleteBlock(KXDeskbeamCompleteBlock completeBlock);
  bool isCasting() const { return isCasting_.get(); }
  // Observers of the facade's cast state (old, new), on the main run loop.
  Observable<bool>& isCastingProperty() { return isCasting_; }
  KXServiceModelRef serviceModel() const;

  // --- extra receivers, pausing, windows, sound --------------------------
  void addCastRemoteDevice(const KXServiceModelRef& model, std::optional<Error>* error);
  void removeCastRemoteDevice(const KXServiceModelRef& model, std::optional<Error>* error);
  void removeAllCastRemoteDevice();
  std::vector<KXServiceModelRef> allAddRemoteDeviceAry() const;
  std::vector<KXServiceModelRef> allCastingRemoteDeviceAry() const;
  void suspendCast();
  void continueCast();
  Array getCanCastAllAppWindowInfo();
  bool isSupportCastSystemSound();
  // Block the caller while the privileged installer runs; refused (NO) on
  // the main run loop's thread, which must never wait for a prompt.
  bool installAudioDriver();
  bool uninstallAudioDriver();
  void setValueForOption(const Value& value, const std::string& option);
  void audioModel(const Value& number);

  // --- key-value access (the cast-service client and the add-on use it) ---
  // Readable keys: every property of the facade by its name. Returns null for
  // a key the facade does not have.
  Value valueForKey(const std::string& key) const;
  // Writable keys: the configuration properties (through their setters),
  // "userId", "serviceIpAddress", "servicePort", "isHttpsRequest",
  // "reconnectCount". False, and nothing changes, for any other key.
  bool setValueForKey(const Value& value, const std::string& key);
  static const std::vector<std::string>& writableKeys();

  // --- further properties --------------------------------------------------
  std::optional<std::string> serviceIpAddress() const { return serviceIpAddress_; }
  int64_t servicePort() const { return servicePort_; }
  std::optional<std::string> userId() const { return userId_; }
  bool isHttpsRequest() const { return isHttpsRequest_; }
  const std::string& publishServiceSuffixStr() const { return publishServiceSuffixStr_; }
  const std::string& publishServiceDeviceId() const { return publishServiceDeviceId_; }
  bool initiativeDisconnect() const { return initiativeDisconnect_; }
  KXServiceModelRef lastServiceModel() const;
  uint32_t assertionID() const { return assertionID_; }
  // Whether an address is that of the current or the last receiver (the
  // event server takes events only from those). Main run loop.
  bool isCurrentOrLastReceiverAddress(const std::string& address) const;
  // The event server's listening port (creating the server on first use).
  uint16_t receiveServicePort();

  // --- receiver events (from the event server, main run loop) -------------
  void castReceiveServiceReceivedOccupy();
  void castReceiveServiceReceivedUserStop();
  void respondReceivNetwork(int64_t delay);

  // --- mirroring controller's delegate (passed on to the facade's) --------
  void deskbeamPrepareCastReceivingDevice(const KXServiceModelRef& device, bool supportAddRemote);
  void deskbeamAddRemoteDeviceCastSuccessful(const KXServiceModelRef& device);
  void deskbeamAddRemoteDeviceCastFailure(const KXServiceModelRef& device, const Error& error);
  void deskbeamRemoveRemoteDeviceCastOrNormalDisconnectSuccessful(const KXServiceModelRef& device);
  void deskbeamRemoteDeviceCastAbnormalDisconnect(const KXServiceModelRef& device, const Error& error);

  // --- logging ---------------------------------------------------------------
  // The log target: any thread.
  void reportDeskbeamLogOutput(const std::string& line, unsigned level);
  void initLogFileHandle();
  // Path of the current style-2 log file; empty when none is open.
  std::string logFilePath() const;

  // --- begin and end of a cast, client-information order -----------------
  void startTaruCastSuccessful();
  void endTaruCastSuccessful();
  void reportClientInfoOrderFromReciver();
  // The order's dictionary (stage, media, info).
  Dictionary clientInfoOrder();

  // --- operations nothing calls ---------------------------------------------
  bool autoReconnect();
  void pauseCastCompleteBlock(KXDeskbeamCompleteBlock completeBlock);
  void continueCastCompleteBlock(KXDeskbeamCompleteBlock completeBlock);
  static bool inTheSameWifi(const std::string& a, const std::string& b);
  bool isIsCasting();
  static std::string get17DeviceIdString();
  // Decimal text of a draw in 0..999 (the publisher's name suffix).
  static std::string makePublishServiceSuffixStr();

  // Releases the display-sleep inhibitor if held (also run at process end).
  void releaseDisplaySleepInhibitor();

  // The process-wide occupy flag (0 or 1), for tests.
  static int occupyFlag();
  static void resetOccupyFlagForTesting();

 private:
  explicit KXDeskbeam(std::shared_ptr<KXDeskbeamEnvironment> env);
  void initCastParam();
  void addObserver();
  void observeIsMirroring(bool oldValue, bool newValue);
  void startByModelCompleted(const KXServiceModelRef& model, bool ok, const std::optional<Error>& error,
                             const KXDeskbeamCompleteBlock& block);
  void answerLookup(const std::string& code, int64_t result, const KXServiceModelRef& model,
                    const std::optional<Error>& error, const KXDeskbeamCompleteBlock& block);
  void stopPublisher();
  template <class F>
  void withDelegate(F&& fn) const;

  std::shared_ptr<KXDeskbeamEnvironment> env_;
  uint64_t observationToken_ = 0;

  Observable<bool> isCasting_{false};
  mutable std::mutex delegateMutex_;
  std::weak_ptr<KXDeskbeamDelegate> delegate_;
  std::atomic<int64_t> castWindowId_{0};
  uint64_t supportCastCodeType_ = 0;
  bool isLogEnable_ = false;
  std::atomic<uint64_t> logOutputStyle_{0};
  bool isOpenUdpSend_ = false;
  bool isOccupyCast_ = false;
  bool enableSystemCast_ = false;

  KXServiceModelRef serviceModel_;
  std::optional<std::string> serviceIpAddress_;
  int64_t servicePort_ = 0;
  std::optional<std::string> userId_;
  bool isHttpsRequest_ = false;
  std::string publishServiceSuffixStr_;
  std::string publishServiceDeviceId_;
  bool initiativeDisconnect_ = false;
  int64_t reconnectCount_ = 0;
  KXServiceModelRef lastServiceModel_;
  uint32_t assertionID_ = 0;
  std::unique_ptr<KXDeskbeamServiceSearch> searchServiceTool_;

  // Style-2 log file: each line and its "\r\n" written as one unit, the file
  // bounded in size; the console (style 1) holds back floods of one line.
  mutable std::mutex logFileMutex_;
  ZWNLogFile logFile_;
  std::string logFilePath_;
  ZWNLogRepeatFilter consoleRepeats_;
};

}  // namespace kx

using kx::KXDeskbeam;
using kx::KXDeskbeamDelegate;
