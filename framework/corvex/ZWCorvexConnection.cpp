/*
 * Decides whether a chosen receiver service gets a Corvex session, and reports the outcome to a
 * delegate the connection does not own. `connectToCorvexService` rejects a null service with
 * -2001. It then ends any running inner session and stores the new service. It then switches on
 * the exact service type value to call `corvexConnectService`, do nothing, or report -2002. The
 * inner session is created lazily with this connection as its weak delegate, so the connection
 * must already be owned by a `shared_ptr` before `connect`, `disConnect` or `isConnected` runs.
 */
#include "corvex/ZWCorvexConnection.h"

#include <cstdlib>

#include "log/ZWNLog.h"

const char* const ZWNotificationDidReceiveInteractiveADInfoFromeTV = "ZWNotificationDidReceiveInteractiveADInfoFromeTV";

// Identity wins first. After that, only this side's `tvUID` picks the rule, so the test is not
// symmetric: a service without an id can equal one that has an id, but not the reverse.
bool ZWCorvexService::isEqualToCorvexService(const ZWCorvexService* other) const {
  if (other == this) return true;
  if (!other) return false;
  if (tvUID) return other->tvUID && *tvUID == *other->tvUID;
  // A missing address or name on either side means unequal, so two services with no id, address or
  // name never compare equal.
  return ipAddress && other->ipAddress && *ipAddress == *other->ipAddress && corvexServiceName &&
         other->corvexServiceName && *corvexServiceName == *other->corvexServiceName;
}

ZWCorvexConnection::ZWCorvexConnection(std::shared_ptr<ZWCorvexService> service,
                                       std::weak_ptr<ZWCorvexConnectionDelegate> d)
    : corvexService(std::move(service)), delegate(std::move(d)) {
  auto& center = kx::NotificationCenter::defaultCenter();
  // The handler captures `this` without owning it; keeping the observation in `observation_`
  // limits delivery to the connection's lifetime.
  observation_ = kx::ScopedObservation(
      center, center.addObserver(ZWNotificationDidReceiveInteractiveADInfoFromeTV, nullptr,
                                 [this](const kx::Notification& n) { didReceiveInteractiveADInfoFromeTV(n); }));
}

ZWCorvexConnection::~ZWCorvexConnection() = default;  // the observation ends with it

void ZWCorvexConnection::didReceiveInteractiveADInfoFromeTV(const kx::Notification& notification) {
  (void)notification.userInfo;  // taken and not used further
}

void ZWCorvexConnection::connect() { connectToCorvexService(corvexService); }

// Appends the name of each set bit in a fixed order, joined by " | ". For example, 5 gives
// "ZWCorvexServiceTypeCorvex | ZWCorvexServiceTypePublickNetwork", while 0 or 8 give an empty
// string.
std::string ZWCorvexConnection::serviceTypeName(uint64_t type) {
  std::string name;
  auto add = [&](uint64_t bit, const char* text) {
    if (!(type & bit)) return;
    if (!name.empty()) name += " | ";
    name += text;
  };
  add(ZWCorvexServiceTypeCorvex, "ZWCorvexServiceTypeCorvex");
  add(ZWCorvexServiceTypeDlnaDMC, "ZWCorvexServiceTypeDlnaDMC");
  add(ZWCorvexServiceTypePublickNetwork, "ZWCorvexServiceTypePublickNetwork");
  return name;
}

void ZWCorvexConnection::connectToCorvexService(const std::shared_ptr<ZWCorvexService>& service) {
  if (!service) {
    kx::Error error = kx::Error::make(kx::ZWCorvexConnectionErrorDomain, -2001, "corvexService is nil!");
    ZWNLOG_ERROR("%@", error);
    connectErrorDelegate(error);
    return;
  }
  auto keep = service;  // the caller may pass our own stored service
  // Runs before `corvexService` is replaced, so the inner session being stopped still points at
  // the old service's device.
  if (isConnected()) disConnect();
  corvexService = keep;
  uint64_t type = keep->serviceType;
  ZWNLOG_INFO("%@", serviceTypeName(type));
  // The switch uses the whole value, not single bits. The value 1 always tries to start. The
  // values 3, 5 and 7 start only when the inner service is available, and 2, 4 and 6 do nothing.
  // Any other value, such as 0 or 9, starts when the inner service is available; otherwise it
  // reports -2002, unless the IM service is available, in which case it stays silent.
  switch (type) {
    case 1:
      corvexConnectService(keep);
      break;
    case 3:
    case 5:
    case 7:
      if (keep->innerCorvexServiceAvailable) corvexConnectService(keep);
      break;
    case 2:
    case 4:
    case 6:
      break;
    default:
      if (keep->innerCorvexServiceAvailable) {
        corvexConnectService(keep);
      } else if (!keep->imServiceAvailable) {
        kx::Error error =
            kx::Error::make(kx::ZWCorvexConnectionErrorDomain, -2002, "ZWCorvexServiceType is not correct!");
        ZWNLOG_ERROR("%@", error);
        connectErrorDelegate(error);
      }
      break;
  }
}

void ZWCorvexConnection::disConnect() {
  auto& inner = innerNewCorvexConnection();
  if (inner->isConnected()) inner->disConnect();
}

void ZWCorvexConnection::corvexConnectService(const std::shared_ptr<ZWCorvexService>& service) {
  // Returns without a start when the device or its apk model is absent. `atoll` reads the leading
  // integer of `vv`, so "2" starts, while "1" or a non-numeric text (read as 0) does not.
  if (!service || !service->innerCorvexDevice || !service->innerCorvexDevice->apkModel) return;
  const auto& vv = service->innerCorvexDevice->apkModel->vv;
  if (vv && std::atoll(vv->c_str()) > 1) innerNewCorvexConnection()->connect();
}

void ZWCorvexConnection::connectErrorDelegate(const kx::Error& error) {
  // If the delegate is already gone, the error is dropped.
  if (auto d = delegate.lock()) d->corvexConnectionOnError(*this, error);
}

// The delegate runs before `connected` is set, so during the callback `connected` still holds its
// old value; the same holds for `disConnectDelegate`.
void ZWCorvexConnection::didConnectDelegate() {
  if (auto d = delegate.lock()) d->corvexConnectionDidConnectToService(*this, corvexService);
  connected = true;
}

void ZWCorvexConnection::disConnectDelegate() {
  if (auto d = delegate.lock()) d->corvexConnectionDisConnectToService(*this, corvexService);
  connected = false;
}

// The inner connection is created only once. Every read re-points its `deviceModel` at the current
// service's device, but keeps the previous device when the service has none.
const std::shared_ptr<ZWInnerNewCorvexConnection>& ZWCorvexConnection::innerNewCorvexConnection() {
  if (!inner_) {
    inner_ = std::make_shared<ZWInnerNewCorvexConnection>();
    inner_->delegate = weak_from_this();
  }
  if (corvexService && corvexService->innerCorvexDevice) inner_->deviceModel = corvexService->innerCorvexDevice;
  return inner_;
}

// This reads the inner session's state, not the `connected` field, and may create the inner
// connection.
bool ZWCorvexConnection::isConnected() { return innerNewCorvexConnection()->isConnected(); }
