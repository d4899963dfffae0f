#pragma once
// ZWInnerNewCorvexPlayer: has the receiver's own player play one media item
// (video, music, an image by address or as bytes) over an established
// connection session, controls it and follows its progress and state. Each
// item gets a freshly connected player connection with a new session id.
//
// Sound behaviour beyond the wire rules:
// - the monitor-action result reaches the delegate with the player as its
//   first argument, like every other delegate call;
// - the one-second position poll sends nothing while the previous request is
//   still unanswered, so a slow receiver never builds up a queue of polls.
//
// Runs on the framework's run loop; made with std::make_shared.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/run_loop.h"
#include "corvex/ZWCorvexPassthConnection.h"
#include "corvex/ZWCorvexPlayerConnection.h"
#include "corvex/ZWCorvexPlayerItem.h"
#include "corvex/ZWInnerNewCorvexConnection.h"

class ZWInnerNewCorvexPlayer;

class ZWInnerNewCorvexPlayerDelegate {
 public:
  virtual ~ZWInnerNewCorvexPlayerDelegate() = default;
  virtual void innerNewCorvexPlayerOnError(ZWInnerNewCorvexPlayer&, const kx::Error&) {}
  virtual void innerNewCorvexPlayerProgressInfo(ZWInnerNewCorvexPlayer&, const std::shared_ptr<ZWCorvexProgressInfo>&) {}
  virtual void innerNewCorvexPlayerPlayStatus(ZWInnerNewCorvexPlayer&, ZWCorvexPlayState) {}
  virtual void innerNewCorvexPlayerHarassInfo(ZWInnerNewCorvexPlayer&, ZWPassthHarassInfo) {}
  virtual void innerNewCorvexPlayerInternalData(ZWInnerNewCorvexPlayer&, const kx::Value&) {}
  virtual void innerNewCorvexPlayerExternalData(ZWInnerNewCorvexPlayer&, const kx::Value&) {}
  virtual void innerNewCorvexPlayerSetMonitorActionError(ZWInnerNewCorvexPlayer&, const std::optional<kx::Error>&) {}
};

class ZWInnerNewCorvexPlayer : public ZWCorvexPlayerConnectionDelegate,
                               public ZWCorvexReverseSocketControlDelegate,
                               public ZWCorvexPositiveSocketControlDelegate,
                               public ZWCorvexPassthPositiveSocketControlDelegate,
                               public ZWCorvexPassthReverseSocketControlDelegate,
                               public std::enable_shared_from_this<ZWInnerNewCorvexPlayer> {
 public:
  using Text = std::optional<std::string>;
  // The fields of one push report (sessionID, urlID, protocol, status, sn, mt,
  // reu); tests replace the sender.
  using PushReport = std::function<void(const std::vector<Text>& fields)>;

  ZWInnerNewCorvexPlayer() = default;
  ~ZWInnerNewCorvexPlayer() override;
  // Made with make_shared, then initWithInnerCorvexConnection (sets the control delegates).
  static std::shared_ptr<ZWInnerNewCorvexPlayer> initWithInnerCorvexConnection(
      const std::shared_ptr<ZWInnerNewCorvexConnection>& connection);
  void setConnection(const std::shared_ptr<ZWInnerNewCorvexConnection>& connection);

  void play() { playWithItem(item); }
  void playWithItem(const std::shared_ptr<ZWCorvexPlayerItem>& item) { playWithItemAuthorizedCode(item, std::nullopt); }
  void playWithItemAuthorizedCode(const std::shared_ptr<ZWCorvexPlayerItem>& item, const Text& authorizedCode);

  void pause();
  void resumePlay();
  void seekTo(int64_t position);
  void stop();
  void setVolume(int64_t volume);
  void addVolume();
  void reduceVolume();
  void setBackgroundPlay(bool on);

  bool canPassthTaRuData();
  bool canPassthThirdPartyData();
  void passthTaRuInternalUseDataDic(const std::optional<kx::Value>& data, int32_t handlerType);
  void passthThirdPartyExternalUseDataDic(const std::optional<kx::Value>& data, int32_t handlerType,
                                          const std::optional<kx::Value>& targetAppId);

  void disPlayerConnection();
  void playInfoTimerSelector();
  void playStatisticalClick();

  // Push-report media kind ("mt") of a media type.
  static std::string mediaKind(uint64_t mediaType);
  // The answer (code, text) to a received passthrough data error.
  static std::pair<int64_t, std::string> receivedErrorAnswer(int64_t code);

  // Player connection.
  void corvexPlayerConnectionOnError(ZWCorvexPlayerConnection&, const kx::Error&) override;
  void corvexPlayerConnectionDidConnectToDevice(ZWCorvexPlayerConnection&,
                                                const std::shared_ptr<ZWInnerCorvexDeviceModel>&) override;
  // Sockets.
  void corvexPositiveSocketProgress(ZWCorvexPositiveSocket&, const std::shared_ptr<ZWCorvexProgressInfo>&) override;
  void corvexPositiveSocketPlayResponse(ZWCorvexPositiveSocket&) override;
  void corvexReverseSocketPlayState(ZWCorvexReverseSocket&, ZWCorvexPlayState) override;
  void corvexPassthPositiveSocketOnError(ZWCorvexPassthPositiveSocket&, const kx::Error&) override;
  void corvexPassthReverseSocketResponseError(ZWCorvexPassthReverseSocket&, const kx::Error&) override;
  void corvexPassthReverseSocketReceivedDataError(ZWCorvexPassthReverseSocket&, const kx::Error&) override;
  void corvexPassthReverseSocketHarassInfo(ZWCorvexPassthReverseSocket&, ZWPassthHarassInfo) override;
  void corvexPassthReverseSocketInternalData(ZWCorvexPassthReverseSocket&, const kx::Value&, int32_t) override;
  void corvexPassthReverseSocketExternalData(ZWCorvexPassthReverseSocket&, const kx::Value&, int32_t) override;

  const std::shared_ptr<ZWCorvexPlayerConnection>& corvexPlayerConnection();

  // Properties.
  Text urlId;
  std::shared_ptr<kx::Timer> playInfoTimer;
  std::weak_ptr<ZWInnerNewCorvexPlayerDelegate> delegate;
  std::shared_ptr<ZWInnerNewCorvexConnection> connection;
  std::shared_ptr<ZWCorvexPlayerItem> item;
  std::vector<std::shared_ptr<ZWMonitorAction>> monitorActions;
  PushReport pushReport;  // empty: KXMobClick
  double playInfoInterval = 1.0;

 private:
  bool controlsReady();
  void reportError(const kx::Error& error);
  void sendPushReport(const char* sn, bool withReceiver);
  template <class F>
  void withDelegate(F&& f) {
    if (auto d = delegate.lock()) f(*d);
  }
  std::shared_ptr<ZWCorvexPlayerConnection> playerConnection_;
};
