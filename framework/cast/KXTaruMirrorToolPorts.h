#pragma once
// What the mirroring controller (KXTaruMirrorTool) needs of the parts that
// are not its own, as small interfaces, so that each part can be built and
// replaced on its own and tests can put fakes in their place:
//
// - KXTaruPlayPublisher: the system-mirroring publisher (KXTaruPlayManager,
//   DNS-SD records through Avahi) - publish a receiver locally, withdraw it;
// - KXReverseCtrlClient: the reverse-control socket (KXReverseCtrlSocket) -
//   connect to the receiver's reverse-control port, tell whether it is up,
//   disconnect (a connection or an attempt still under way);
// - KXCorvexCastOrderSender: the receiver order sender
//   (KXGetTVDevicePorts::corvexCastWithIP), which carries the stop order of a
//   system-mirroring cast;
// - KXTaruConnectionSession and KXTaruMirrorSession: the connection session
//   with its passthrough channel and the mirror session, as the controller
//   drives them; KXTaruSessionEvents is how their reports reach it.
//
// The controller obtains each of them through a maker that a test (or the
// owner of a real implementation) can replace; see KXTaruMirrorTool.h. The
// makers in use when nothing was replaced are the process defaults below.
//
// Threads: every call into these interfaces is made on the framework's main
// run loop, and every answer (completion, callback, event) is delivered there,
// except KXTaruSessionEvents::innerNewCorvexMirrorDidMirrorToDevice, which
// the mirror session may send from its capture or encoder thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/value.h"

class ZWInnerCorvexDeviceModel;
class ZWInnerNewCorvexConnection;

namespace kx {

// Completion of a start, a stop or a publication: called once.
using KXBoolErrorBlock = std::function<void(bool ok, std::optional<Error> error)>;

// --- system-mirroring publisher ----------------------------------------------

class KXTaruPlayPublisher {
 public:
  virtual ~KXTaruPlayPublisher() = default;
  // First withdraws anything published before. With the name, the address and
  // both TXT records present it registers the video ("_airplay._tcp.") and the
  // audio ("_raop._tcp.") service on this machine and calls andBlock once on
  // the main run loop: YES when both registrations succeeded, NO with the
  // first failure. With any of the four absent it registers nothing and never
  // calls andBlock.
  virtual void publishTaruPlayServicesName(const std::optional<std::string>& name,
                                           const std::optional<std::string>& ip, int64_t videoPort,
                                           int64_t audioPort, const std::optional<Dictionary>& videoTXT,
                                           const std::optional<Dictionary>& audioTXT, KXBoolErrorBlock andBlock) = 0;
  // Withdraws both registrations and forgets what was published; callable at
  // any time, also when nothing is published.
  virtual void stop() = 0;
};

// --- reverse-control socket --------------------------------------------------

class KXReverseCtrlClient {
 public:
  virtual ~KXReverseCtrlClient() = default;
  // Closes an existing connection first, then connects to ip:portId and reads
  // the receiver's reverse-control frames once connected. A failure is handled
  // (logged) inside; nothing is reported back.
  virtual void connectToServerWithIp(const std::string& ip, int64_t portId) = 0;
  // YES while the TCP connection is up.
  virtual bool isConnect() const = 0;
  // Closes the connection when it is up, and withdraws an attempt still under
  // way (its connection, should it complete, is closed unread); nothing
  // otherwise. The teardown of every cast calls it.
  virtual void disconnectSocket() = 0;
};

// --- receiver order sender ---------------------------------------------------

// The answer to one order: the receiver's reply dictionary with state 1 (it
// answered 200); otherwise no reply and another state (0 no connection or
// closed without an answer, -1 time-out, 3 unusable answer, 4 another order
// still pending, 5 refused with 401). Called once, on the main run loop.
using KXCorvexCastAnswer = std::function<void(const std::optional<Dictionary>& reply, int64_t state)>;
// Sends infoDic as a property-list body in "POST /corvex-cast" to ip:port.
using KXCorvexCastOrderSender = std::function<void(const std::string& ip, int64_t port, const Dictionary& infoDic,
                                                   double timeout, KXCorvexCastAnswer callBack)>;

// --- sessions ----------------------------------------------------------------

// Reports of the sessions, as the controller receives them. The socket
// address passed with the passthrough events is that of the passthrough
// socket that delivered them (the main receiver's address).
class KXTaruSessionEvents {
 public:
  virtual ~KXTaruSessionEvents() = default;
  // Connection session.
  virtual void innerNewCorvexConnectionOnError(const Error& error) = 0;
  virtual void innerNewCorvexConnectionDidConnectToDevice(const std::shared_ptr<ZWInnerCorvexDeviceModel>& device) = 0;
  virtual void innerNewCorvexConnectionDisConnectToDevice(const std::shared_ptr<ZWInnerCorvexDeviceModel>& device) = 0;
  // Passthrough reverse socket.
  virtual void corvexPassthReverseSocketOfficeRemoteDeviceCastStateSync(const std::string& socketIp,
                                                                        const Value& data) = 0;
  virtual void corvexPassthReverseSocketResponseError(const std::string& socketIp, const Error& error) = 0;
  virtual void corvexPassthReverseSocketConnectBodyDic(const std::string& socketIp, const Dictionary& body) = 0;
  virtual void corvexPassthReverseSocketEventReverseControlBodyDic(const std::string& socketIp,
                                                                   const Dictionary& body) = 0;
  // Mirror session. DidMirrorToDevice may arrive on any thread.
  virtual void innerNewCorvexMirrorOnError(const Error& error) = 0;
  virtual void innerNewCorvexMirrorDidMirrorToDevice(const std::shared_ptr<ZWInnerCorvexDeviceModel>& device) = 0;
  virtual void innerNewCorvexMirrorDisMirrorToDevice(const std::shared_ptr<ZWInnerCorvexDeviceModel>& device) = 0;
};

// One Corvex connection session with its passthrough channel.
class KXTaruConnectionSession {
 public:
  virtual ~KXTaruConnectionSession() = default;
  // Connects to the device model's address and Corvex port, then brings up the
  // passthrough channel; connection-up, errors and losses arrive as events.
  virtual void connectWithInnerCorvexDeviceModel(const std::shared_ptr<ZWInnerCorvexDeviceModel>& model) = 0;
  virtual bool isConnected() const = 0;
  virtual void disConnect() = 0;
  // Makes the events' receiver the control delegate of the passthrough
  // positive socket, then of the reverse socket.
  virtual void takePassthControl() = 0;
  // Passthrough positive socket.
  virtual void setUuId(const std::optional<std::string>& uuId) = 0;
  virtual void passthUserInfoJobNum(const std::optional<std::string>& jobNum,
                                    const std::optional<std::string>& department) = 0;
  virtual void passthOfficeRemoteDeviceAry(const std::optional<Array>& devices, int64_t msgType) = 0;
  virtual void passthEventReverseControl() = 0;
  // The real session, which the mirror session casts over; none in fakes.
  virtual std::shared_ptr<ZWInnerNewCorvexConnection> innerConnection() { return nullptr; }
};

// The mirror sender of a cast.
class KXTaruMirrorSession {
 public:
  virtual ~KXTaruMirrorSession() = default;
  // Options of the next start; "audioModel" (integer) is the key the
  // controller writes.
  virtual Dictionary& infoDic() = 0;
  virtual void setConnection(const std::shared_ptr<KXTaruConnectionSession>& connection) = 0;
  virtual void startMirror() = 0;
  virtual void stop() = 0;
  virtual void suspend() = 0;
  virtual void continues() = 0;
  virtual void setMirrorScreenId(int64_t screenId) = 0;
};

// --- makers ------------------------------------------------------------------

using KXTaruConnectionSessionMaker =
    std::function<std::shared_ptr<KXTaruConnectionSession>(std::weak_ptr<KXTaruSessionEvents> events)>;
using KXTaruMirrorSessionMaker =
    std::function<std::shared_ptr<KXTaruMirrorSession>(std::weak_ptr<KXTaruSessionEvents> events)>;
using KXTaruPlayPublisherMaker = std::function<std::shared_ptr<KXTaruPlayPublisher>()>;
using KXReverseCtrlClientMaker = std::function<std::shared_ptr<KXReverseCtrlClient>()>;

// The process defaults (api/KXTaruMirrorToolDefaults.cpp): the real connection
// and mirror sessions; the process-wide publisher; a new reverse-control
// socket; the receiver order sender.
std::shared_ptr<KXTaruConnectionSession> KXMakeDefaultTaruConnectionSession(std::weak_ptr<KXTaruSessionEvents> events);
std::shared_ptr<KXTaruMirrorSession> KXMakeDefaultTaruMirrorSession(std::weak_ptr<KXTaruSessionEvents> events);
std::shared_ptr<KXTaruPlayPublisher> KXDefaultTaruPlayPublisher();
std::shared_ptr<KXReverseCtrlClient> KXMakeDefaultReverseCtrlClient();
void KXDefaultCorvexCastOrder(const std::string& ip, int64_t port, const Dictionary& infoDic, double timeout,
                              KXCorvexCastAnswer callBack);

}  // namespace kx
