#pragma once
// ZWCorvexPositiveSocket: the command socket of a cast. On it the sender asks
// the receiver for its player information (plain, before pairing), sets up
// the video and the audio stream with RTSP-style SETUP requests and tears them
// down again; once paired every request travels as an encrypted frame. The
// owner drives the requests in order and hears the replies through
// ZWCorvexPositiveSocketConnectionDelegate, on the run loop, synchronously
// from the reply's handling.
//
// A reply that fails the base socket's status check is reported as an error
// by the base and is not dispatched here (the owner ends the cast on the
// error).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/value.h"
#include "corvex/ZWCorvexBaseSocket.h"
#include "corvex/ZWCorvexPlayerItem.h"
#include "corvex/ZWCorvexProgressInfo.h"

class ZWCorvexPositiveSocket;

// Stream types in requests and replies alike.
inline constexpr int64_t ZWCorvexStreamTypeVideo = 97;
inline constexpr int64_t ZWCorvexStreamTypeAudio = 96;

class ZWCorvexPositiveSocketConnectionDelegate : public virtual ZWCorvexBaseSocketConnectionDelegate {
 public:
  // corvexPositiveSocket:playerInfoReply: (tag 301); body is none when the
  // reply had none or it could not be decoded.
  virtual void corvexPositiveSocketPlayerInfoReply(ZWCorvexPositiveSocket& socket,
                                                   const std::optional<kx::Value>& body) {
    (void)socket, (void)body;
  }
  // corvexPositiveSocket:setupVideoReply: (tag 350)
  virtual void corvexPositiveSocketSetupVideoReply(ZWCorvexPositiveSocket& socket,
                                                   const std::optional<kx::Value>& body) {
    (void)socket, (void)body;
  }
  // corvexPositiveSocket:setupAudioReply: (tag 351)
  virtual void corvexPositiveSocketSetupAudioReply(ZWCorvexPositiveSocket& socket,
                                                   const std::optional<kx::Value>& body) {
    (void)socket, (void)body;
  }
  // corvexPositiveSocketReplyDisconnectVideo: (tag 352)
  virtual void corvexPositiveSocketReplyDisconnectVideo(ZWCorvexPositiveSocket& socket) { (void)socket; }
  // corvexPositiveSocketReplyDisconnectAudio: (tag 353)
  virtual void corvexPositiveSocketReplyDisconnectAudio(ZWCorvexPositiveSocket& socket) { (void)socket; }
};

// Receives the play-control results of the media player's commands.
class ZWCorvexPositiveSocketControlDelegate {
 public:
  virtual ~ZWCorvexPositiveSocketControlDelegate() = default;
  // corvexPositiveSocket:progress: (tag 303)
  virtual void corvexPositiveSocketProgress(ZWCorvexPositiveSocket& socket,
                                            const std::shared_ptr<ZWCorvexProgressInfo>& progress) {
    (void)socket, (void)progress;
  }
  // corvexPositiveSocketPlayResponse: (tag 302)
  virtual void corvexPositiveSocketPlayResponse(ZWCorvexPositiveSocket& socket) { (void)socket; }
};

class ZWCorvexPositiveSocket : public ZWCorvexBaseSocket {
 public:
  ZWCorvexPositiveSocket() = default;
  std::string className() const override { return "ZWCorvexPositiveSocket"; }

  bool parseSingleData(const std::shared_ptr<ZWWriteSingleData>& data) override;

  void corvexPlayerInfo();
  // streamTime is written as given: the owner passes text (Unix seconds).
  void corvexSetupRtspVideoEventPort(int64_t eventPort, const kx::Value& streamTime);
  void corvexSetupRtspAudio();
  void corvexDisconnectAudio();
  void corvexDisconnectVideo();

  // Play control (tags 302 to 311), answered on this socket; the player's
  // state comes back on the reverse socket.
  void corvexPlays(const std::vector<std::shared_ptr<ZWCorvexPlayerItem>>& items, uint64_t mediaType);
  void corvexPlayInfo();
  void corvexPause();
  void corvexResume();
  void corvexStop();
  void corvexSeekToPosition(int64_t position);
  void corvexVolumeInfo();
  void corvexChangeVolume(int64_t volume);
  void corvexAddVolume();
  void corvexReduceVolume();
  void corvexSetProperty(bool backgroundPlay);
  void corvexSlideShow() {}
  void responseCorvexPlaySingleData(const std::shared_ptr<ZWWriteSingleData>& data);
  void responseCorvexPlayinfoSingleData(const std::shared_ptr<ZWWriteSingleData>& data);
  // The "media-type" text of a play command, and the body of corvex-play.
  static std::string mediaTypeText(uint64_t mediaType);
  kx::Value playBody(const std::vector<std::shared_ptr<ZWCorvexPlayerItem>>& items, uint64_t mediaType) const;

  void responseCorvexPlayerInfoSingleData(const std::shared_ptr<ZWWriteSingleData>& data);
  void responseCorvexSetupRtspVideoSingleData(const std::shared_ptr<ZWWriteSingleData>& data);
  void responseCorvexSetupRtspAudioSingleData(const std::shared_ptr<ZWWriteSingleData>& data);
  void responseCorvexDisconnectVideoSingleData(const std::shared_ptr<ZWWriteSingleData>& data);
  void responseCorvexDisconnectAudioSingleData(const std::shared_ptr<ZWWriteSingleData>& data);

  // The request bodies (exposed for tests).
  kx::Value videoSetupBody(int64_t eventPort, const kx::Value& streamTime) const;
  static kx::Value audioSetupBody();
  static kx::Value teardownBody(int64_t streamType);

  // Properties.
  uint64_t mediaType = 0;
  std::optional<std::string> uuid;
  std::weak_ptr<ZWCorvexPositiveSocketControlDelegate> controlDelegate;
  const std::optional<std::string>& sid() const { return sid_; }
  void setSid(std::optional<std::string> sid) { sid_ = std::move(sid); }

 private:
  // The stream path id: made on first use, kept for the life of the object.
  const std::string& streamPathId();
  // Builds and queues a request with an optional property-list body; answers
  // the head text of what was queued (empty when nothing was).
  std::string queueRequest(const std::string& requestLine, const std::optional<kx::Value>& body, int64_t tag);
  static std::optional<kx::Value> replyBody(const std::shared_ptr<ZWWriteSingleData>& data);
  template <class F>
  void withControlDelegate(F&& f) {
    if (auto d = controlDelegate.lock()) f(*d);
  }
  kx::Value uuidValue() const { return uuid ? kx::Value(*uuid) : kx::Value(); }
  template <class F>
  void withPositiveDelegate(F&& f) {
    if (auto d = std::dynamic_pointer_cast<ZWCorvexPositiveSocketConnectionDelegate>(connectionDelegate.lock())) f(*d);
  }

  std::optional<std::string> sid_;
};
