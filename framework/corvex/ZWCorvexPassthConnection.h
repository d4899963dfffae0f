#pragma once
// The passthrough channel: two Corvex sockets to the same receiver port. On
// the positive socket the sender sends passthrough frames as requests; on the
// reverse socket the receiver pushes frames of its own, each answered with
// "HTTP/1.1 200 OK". ZWCorvexPassthConnection brings them up in a fixed order
// (positive connect and pairing, reverse connect and pairing, registration,
// connect frame) and tells its owner when the channel is up, failed, or lost
// its reverse socket. Everything runs on the framework's run loop; objects are
// made with std::make_shared.
//
// Sound behaviour beyond the wire rules:
// - a frame that cannot be built is not sent, and -5005 goes to the positive
//   socket's control delegate;
// - the play-info frame's "aes" key and iv are never written to the log;
// - the "ip" of the reverse-control request is the local address of the
//   route to the receiver (the address the receiver sees us on).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/value.h"
#include "corvex/ZWAnaPassthTool.h"
#include "corvex/ZWCorvexBaseSocket.h"
#include "corvex/ZWInnerCorvexDeviceModel.h"

class ZWCorvexPassthPositiveSocket;
class ZWCorvexPassthReverseSocket;
class ZWCorvexPassthConnection;

enum ZWPassthOfficeMsgType : int64_t {
  ZWPassthOfficeMsgTypeFirstAdd = 1,
  ZWPassthOfficeMsgTypeAdd = 2,
  ZWPassthOfficeMsgTypeRemove = 3,
};

// The kinds and versions this sender supports, as its connect frame says.
inline constexpr const char* kZWPassthSupportedManifests =
    "-1,1;1,2;2,1;3,1;4,2;5,1;6,1;7,1;8,1;9,1;10,1;11,1;100,1;10000,1";

// --- positive socket ---------------------------------------------------------

class ZWCorvexPassthPositiveSocketDelegate : public virtual ZWCorvexBaseSocketConnectionDelegate {
 public:
  // corvexPassthPositiveSocketConnectReply:
  virtual void corvexPassthPositiveSocketConnectReply(ZWCorvexPassthPositiveSocket& socket) { (void)socket; }
};

class ZWCorvexPassthPositiveSocketControlDelegate {
 public:
  virtual ~ZWCorvexPassthPositiveSocketControlDelegate() = default;
  // corvexPassthPositiveSocket:onError:
  virtual void corvexPassthPositiveSocketOnError(ZWCorvexPassthPositiveSocket& socket, const kx::Error& error) {
    (void)socket, (void)error;
  }
};

class ZWCorvexPassthPositiveSocket : public ZWCorvexBaseSocket {
 public:
  using Text = std::optional<std::string>;
  std::string className() const override { return "ZWCorvexPassthPositiveSocket"; }

  bool parseSingleData(const std::shared_ptr<ZWWriteSingleData>& data) override;
  // Queues the frame text as a "POST /corvex-streaming" request.
  void corvexPassthString(const std::string& frame, int64_t tag);

  void passthConnect();
  void passthErrorCode(int64_t code, const Text& error);
  void passthPlayerInfoHeader(const std::optional<kx::Dictionary>& header, const std::shared_ptr<ZWPlayerAesModel>& aes,
                              int64_t loopMode);
  void passthMediaAssetiMediaId(const Text& mediaId, int64_t mediaType, const Text& name, const Text& director,
                                const Text& actor);
  void passthTaRuInternalUseDataDic(const std::optional<kx::Dictionary>& data, uint32_t handlerType);
  void passthThirdPartyExternalUseDataDic(const std::optional<kx::Dictionary>& data, uint32_t handlerType,
                                          const Text& targetAppId);
  void passthIndenpendentBarrageSpeed(double speed, uint32_t handlerType);  // does nothing
  void passthIndenpentBarrageSwch(bool swch, uint32_t handlerType);
  void passthUserInfoJobNum(const Text& jobNum, const Text& department);
  void passthOfficeRemoteDeviceAry(const std::optional<kx::Array>& devices, int64_t msgType);
  void passthGetOfficeRemoteDeviceList();
  void passthEventReverseControl();

  void errorLackParam(const Text& value);
  void responseCorvexStreamingPassthConnectSingleData(const std::shared_ptr<ZWWriteSingleData>& data);

  // Properties.
  Text uuId;
  std::weak_ptr<ZWCorvexPassthPositiveSocketControlDelegate> controlDelegate;
  bool wrongPassth = false;

 private:
  // Joins head and body and sends; a part that could not be built sends
  // nothing and reports -5005.
  void sendFrame(int32_t type, int64_t ver, uint32_t handler, const Text& body, int64_t tag);
  void reportControlError(const kx::Error& error);
};

// --- reverse socket ----------------------------------------------------------

class ZWCorvexPassthReverseSocketDelegate : public virtual ZWCorvexBaseSocketConnectionDelegate {
 public:
  // corvexPassthReverseSocketReverseReply:
  virtual void corvexPassthReverseSocketReverseReply(ZWCorvexPassthReverseSocket& socket) { (void)socket; }
};

class ZWCorvexPassthReverseSocketControlDelegate {
 public:
  virtual ~ZWCorvexPassthReverseSocketControlDelegate() = default;
  virtual void corvexPassthReverseSocketResponseError(ZWCorvexPassthReverseSocket&, const kx::Error&) {}
  virtual void corvexPassthReverseSocketReceivedDataError(ZWCorvexPassthReverseSocket&, const kx::Error&) {}
  virtual void corvexPassthReverseSocketHarassInfo(ZWCorvexPassthReverseSocket&, ZWPassthHarassInfo) {}
  virtual void corvexPassthReverseSocketInternalData(ZWCorvexPassthReverseSocket&, const kx::Value&, int32_t) {}
  virtual void corvexPassthReverseSocketExternalData(ZWCorvexPassthReverseSocket&, const kx::Value&, int32_t) {}
  virtual void corvexPassthReverseSocketOfficeRemoteDeviceCastStateSync(ZWCorvexPassthReverseSocket&,
                                                                        const kx::Value&) {}
  virtual void corvexPassthReverseSocketOfficeRemoteDeviceCastList(ZWCorvexPassthReverseSocket&, const kx::Value&) {}
  virtual void corvexPassthReverseSocketConnectBodyDic(ZWCorvexPassthReverseSocket&, const kx::Dictionary&) {}
  virtual void corvexPassthReverseSocketEventReverseControlBodyDic(ZWCorvexPassthReverseSocket&,
                                                                   const kx::Dictionary&) {}
};

class ZWCorvexPassthReverseSocket : public ZWCorvexBaseSocket, public ZWAnaPassthToolDelegate {
 public:
  std::string className() const override { return "ZWCorvexPassthReverseSocket"; }

  bool parseSingleData(const std::shared_ptr<ZWWriteSingleData>& data) override;
  void corvexPassthReverse();
  void responseCorvexPassthReverseSingleData(const std::shared_ptr<ZWWriteSingleData>& data);
  void responseCorvexStreamingSingleData(const std::shared_ptr<ZWWriteSingleData>& data);

  // ZWAnaPassthToolDelegate
  void analysisPassthHarassInfo(ZWPassthHarassInfo info) override;
  void analysisPassthResponseError(const kx::Error& error) override;
  void analysisPassthReceivedDataError(const kx::Error& error) override;
  void analysisPassthInteralData(const kx::Value& data, int32_t handlerType) override;
  void analysisPassthExternalData(const kx::Value& data, int32_t handlerType) override;
  void analysisPassthOfficeDeviceCastStateSync(const kx::Value& data) override;
  void analysisPassthOfficeRemoteDeviceList(const kx::Value& data) override;
  void analysisPassthConnectBodyDic(const kx::Dictionary& body) override;
  void analysisPassthEventReverseControlBodyDic(const kx::Dictionary& body) override;

  ZWAnaPassthTool& passthDataTool();
  std::weak_ptr<ZWCorvexPassthReverseSocketControlDelegate> controlDelegate;

 private:
  template <class F>
  void withControl(F&& f) {
    if (auto d = controlDelegate.lock()) f(*d);
  }
  std::unique_ptr<ZWAnaPassthTool> passthDataTool_;
};

// --- connection --------------------------------------------------------------

class ZWCorvexPassthConnectionDelegate {
 public:
  virtual ~ZWCorvexPassthConnectionDelegate() = default;
  virtual void corvexPassthConnectionOnError(ZWCorvexPassthConnection&, const kx::Error&) {}
  virtual void corvexPassthConnectionDidConnectToDevice(ZWCorvexPassthConnection&,
                                                        const std::shared_ptr<ZWInnerCorvexDeviceModel>&) {}
  virtual void corvexPassthConnectionDisConnectToDevice(ZWCorvexPassthConnection&,
                                                        const std::shared_ptr<ZWInnerCorvexDeviceModel>&) {}
};

class ZWCorvexPassthConnection : public ZWCorvexPassthPositiveSocketDelegate,
                                 public ZWCorvexPassthReverseSocketDelegate,
                                 public std::enable_shared_from_this<ZWCorvexPassthConnection> {
 public:
  ZWCorvexPassthConnection() = default;
  ZWCorvexPassthConnection(std::shared_ptr<ZWInnerCorvexDeviceModel> model,
                           std::weak_ptr<ZWCorvexPassthConnectionDelegate> delegate);
  ~ZWCorvexPassthConnection() override;

  bool isConnected() const;
  void connect();
  void connectWithInnerCorvexDeviceModel(const std::shared_ptr<ZWInnerCorvexDeviceModel>& model);
  void disConnect();

  // Socket callbacks (both sockets).
  void corvexBaseSocketConnectSucceedToHost(ZWCorvexBaseSocket& socket, const std::string& host,
                                            uint16_t port) override;
  void corvexBaseSocketDisconnect(ZWCorvexBaseSocket& socket) override;
  void corvexBaseSocketOnError(ZWCorvexBaseSocket& socket, const kx::Error& error) override;
  void corvexBaseSocketVerifySecondReply(ZWCorvexBaseSocket& socket) override;
  void corvexPassthPositiveSocketConnectReply(ZWCorvexPassthPositiveSocket& socket) override;
  void corvexPassthReverseSocketReverseReply(ZWCorvexPassthReverseSocket& socket) override;

  const std::shared_ptr<ZWCorvexPassthPositiveSocket>& passthPositiveSocket();
  const std::shared_ptr<ZWCorvexPassthReverseSocket>& passthReverseSocket();

  // Properties.
  bool connectedFlag() const { return connected_; }
  std::shared_ptr<ZWInnerCorvexDeviceModel> deviceModel;
  std::weak_ptr<ZWCorvexPassthConnectionDelegate> delegate;
  std::string sessionId;

 private:
  void reportError(int64_t code, const std::string& text);
  template <class F>
  void withDelegate(F&& f) {
    if (auto d = delegate.lock()) f(*d);
  }
  bool connected_ = false;
  std::shared_ptr<ZWCorvexPassthPositiveSocket> positive_;
  std::shared_ptr<ZWCorvexPassthReverseSocket> reverse_;
};

// The local address of the route to host (the address a TCP connection to it
// would use); empty when there is none.
std::string ZWLocalAddressTowards(const std::string& host, uint16_t port);
