/*
 * Plays one media item at a time on a receiver through a session object that is already connected.
 * playWithItemAuthorizedCode checks the item and the session, derives a media id and sends
 * optional passthrough headers. It then opens the lazily made player connection with a fresh
 * session id. When that connection reaches the device, the item is sent, position polling starts
 * for some media types and a click report goes out. Control calls use the player connection's
 * positive socket only while both connections are up, and socket events are forwarded to the
 * weakly held delegate.
 */
#include "corvex/ZWInnerNewCorvexPlayer.h"

#include "base/host_info.h"
#include "foundation/KXCastFoundationTool.h"
#include "foundation/KXCastNetworkTool.h"
#include "foundation/KXMobClick.h"
#include "log/ZWNLog.h"

// Stops the repeating poll; the timer callback holds only a weak pointer, so a tick that still
// fires after destruction finds nothing to lock.
ZWInnerNewCorvexPlayer::~ZWInnerNewCorvexPlayer() {
  if (playInfoTimer) playInfoTimer->invalidate();
  ZWNLOG_INFO("%s", "~ZWInnerNewCorvexPlayer");
}

// setConnection calls shared_from_this, so the player must already be owned by a shared_ptr;
// making it with make_shared first keeps that order.
std::shared_ptr<ZWInnerNewCorvexPlayer> ZWInnerNewCorvexPlayer::initWithInnerCorvexConnection(
    const std::shared_ptr<ZWInnerNewCorvexConnection>& connection) {
  auto player = std::make_shared<ZWInnerNewCorvexPlayer>();
  player->setConnection(connection);
  return player;
}

// Makes this player the control delegate of both passthrough sockets, which is how passthrough
// errors, harass info and data reach the handlers at the end of this file. A null session clears
// the stored one and registers nothing.
void ZWInnerNewCorvexPlayer::setConnection(const std::shared_ptr<ZWInnerNewCorvexConnection>& c) {
  connection = c;
  if (!c) return;
  auto self = shared_from_this();
  c->passthConnection()->passthPositiveSocket()->controlDelegate =
      std::static_pointer_cast<ZWCorvexPassthPositiveSocketControlDelegate>(self);
  c->passthConnection()->passthReverseSocket()->controlDelegate =
      std::static_pointer_cast<ZWCorvexPassthReverseSocketControlDelegate>(self);
}

// Created on first use and kept for the player's life; later plays reuse this object and change
// only its session id and uuid. Its connection delegate and both socket control delegates are this
// player.
const std::shared_ptr<ZWCorvexPlayerConnection>& ZWInnerNewCorvexPlayer::corvexPlayerConnection() {
  if (!playerConnection_) {
    playerConnection_ = std::make_shared<ZWCorvexPlayerConnection>(
        nullptr, std::static_pointer_cast<ZWCorvexPlayerConnectionDelegate>(shared_from_this()));
    playerConnection_->corvexPositiveSocket()->controlDelegate =
        std::static_pointer_cast<ZWCorvexPositiveSocketControlDelegate>(shared_from_this());
    playerConnection_->corvexReverseSocket()->controlDelegate =
        std::static_pointer_cast<ZWCorvexReverseSocketControlDelegate>(shared_from_this());
  }
  return playerConnection_;
}

// Every error the player raises or relays reaches the delegate through here, with this player as
// first argument; with no live delegate it is dropped.
void ZWInnerNewCorvexPlayer::reportError(const kx::Error& error) {
  withDelegate([&](auto& d) { d.innerNewCorvexPlayerOnError(*this, error); });
}

// Maps media types to report kinds: 1 and 5 give "101", 2 and 3 give "103", and everything else,
// including 0, 4 and unknown types, gives "102".
std::string ZWInnerNewCorvexPlayer::mediaKind(uint64_t mediaType) {
  switch (mediaType) {
    case 1:
    case 5:
      return "101";
    case 2:
    case 3:
      return "103";
    default:
      return "102";
  }
}

// Turns a received passthrough error code into the code and text sent back to the receiver, e.g.
// -5008 gives {2, "data handle analysis exception"}; -5006 gives -1 with "unknown error", and any
// unlisted code gives -1 with "no".
std::pair<int64_t, std::string> ZWInnerNewCorvexPlayer::receivedErrorAnswer(int64_t code) {
  switch (code) {
    case -5006:
      return {-1, "unknown error"};
    case -5007:
      return {1, "data handle not support"};
    case -5008:
      return {2, "data handle analysis exception"};
    case -5009:
      return {3, "lack param"};
    case -5010:
      return {4, "wrong appID"};
    default:
      return {-1, "no"};
  }
}

void ZWInnerNewCorvexPlayer::playWithItemAuthorizedCode(const std::shared_ptr<ZWCorvexPlayerItem>& newItem,
                                                        const Text&) {
  // Keeps the player alive until this method returns, even if a delegate callback drops the last
  // other reference.
  auto self = shared_from_this();
  // Both refusals return before item and urlId are assigned, so a refused call leaves the previous
  // item and media id in place.
  if (!newItem) {
    return reportError(kx::Error::make(kx::ZWCorvexPlayerErrorDomain, -3001, "play item is nil"));
  }
  if (!connection || !connection->isConnected()) {
    return reportError(
        kx::Error::make(kx::ZWCorvexPlayerErrorDomain, -3100, "corvex connection is not connected!", "error"));
  }
  item = newItem;
  auto& player = corvexPlayerConnection();
  std::string content;
  if (item->mediaType == 3) {
    // An image given as bytes is named by the digest of its bytes.
    content = item->mediaData ? KXCastFoundationTool::stringToMD5WithData(*item->mediaData) : std::string();
  } else {
    content = item->mediaURLString.value_or("");
  }
  // The media id is built from the player connection's session id as it stands before it is
  // replaced below, plus the content string; an image given as bytes but with no data yields an
  // empty content string.
  urlId = KXCastFoundationTool::getMediaUuId(player->sessionId, content);
  // Ends any previous item's player connection and position poll before the same connection object
  // is reconnected for this item.
  disPlayerConnection();
  auto passth = connection->passthConnection();
  auto positive = passth->passthPositiveSocket();
  // The passthrough socket carries the media id for the optional header and asset messages below;
  // each is sent only when at least one of its fields is set.
  positive->uuId = urlId;
  if (item->headerInfo || item->aesModel || item->loopMode != 0)
    positive->passthPlayerInfoHeader(item->headerInfo, item->aesModel, item->loopMode);
  if (item->mediaId || item->mediaAssetType != 0 || item->mediaName || item->mediaDirector || item->mediaActor)
    positive->passthMediaAssetiMediaId(item->mediaId, item->mediaAssetType, item->mediaName, item->mediaDirector,
                                       item->mediaActor);
  // A new session id per item, so reports from successive items carry different session ids.
  player->sessionId = KXCastFoundationTool::getSessionID();
  player->uuId = urlId.value_or("");
  // The session also holds the player connection; connecting leads, on success, to
  // corvexPlayerConnectionDidConnectToDevice and, on failure, to corvexPlayerConnectionOnError.
  connection->playerConnection = player;
  player->connectWithInnerCorvexDeviceModel(connection->deviceModel);
  // Monitor actions are registered only when some were set; because the player is captured weakly,
  // a result that arrives after the player is gone is dropped.
  if (!monitorActions.empty()) {
    auto model = connection->deviceModel;
    Text u = model && model->apkModel ? model->apkModel->u : std::nullopt;
    std::weak_ptr<ZWInnerNewCorvexPlayer> weak = self;
    KXCastNetworkTool::setMonitorActionWithU(
        u, 2, item->mediaURLString, connection->sessionId(), urlId, monitorActions,
        std::static_pointer_cast<void>(delegate.lock()),
        [weak](const std::shared_ptr<void>&, const std::optional<kx::Error>& error) {
          // The player, not the delegate, is the first argument.
          if (auto p = weak.lock())
            p->withDelegate([&](auto& d) { d.innerNewCorvexPlayerSetMonitorActionError(*p, error); });
        });
  }
}

// Control commands need both the player connection and the session up; otherwise pause, seek,
// volume and the rest do nothing and report no error.
bool ZWInnerNewCorvexPlayer::controlsReady() {
  return playerConnection_ && playerConnection_->isConnected() && connection && connection->isConnected();
}

void ZWInnerNewCorvexPlayer::pause() {
  if (controlsReady()) playerConnection_->corvexPositiveSocket()->corvexPause();
}
void ZWInnerNewCorvexPlayer::resumePlay() {
  if (controlsReady()) playerConnection_->corvexPositiveSocket()->corvexResume();
}
void ZWInnerNewCorvexPlayer::seekTo(int64_t position) {
  if (controlsReady()) playerConnection_->corvexPositiveSocket()->corvexSeekToPosition(position);
}
void ZWInnerNewCorvexPlayer::stop() {
  if (controlsReady()) playerConnection_->corvexPositiveSocket()->corvexStop();
}
void ZWInnerNewCorvexPlayer::setVolume(int64_t volume) {
  if (controlsReady()) playerConnection_->corvexPositiveSocket()->corvexChangeVolume(volume);
}
void ZWInnerNewCorvexPlayer::addVolume() {
  if (controlsReady()) playerConnection_->corvexPositiveSocket()->corvexAddVolume();
}
void ZWInnerNewCorvexPlayer::reduceVolume() {
  if (controlsReady()) playerConnection_->corvexPositiveSocket()->corvexReduceVolume();
}
void ZWInnerNewCorvexPlayer::setBackgroundPlay(bool on) {
  if (controlsReady()) playerConnection_->corvexPositiveSocket()->corvexSetProperty(on);
}

// Needs the third-party passthrough ability plus an application identifier that starts with the
// given prefix; rfind at position 0 tests only the start.
bool ZWInnerNewCorvexPlayer::canPassthTaRuData() {
  return canPassthThirdPartyData() && kx::host::applicationIdentifier().rfind("com.quandel", 0) == 0;
}

bool ZWInnerNewCorvexPlayer::canPassthThirdPartyData() {
  return connection && connection->passthConnection()->isConnected();
}

// Checks run in order and the first failure wins: without the ability, even missing data gives
// -5002; after that, data that is absent or not a dictionary gives -5001. Each failure is logged
// and reported, and nothing is sent.
void ZWInnerNewCorvexPlayer::passthTaRuInternalUseDataDic(const std::optional<kx::Value>& data, int32_t handlerType) {
  auto fail = [&](int64_t code, const char* text) {
    kx::Error error = kx::Error::make(kx::ZWCorvexPassthErrorDomain, code, text);
    ZWNLOG_ERROR("%@", error);
    reportError(error);
  };
  if (!canPassthTaRuData()) return fail(-5002, "not support passth taru data !");
  if (!data || !data->isDictionary()) return fail(-5001, "dataDic is nil!");
  connection->passthConnection()->passthPositiveSocket()->passthTaRuInternalUseDataDic(
      *data->asDictionary(), static_cast<uint32_t>(handlerType));
}

// Same pattern with three checks: no open passthrough gives -5000, absent or non-dictionary data
// gives -5001, and a target id that is absent, not a string or empty gives -5003.
void ZWInnerNewCorvexPlayer::passthThirdPartyExternalUseDataDic(const std::optional<kx::Value>& data,
                                                                int32_t handlerType,
                                                                const std::optional<kx::Value>& targetAppId) {
  auto fail = [&](int64_t code, const char* text) {
    kx::Error error = kx::Error::make(kx::ZWCorvexPassthErrorDomain, code, text);
    ZWNLOG_ERROR("%@", error);
    reportError(error);
  };
  if (!canPassthThirdPartyData()) return fail(-5000, "not support passth data!");
  if (!data || !data->isDictionary()) return fail(-5001, "passth data is nil!");
  if (!targetAppId || !targetAppId->isString() || targetAppId->asString()->empty())
    return fail(-5003, "not specified target appid!");
  connection->passthConnection()->passthPositiveSocket()->passthThirdPartyExternalUseDataDic(
      *data->asDictionary(), static_cast<uint32_t>(handlerType), *targetAppId->asString());
}

// Disconnects only a connected player connection, but always stops and releases the poll timer, so
// playInfoTimer reads null afterwards.
void ZWInnerNewCorvexPlayer::disPlayerConnection() {
  if (playerConnection_ && playerConnection_->isConnected()) playerConnection_->disConnect();
  if (playInfoTimer) playInfoTimer->invalidate();
  playInfoTimer.reset();
}

// Each tick either polls or, once the positive socket is gone or disconnected, stops its own
// timer, so the poll ends with the connection.
void ZWInnerNewCorvexPlayer::playInfoTimerSelector() {
  auto socket = playerConnection_ ? playerConnection_->corvexPositiveSocket() : nullptr;
  if (!socket || !socket->isConnect()) {
    if (playInfoTimer) playInfoTimer->invalidate();
    playInfoTimer.reset();
    return;
  }
  // One poll at a time: a receiver slow to answer is not sent a queue of them.
  if (socket->waitReplyTag == 303 || socket->hasQueuedTag(303)) return;
  socket->corvexPlayInfo();
}

// Fields run sessionID, urlID, protocol "5", status "1", sn, mt and, with the receiver, its name
// (empty without a device model). With no item the kind is that of type 0, "102". A set pushReport
// receives the fields instead of the statistics service.
void ZWInnerNewCorvexPlayer::sendPushReport(const char* sn, bool withReceiver) {
  auto& player = corvexPlayerConnection();
  Text mt = mediaKind(item ? item->mediaType : 0);
  Text reu;
  if (withReceiver && player->deviceModel) reu = player->deviceModel->cname;
  std::vector<Text> fields{player->sessionId, urlId, "5", "1", sn, mt};
  if (withReceiver) fields.push_back(reu);
  if (pushReport) return pushReport(fields);
  if (withReceiver)
    KXMobClick::shareInstance().reportPushWithSessionID(fields[0], fields[1], "5", "1", sn, mt, reu, std::nullopt);
  else
    KXMobClick::shareInstance().reportPushWithSessionID(fields[0], fields[1], "5", "1", sn, mt);
}

// Sent once the player connection reaches the device, with the receiver's name; the play answer
// later sends sn "2" without it.
void ZWInnerNewCorvexPlayer::playStatisticalClick() { sendPushReport("1", true); }

// Without an item nothing is played and no report is sent. Types 0, 1, 4 and 5 get one immediate
// position request and a repeating timer every playInfoInterval seconds; other types, such as
// images, get no poll.
void ZWInnerNewCorvexPlayer::corvexPlayerConnectionDidConnectToDevice(
    ZWCorvexPlayerConnection& c, const std::shared_ptr<ZWInnerCorvexDeviceModel>&) {
  if (!item) return;
  auto socket = c.corvexPositiveSocket();
  socket->corvexPlays({item}, item->mediaType);
  uint64_t t = item->mediaType;
  if (t == 0 || t == 1 || t == 4 || t == 5) {
    socket->corvexPlayInfo();
    // Replaces any earlier timer, so only one poll runs at a time.
    if (playInfoTimer) playInfoTimer->invalidate();
    std::weak_ptr<ZWInnerNewCorvexPlayer> weak = shared_from_this();
    playInfoTimer = kx::RunLoop::main().scheduleTimer(playInfoInterval, true, [weak](kx::Timer&) {
      if (auto p = weak.lock()) p->playInfoTimerSelector();
    });
  }
  playStatisticalClick();
}

void ZWInnerNewCorvexPlayer::corvexPlayerConnectionOnError(ZWCorvexPlayerConnection&, const kx::Error& error) {
  // Held so the player outlives both the delegate callback and the disconnect that follows.
  auto self = shared_from_this();
  reportError(error);
  disPlayerConnection();
}

void ZWInnerNewCorvexPlayer::corvexPositiveSocketProgress(ZWCorvexPositiveSocket&,
                                                          const std::shared_ptr<ZWCorvexProgressInfo>& progress) {
  withDelegate([&](auto& d) { d.innerNewCorvexPlayerProgressInfo(*this, progress); });
}

void ZWInnerNewCorvexPlayer::corvexPositiveSocketPlayResponse(ZWCorvexPositiveSocket&) { sendPushReport("2", false); }

// The delegate hears every state first; only Stopped and Ended close the player connection and its
// poll, while a pause keeps both.
void ZWInnerNewCorvexPlayer::corvexReverseSocketPlayState(ZWCorvexReverseSocket&, ZWCorvexPlayState state) {
  auto self = shared_from_this();
  withDelegate([&](auto& d) { d.innerNewCorvexPlayerPlayStatus(*this, state); });
  if (state == ZWCorvexPlayStateStopped || state == ZWCorvexPlayStateEnded) disPlayerConnection();
}

void ZWInnerNewCorvexPlayer::corvexPassthPositiveSocketOnError(ZWCorvexPassthPositiveSocket&, const kx::Error& e) {
  reportError(e);
}
void ZWInnerNewCorvexPlayer::corvexPassthReverseSocketResponseError(ZWCorvexPassthReverseSocket&, const kx::Error& e) {
  reportError(e);
}
// Answers the receiver on the passthrough with the mapped code and text before reporting the
// error; with no session only the report is made.
void ZWInnerNewCorvexPlayer::corvexPassthReverseSocketReceivedDataError(ZWCorvexPassthReverseSocket&,
                                                                        const kx::Error& e) {
  auto [code, text] = receivedErrorAnswer(e.code);
  if (connection) connection->passthConnection()->passthPositiveSocket()->passthErrorCode(code, text);
  reportError(e);
}
void ZWInnerNewCorvexPlayer::corvexPassthReverseSocketHarassInfo(ZWCorvexPassthReverseSocket&, ZWPassthHarassInfo i) {
  withDelegate([&](auto& d) { d.innerNewCorvexPlayerHarassInfo(*this, i); });
}
// Only handler type 1 is passed on; data for any other handler type is dropped without an error.
void ZWInnerNewCorvexPlayer::corvexPassthReverseSocketInternalData(ZWCorvexPassthReverseSocket&, const kx::Value& v,
                                                                   int32_t handlerType) {
  if (handlerType == 1) withDelegate([&](auto& d) { d.innerNewCorvexPlayerInternalData(*this, v); });
}
// As with internal data, only handler type 1 reaches the delegate.
void ZWInnerNewCorvexPlayer::corvexPassthReverseSocketExternalData(ZWCorvexPassthReverseSocket&, const kx::Value& v,
                                                                   int32_t handlerType) {
  if (handlerType == 1) withDelegate([&](auto& d) { d.innerNewCorvexPlayerExternalData(*this, v); });
}
