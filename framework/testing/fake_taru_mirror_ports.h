#pragma once
// Fakes of the parts the mirroring controller drives (cast/KXTaruMirrorToolPorts.h):
// each records what it was asked, and the test plays the other side's
// answers (connection-up, errors, mirror success, publication answers, the
// stop order's answer) when it wants. All calls are made on the run loop the
// controller lives on; the helpers that report back must be called there too
// (except mirror success, which may come from any thread, as in the real
// session).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cast/KXServiceModel.h"
#include "cast/KXTaruMirrorTool.h"
#include "cast/KXTaruMirrorToolPorts.h"
#include "corvex/ZWInnerCorvexDeviceModel.h"
#include "corvex/ZWInnerCorvexServiceModel.h"

namespace kx::testing {

class FakeTaruConnectionSession : public KXTaruConnectionSession {
 public:
  explicit FakeTaruConnectionSession(std::weak_ptr<KXTaruSessionEvents> events) : events(std::move(events)) {}

  void connectWithInnerCorvexDeviceModel(const std::shared_ptr<ZWInnerCorvexDeviceModel>& model) override {
    devices.push_back(model);
  }
  bool isConnected() const override { return connected; }
  void disConnect() override {
    ++disconnects;
    connected = false;
  }
  void takePassthControl() override { ++passthControlTaken; }
  void setUuId(const std::optional<std::string>& id) override { uuId = id; }
  void passthUserInfoJobNum(const std::optional<std::string>& jobNum,
                            const std::optional<std::string>& department) override {
    userInfos.emplace_back(jobNum, department);
  }
  void passthOfficeRemoteDeviceAry(const std::optional<Array>& list, int64_t msgType) override {
    relayLists.emplace_back(list.value_or(Array{}), msgType);
  }
  void passthEventReverseControl() override { ++reverseControlRequests; }

  // The other side: the session came up (passthrough channel included).
  void bringUp() {
    connected = true;
    if (auto e = events.lock()) e->innerNewCorvexConnectionDidConnectToDevice(devices.empty() ? nullptr : devices.back());
  }
  void fail(const Error& error) {
    connected = false;
    if (auto e = events.lock()) e->innerNewCorvexConnectionOnError(error);
  }
  void lose() {
    connected = false;
    if (auto e = events.lock()) e->innerNewCorvexConnectionDisConnectToDevice(devices.empty() ? nullptr : devices.back());
  }

  std::weak_ptr<KXTaruSessionEvents> events;
  bool connected = false;
  std::vector<std::shared_ptr<ZWInnerCorvexDeviceModel>> devices;
  int disconnects = 0;
  int passthControlTaken = 0;
  std::optional<std::string> uuId;
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> userInfos;
  std::vector<std::pair<Array, int64_t>> relayLists;
  int reverseControlRequests = 0;
};

class FakeTaruMirrorSession : public KXTaruMirrorSession {
 public:
  explicit FakeTaruMirrorSession(std::weak_ptr<KXTaruSessionEvents> events) : events(std::move(events)) {}

  Dictionary& infoDic() override { return info; }
  void setConnection(const std::shared_ptr<KXTaruConnectionSession>& c) override { connection = c; }
  void startMirror() override { ++starts; }
  void stop() override { ++stops; }
  void suspend() override { ++suspends; }
  void continues() override { ++resumes; }
  void setMirrorScreenId(int64_t id) override { screenIds.push_back(id); }

  // The other side. succeed() may be called from any thread.
  void succeed() {
    if (auto e = events.lock()) e->innerNewCorvexMirrorDidMirrorToDevice(nullptr);
  }
  void fail(const Error& error) {
    if (auto e = events.lock()) e->innerNewCorvexMirrorOnError(error);
  }
  void end() {
    if (auto e = events.lock()) e->innerNewCorvexMirrorDisMirrorToDevice(nullptr);
  }

  std::weak_ptr<KXTaruSessionEvents> events;
  Dictionary info;
  std::shared_ptr<KXTaruConnectionSession> connection;
  int starts = 0, stops = 0, suspends = 0, resumes = 0;
  std::vector<int64_t> screenIds;
};

class FakeTaruPlayPublisher : public KXTaruPlayPublisher {
 public:
  struct Publication {
    std::optional<std::string> name, ip;
    int64_t videoPort = 0, audioPort = 0;
    std::optional<Dictionary> videoTXT, audioTXT;
  };
  void publishTaruPlayServicesName(const std::optional<std::string>& name, const std::optional<std::string>& ip,
                                   int64_t videoPort, int64_t audioPort, const std::optional<Dictionary>& videoTXT,
                                   const std::optional<Dictionary>& audioTXT, KXBoolErrorBlock andBlock) override {
    publications.push_back({name, ip, videoPort, audioPort, videoTXT, audioTXT});
    // As the real publisher: with something missing nothing is registered
    // and the block is never called.
    if (!name || !ip || !videoTXT || !audioTXT) return;
    if (andBlock) block = std::move(andBlock);
  }
  void stop() override { ++stops; }

  // Answers the pending publication; false when there is none.
  bool answer(bool ok) {
    if (!block) return false;
    auto b = std::move(block);
    block = nullptr;
    b(ok, ok ? std::nullopt : std::optional<Error>(Error::make("NSNetServicesErrorDomain", -65548, "conflict")));
    return true;
  }

  std::vector<Publication> publications;
  KXBoolErrorBlock block;
  int stops = 0;
};

class FakeReverseCtrlClient : public KXReverseCtrlClient {
 public:
  void connectToServerWithIp(const std::string& ip, int64_t port) override {
    connects.emplace_back(ip, port);
    connected = true;
  }
  bool isConnect() const override { return connected; }
  void disconnectSocket() override {
    ++disconnects;
    connected = false;
  }
  std::vector<std::pair<std::string, int64_t>> connects;
  bool connected = false;
  int disconnects = 0;
};

// Records the stop orders; answer() plays the receiver's answer.
struct FakeCorvexCastOrders {
  struct Order {
    std::string ip;
    int64_t port = 0;
    Dictionary infoDic;
    double timeout = 0;
    KXCorvexCastAnswer callBack;
  };
  KXCorvexCastOrderSender sender() {
    return [this](const std::string& ip, int64_t port, const Dictionary& info, double timeout, KXCorvexCastAnswer cb) {
      orders.push_back({ip, port, info, timeout, std::move(cb)});
    };
  }
  void answer(const std::optional<Dictionary>& reply, int64_t state) {
    auto cb = orders.back().callBack;
    if (cb) cb(reply, state);
  }
  std::vector<Order> orders;
};

// A controller with every part faked; the fakes are made on first use, as
// the real parts are.
struct FakeTaruParts {
  std::shared_ptr<FakeTaruConnectionSession> connection;
  std::shared_ptr<FakeTaruMirrorSession> mirror;
  std::shared_ptr<FakeTaruPlayPublisher> publisher = std::make_shared<FakeTaruPlayPublisher>();
  std::shared_ptr<FakeReverseCtrlClient> reverse = std::make_shared<FakeReverseCtrlClient>();
  FakeCorvexCastOrders orders;

  void install(KXTaruMirrorTool& tool) {
    tool.setConnectionSessionMaker([this](std::weak_ptr<KXTaruSessionEvents> e) {
      connection = std::make_shared<FakeTaruConnectionSession>(std::move(e));
      return connection;
    });
    tool.setMirrorSessionMaker([this](std::weak_ptr<KXTaruSessionEvents> e) {
      mirror = std::make_shared<FakeTaruMirrorSession>(std::move(e));
      return mirror;
    });
    tool.setTaruPlayPublisherMaker([this] { return publisher; });
    tool.setReverseCtrlClientMaker([this] { return reverse; });
    tool.setCorvexCastOrderSender(orders.sender());
  }
};

// Records every delegate call as a line ("added 10.0.0.8", "failure 10.0.0.8 4108", ...).
struct RecordingTaruMirrorDelegate : KXTaruMirrorToolDelegate {
  static std::string ipOf(const std::shared_ptr<KXServiceModel>& m) {
    return m && m->ipAddress ? *m->ipAddress : "(null)";
  }
  void deskbeamPrepareCastReceivingDevice(const std::shared_ptr<KXServiceModel>& r, bool support) override {
    calls.push_back("prepare " + ipOf(r) + (support ? " relay" : " no-relay"));
  }
  void deskbeamAddRemoteDeviceCastSuccessful(const std::shared_ptr<KXServiceModel>& r) override {
    calls.push_back("added " + ipOf(r));
  }
  void deskbeamAddRemoteDeviceCastFailure(const std::shared_ptr<KXServiceModel>& r, const Error& e) override {
    calls.push_back("failure " + ipOf(r) + " " + std::to_string(e.code));
    errors.push_back(e);
  }
  void deskbeamRemoveRemoteDeviceCastOrNormalDisconnectSuccessful(const std::shared_ptr<KXServiceModel>& r) override {
    calls.push_back("removed " + ipOf(r));
  }
  void deskbeamRemoteDeviceCastAbnormalDisconnect(const std::shared_ptr<KXServiceModel>& r, const Error& e) override {
    calls.push_back("abnormal " + ipOf(r) + " " + std::to_string(e.code));
    errors.push_back(e);
  }
  std::vector<std::string> calls;
  std::vector<Error> errors;
};

}  // namespace kx::testing
