#pragma once
// ZWCorvexService and ZWCorvexConnection: an older, service-oriented way into
// a Corvex session. A service describes a receiver as an application picks it
// from a list; the connection starts a connection session for it when the
// service type allows. Nothing in the framework creates either class.
//
// The connection answers none of the session's delegate operations, so its
// own delegate never hears of the session's state; it only hears -2001 and
// -2002 from connect.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/notification_center.h"
#include "corvex/ZWInnerCorvexDeviceModel.h"
#include "corvex/ZWInnerNewCorvexConnection.h"
#include "foundation/NSObject.h"

// Bits of ZWCorvexService::serviceType.
inline constexpr uint64_t ZWCorvexServiceTypeCorvex = 1;
inline constexpr uint64_t ZWCorvexServiceTypeDlnaDMC = 2;
inline constexpr uint64_t ZWCorvexServiceTypePublickNetwork = 4;

// Exported name of the notification the connection listens to.
extern const char* const ZWNotificationDidReceiveInteractiveADInfoFromeTV;

class ZWCorvexService : public NSObject {
 public:
  using Text = std::optional<std::string>;
  uint64_t serviceType = 0;
  Text corvexServiceName;
  Text tvUID;
  Text ipAddress;
  bool innerCorvexServiceAvailable = false;
  bool upnpServiceAvailable = false;
  bool imServiceAvailable = false;
  std::shared_ptr<ZWInnerCorvexDeviceModel> innerCorvexDevice;
  // Descriptive only.
  bool frequentlyUsed = false, onceConnected = false, lastTimeConnected = false, fromQRCode = false,
       corvexServiceAvailable = false, hasNewVersion = false;
  Text receviverPackageName, alias;

  bool isInnerCorvexServiceAvailable() const { return innerCorvexServiceAvailable; }
  bool isUpnpServiceAvailable() const { return upnpServiceAvailable; }
  bool isImServiceAvailable() const { return imServiceAvailable; }

  // Same object; else equal tvUID when this one has one; else equal address and name.
  bool isEqualToCorvexService(const ZWCorvexService* other) const;
  bool isEqual(const NSObject* object) const override {
    return isEqualToCorvexService(dynamic_cast<const ZWCorvexService*>(object));
  }
  std::string className() const override { return "ZWCorvexService"; }
};

class ZWCorvexConnection;

class ZWCorvexConnectionDelegate {
 public:
  virtual ~ZWCorvexConnectionDelegate() = default;
  virtual void corvexConnectionOnError(ZWCorvexConnection&, const kx::Error&) {}
  virtual void corvexConnectionDidConnectToService(ZWCorvexConnection&, const std::shared_ptr<ZWCorvexService>&) {}
  virtual void corvexConnectionDisConnectToService(ZWCorvexConnection&, const std::shared_ptr<ZWCorvexService>&) {}
};

class ZWCorvexConnection : public ZWInnerNewCorvexConnectionDelegate,
                           public std::enable_shared_from_this<ZWCorvexConnection> {
 public:
  ZWCorvexConnection() : ZWCorvexConnection(nullptr, {}) {}
  ZWCorvexConnection(std::shared_ptr<ZWCorvexService> service, std::weak_ptr<ZWCorvexConnectionDelegate> delegate);
  ~ZWCorvexConnection() override;

  void connect();
  void connectToCorvexService(const std::shared_ptr<ZWCorvexService>& service);
  void disConnect();
  void corvexConnectService(const std::shared_ptr<ZWCorvexService>& service);
  void connectErrorDelegate(const kx::Error& error);
  void didConnectDelegate();
  void disConnectDelegate();
  void didReceiveInteractiveADInfoFromeTV(const kx::Notification& notification);

  // Made on first read; every read points it at the service's device.
  const std::shared_ptr<ZWInnerNewCorvexConnection>& innerNewCorvexConnection();
  bool isConnected();

  // The log text of a service type ("ZWCorvexServiceTypeCorvex | ...").
  static std::string serviceTypeName(uint64_t type);

  bool connected = false;
  std::shared_ptr<ZWCorvexService> corvexService;
  std::weak_ptr<ZWCorvexConnectionDelegate> delegate;

 private:
  std::shared_ptr<ZWInnerNewCorvexConnection> inner_;
  kx::ScopedObservation observation_;
};
