/*
 * Implements the process-wide casting facade. It validates a cast code or a receiver model and
 * hands the cast to the environment's mirroring controller, then turns the controller's mirroring
 * changes into cast state, display-sleep assertions and delegate calls. Configuration setters
 * store values on the facade and push most of them into the controller. Discovery, the cast-code
 * lookup, the event server, log output and the client-information order all go through `env_`, so
 * the order of calls lives here and the work happens in the neighbours. The facade must be owned
 * by a `shared_ptr` before `addObserver` runs, because every asynchronous callback holds it only
 * weakly.
 */
#include "api/KXDeskbeam.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include "api/KXDeskbeamEnvironment.h"
#include "api/KXDeskbeamNeighbours.h"
#include "base/host_info.h"
#include "base/notification_center.h"
#include "base/run_loop.h"
#include "base/settings.h"
#include "cast/KXIpConvertTool.h"
#include "cast/KXServiceModel.h"
#include "log/ZWNLog.h"
#include "log/ZWNLogFile.h"
#include "log/ZWNLogReceived.h"
#include "platform/application.h"
#include "platform/display_sleep.h"
#include "reverse/KXCastWindowId.h"

namespace kx {
namespace {

// Limits the occupy event to one delivery in two seconds, for the process.
std::atomic<int> g_occupyFlag{0};

// Every error the facade builds itself uses `NSCocoaErrorDomain` with one of the
// `KXDeskbeamErrorCode` values; errors from the neighbours are passed on unchanged.
Error facadeError(int64_t code, const char* text) { return Error::make(NSCocoaErrorDomain, code, text); }

// A single `random_device`, shared by every caller and serialised by the mutex, so concurrent
// draws never use the device at the same moment.
uint32_t random32() {
  static std::mutex mutex;
  static std::random_device device;
  std::lock_guard lock(mutex);
  return device();
}

// The platform's text length: UTF-16 code units.
size_t utf16Length(const std::string& s) {
  // The count is taken from UTF-8 lead bytes. For example "é" (two bytes) counts 1 and a four-byte
  // emoji counts 2, as a surrogate pair. A continuation byte or an invalid byte found where a lead
  // byte is expected counts as one unit and advances one byte.
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    n += len == 4 ? 2 : 1;
    i += len;
  }
  return n;
}

}  // namespace

// --- creation ---------------------------------------------------------------

KXDeskbeam& KXDeskbeam::sharedDeskbeam() {
  // Never destroyed: callbacks of other threads may still reach it at exit.
  static std::shared_ptr<KXDeskbeam>* holder = new std::shared_ptr<KXDeskbeam>();
  // The initialiser runs once, even with concurrent first calls. The `shared_ptr` must own the
  // facade before `addObserver`, because `weak_from_this` is empty until then and the controller
  // would get a dead facade.
  static KXDeskbeam* instance = [] {
    *holder = std::shared_ptr<KXDeskbeam>(new KXDeskbeam(defaultDeskbeamEnvironment()));
    KXDeskbeam* d = holder->get();
    d->addObserver();
    registerServiceFacade(*d, *d->env_->loop);
    // Reverse control ignores touches while a single window is cast.
    reverse::setCastWindowIdSource([d] { return d->castWindowId(); });
    // The display stays awake only while a cast runs: an exit mid-cast lets go too.
    auto& center = NotificationCenter::defaultCenter();
    // The termination observer holds the raw pointer, which stays valid because the holder is
    // never freed.
    center.addObserver(platform::kApplicationWillTerminateNotification, nullptr,
                       [d](const Notification&) { d->releaseDisplaySleepInhibitor(); });
    platform::watchApplicationTermination();
    return d;
  }();
  return *instance;
}

// Missing neighbours are filled in before construction, so `initCastParam` and `addObserver`
// already see a complete environment.
std::shared_ptr<KXDeskbeam> KXDeskbeam::makeWithEnvironment(std::shared_ptr<KXDeskbeamEnvironment> env) {
  fillDeskbeamEnvironment(*env);
  std::shared_ptr<KXDeskbeam> d(new KXDeskbeam(std::move(env)));
  d->addObserver();
  return d;
}

// The constructor is private and is reached only through the two factories, which wrap the object
// in a `shared_ptr` at once.
KXDeskbeam::KXDeskbeam(std::shared_ptr<KXDeskbeamEnvironment> env) : env_(std::move(env)) { initCastParam(); }

KXDeskbeam::~KXDeskbeam() {
  // A token of 0 means no observation was registered, so there is nothing to remove.
  if (observationToken_) env_->controller->removeIsMirroringObserver(observationToken_);
  // An assertion still held when the facade dies is released here, so the display is not kept
  // awake by a facade that no longer exists.
  releaseDisplaySleepInhibitor();
  logFile_.close();
}

// The suffix and the device id are drawn once per facade and stay fixed for its lifetime. Logging
// is switched off at creation.
void KXDeskbeam::initCastParam() {
  userId_ = "0";
  supportCastCodeType_ = 0;
  publishServiceSuffixStr_ = makePublishServiceSuffixStr();
  publishServiceDeviceId_ = get17DeviceIdString();
  setIsLogEnable(false);
}

// Both the controller's facade link and the mirroring observer hold the facade weakly, so the
// controller never keeps it alive. After the facade is gone, a change is dropped.
void KXDeskbeam::addObserver() {
  std::weak_ptr<KXDeskbeam> weak = weak_from_this();
  env_->controller->setFacade(weak);
  observationToken_ = env_->controller->observeIsMirroring([weak](const bool& oldValue, const bool& newValue) {
    if (auto self = weak.lock()) self->observeIsMirroring(oldValue, newValue);
  });
}

// For example, a draw of 123456 gives "456".
std::string KXDeskbeam::makePublishServiceSuffixStr() {
  // Unsigned on purpose: the draw taken as a signed number would give "-1" to "-999" half the time.
  return std::to_string(random32() % 1000u);
}

// The result has the shape "xx:xx:xx:xx:xx:xx". Indices 2, 5, 8, 11 and 14 keep ':' and the twelve
// other positions each get one of a–f or 0–9.
std::string KXDeskbeam::get17DeviceIdString() {
  // Letters and digits equally likely per position, whatever their count.
  std::string s(17, ':');
  for (size_t i = 0; i < s.size(); ++i) {
    if (i % 3 == 2) continue;
    if (random32() % 2 == 1) {
      s[i] = static_cast<char>('a' + random32() % 6);
    } else {
      s[i] = static_cast<char>('0' + random32() % 10);
    }
  }
  return s;
}

// --- configuration -----------------------------------------------------------

void KXDeskbeam::setServiceIp(const std::optional<std::string>& host, int64_t servicePort,
                              const std::optional<std::string>& userId, const std::optional<std::string>& department,
                              bool isHttpsRequest) {
  // `userId` and `department` go only into the controller's info, so `userId_`, which
  // `valueForKey` and `clientInfoOrder` read, stays as set through the key-value path or by
  // `initCastParam`.
  serviceIpAddress_ = host;
  servicePort_ = servicePort;
  env_->controller->setInfo("userId", userId);
  env_->controller->setInfo("department", department);
  isHttpsRequest_ = isHttpsRequest;
  ZWNLOG_INFO("serviceIpAddress:%@ servicePort:%zd userId:%@ department:%@ isHttpsRequest:%d", host, servicePort,
              userId, department, isHttpsRequest ? 1 : 0);
}

void KXDeskbeam::setIsLogEnable(bool on) {
  isLogEnable_ = on;
  // Turns the framework's logging on or off globally, not per facade.
  ZWNLog::enableZWNLog(on);
}

void KXDeskbeam::setEnableSystemCast(bool on) {
  enableSystemCast_ = on;
  // The flag is also read by `startSunnexWithServiceModel`, where system casting skips the
  // screen-recording permission check, and by `startTaruCastSuccessful`, where it sends the
  // client-information order.
  env_->controller->setIsSystemMirroring(on);
}

void KXDeskbeam::setCastWindowId(int64_t windowId) {
  // Kept atomic because reverse-control clients read it from other threads through the source
  // installed in `sharedDeskbeam`.
  castWindowId_ = windowId;
  env_->controller->setMirScreenId(windowId);
}

std::shared_ptr<KXDeskbeamDelegate> KXDeskbeam::delegate() const {
  // The delegate is weak. Locking it under the mutex gives the caller a strong reference, which
  // lasts for the call even if `setDelegate` runs on another thread meanwhile.
  std::lock_guard lock(delegateMutex_);
  return delegate_.lock();
}

void KXDeskbeam::setDelegate(const std::shared_ptr<KXDeskbeamDelegate>& delegate) {
  std::lock_guard lock(delegateMutex_);
  delegate_ = delegate;
}

template <class F>
void KXDeskbeam::withDelegate(F&& fn) const {
  // Does nothing when no delegate is set or the delegate has already been destroyed.
  if (auto d = delegate()) fn(*d);
}

// --- discovery ---------------------------------------------------------------

void KXDeskbeam::searchServiceCompleteBlock(KXDeskbeamSearchBlock block) {
  // A new search always replaces the old one, which is stopped first so that its callback stops
  // firing. If the environment returns no search tool, the block is never called.
  if (searchServiceTool_) searchServiceTool_->stopSearch();
  searchServiceTool_.reset();
  searchServiceTool_ = env_->makeServiceSearch();
  if (!searchServiceTool_) return;
  // "_raop._tcp" is the DNS-SD service type for RAOP receivers. The block receives the full
  // current list on every change.
  searchServiceTool_->searchServiceType("_raop._tcp", [block](const std::vector<KXServiceModelRef>& list) {
    if (block) block(list);
  });
}

void KXDeskbeam::stopSearchService() {
  if (!searchServiceTool_) return;
  searchServiceTool_->stopSearch();
  searchServiceTool_.reset();
}

void KXDeskbeam::stopPublisher() {
  if (env_->publisher) env_->publisher->stop();
}

// --- start by cast code --------------------------------------------------------

void KXDeskbeam::startSunnexWithCastCode(const Value& codeValue, KXDeskbeamCompleteBlock completeBlock) {
  // Wraps the optional block so that every path below can call it without checking for empty.
  auto block = [completeBlock](bool ok, const std::optional<Error>& error) {
    if (completeBlock) completeBlock(ok, error);
  };
  const std::string* codeText = codeValue.asString();
  // A missing code, a non-string code and an empty string are all rejected as `CastCodeEmpty`.
  if (!codeText || utf16Length(*codeText) < 1) {
    ZWNLOG_INFO("投屏码为空 code：%@", codeValue.isNull() ? std::optional<std::string>() : codeValue.description());
    block(false, facadeError(KXDeskbeamErrorCodeCastCodeEmpty, "投屏码为空"));
    return;
  }
  const std::string code = *codeText;
  // Rule 0 asks the cast service to look up the code, so it needs a service address. Rules 1 and 2
  // decode the address from the code itself, and any other rule is refused.
  const uint64_t rule = supportCastCodeType_;
  if (rule == 0 && (!serviceIpAddress_ || serviceIpAddress_->empty())) {
    ZWNLOG_INFO("服务器地址未设置 code：%@", code);
    block(false, facadeError(KXDeskbeamErrorCodeServiceAddressMissing, "服务器地址未设置"));
    return;
  }
  ZWNLOG_INFO("DeskbeamSDKVersion:%@ NSBundle.infoDictionary:%@", kSDKVersion,
              Value(Dictionary{{"CFBundleIdentifier", Value(host::applicationIdentifier())},
                               {"CFBundleShortVersionString", Value(host::shortVersion())}}));
  std::error_code ec;
  // With the error-code overload, a failed read leaves an empty path, so the log gets an empty
  // folder instead of an exception.
  ZWNLOG_INFO("NSBundle.Path:%@", std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string());
  ZWNLOG_INFO("sysVersionDic:%@", Value(Dictionary{{"ProductVersion", Value(env_->productVersion())}}));

  if (rule == 0) {
    std::weak_ptr<KXDeskbeam> weak = weak_from_this();
    // The lookup reply may arrive after the facade is gone. In that case the block still gets
    // `false` with whatever error the lookup carried, which may be none.
    env_->requestCastReceiveInfo(code, [weak, code, block](int64_t result, const KXServiceModelRef& model,
                                                           const std::optional<Error>& error) {
      auto self = weak.lock();
      if (!self) {
        block(false, error);
        return;
      }
      self->answerLookup(code, result, model, error, block);
    });
    return;
  }
  // Captures by reference, and is only called before this function returns.
  const auto refuseRule = [&] {
    ZWNLOG_INFO("投屏码错误，非定义投屏码规则code：%@", code);
    block(false, facadeError(KXDeskbeamErrorCodeCastCodeRule, "投屏码错误，非定义投屏码规则"));
  };
  std::optional<Dictionary> address;
  if (rule == 1) {
    if (utf16Length(code) != 9) {
      block(false, facadeError(KXDeskbeamErrorCodeCastCodeLength, "投屏码长度不正确"));
      return;
    }
    // A non-digit first character counts as 0 and is refused. For example "812345678" passes this
    // check, while "612345678" and "a12345678" are refused.
    int first = code[0] >= '0' && code[0] <= '9' ? code[0] - '0' : 0;
    if (first < 7 || first > 9) return refuseRule();
    address = KXIpConvertTool::convertStringToIpAndPort(code);
  } else if (rule == 2) {
    if (utf16Length(code) != 6) {
      ZWNLOG_INFO("投屏码长度不正确code：%@", code);
      block(false, facadeError(KXDeskbeamErrorCodeCastCodeLength, "投屏码长度不正确"));
      return;
    }
    address = KXIpConvertTool::convertSixStringToIpAndPort(code);
  } else {
    return refuseRule();
  }
  // The converters return no value for a code they cannot decode, which is reported as a rule
  // error.
  if (!address) return refuseRule();
  auto model = std::make_shared<KXServiceModel>();
  model->ipAddress = (*address)["ip"].stringValue();
  int64_t port = (*address)["port"].integerValue();
  // The address decoded from a code carries a single port, which is used for all three ports of
  // the model.
  model->raopPort = port;
  model->corvexPort = port;
  model->taruPlayPort = port;
  model->codeNumber = code;
  serviceModel_ = model;
  startSunnexWithServiceModel(serviceModel_, block);
}

void KXDeskbeam::answerLookup(const std::string& code, int64_t result, const KXServiceModelRef& model,
                              const std::optional<Error>& error, const KXDeskbeamCompleteBlock& block) {
  // The result codes come from the cast-service lookup. Only 200 starts a cast, and any code not
  // listed passes the lookup's own error through.
  switch (result) {
    case 200:
      ZWNLOG_INFO("验证码请求接收端信息成功");
      serviceModel_ = model;
      if (model) {
        // The receiver's TXT dictionary is created if it is missing, so that this facade's
        // `deviceid` always goes with the model into the start call.
        if (!model->taruPlayTxt) model->taruPlayTxt = std::make_shared<Dictionary>();
        model->taruPlayTxt->set("deviceid", Value(publishServiceDeviceId_));
      }
      startSunnexWithServiceModel(serviceModel_, block);
      return;
    case 221:
      ZWNLOG_INFO("投屏码错误,服务器查找不存在code:%@", code);
      block(false, facadeError(KXDeskbeamErrorCodeCastCodeRule, "投屏码错误,服务器查找不存在"));
      return;
    case 222:
      ZWNLOG_INFO("服务器响应信息不完整");
      block(false, facadeError(KXDeskbeamErrorCodeServiceAnswerIncomplete, "服务器响应信息不完整"));
      return;
    case 400:
      ZWNLOG_INFO("请求失败");
      block(false, facadeError(KXDeskbeamErrorCodeServiceRequestFailed, "向后台服务器请求失败"));
      return;
    default:
      ZWNLOG_INFO("服务请求错误 error：%@", error);
      block(false, error);
      return;
  }
}

// --- start by receiver model, stop -------------------------------------------

void KXDeskbeam::startSunnexWithServiceModel(const KXServiceModelRef& model, KXDeskbeamCompleteBlock completeBlock) {
  auto block = [completeBlock](bool ok, const std::optional<Error>& error) {
    if (completeBlock) completeBlock(ok, error);
  };
  // Without system casting, capturing the screen needs the user's screen-recording permission, and
  // the start is refused before the controller is touched.
  if (!enableSystemCast_ && !env_->canRecordScreen()) {
    ZWNLOG_INFO("录制屏幕未获得系统授权");
    block(false, facadeError(KXDeskbeamErrorCodeNoScreenRecordAuthorize, "录制屏幕未获得系统授权"));
    return;
  }
  // Any local publisher is stopped before the controller starts mirroring to the receiver.
  stopPublisher();
  serviceModel_ = model;
  env_->controller->setIsOpenUdpSend(isOpenUdpSend_);
  env_->controller->setIsOccupyCast(isOccupyCast_);
  // `receiveServicePort` creates the event server on first use, so the port written to the
  // settings is always a live one.
  Settings::standard().set("receiveServiceOnPort", Value(int64_t{receiveServicePort()}));
  env_->controller->setDefVolume(0);
  std::weak_ptr<KXDeskbeam> weak = weak_from_this();
  env_->controller->startMirrorTvWith(serviceModel_, [weak, block](bool ok, const std::optional<Error>& error) {
    auto self = weak.lock();
    if (!self) {
      // If the facade is gone, the block still gets the outcome, with the error dropped on
      // success.
      block(ok, ok ? std::nullopt : error);
      return;
    }
    ZWNLOG_INFO("投屏是否成功:%d error:%@", ok ? 1 : 0, error);
    if (ok) {
      block(true, std::nullopt);
      return;
    }
    // On this error the receiver is remembered as the last one, so
    // `isCurrentOrLastReceiverAddress` keeps accepting its events.
    if (error && error->code == 4002) self->lastServiceModel_ = self->serviceModel_;
    block(false, error);
  });
}

void KXDeskbeam::stopSunnexCompleteBlock(KXDeskbeamCompleteBlock completeBlock) {
  stopPublisher();
  // While this flag is set, `observeIsMirroring` treats mirroring that ends as asked for and does
  // not call `deskbeamDisconnect`.
  initiativeDisconnect_ = true;
  // The receiver being stopped: a start made inside the block keeps its own.
  KXServiceModelRef stopping = serviceModel_;
  // A strong reference, so the facade outlives the controller's stop even if the client drops it.
  auto self = shared_from_this();
  env_->controller->stopMirrorCompleteBlock([self, stopping, completeBlock](bool ok, const std::optional<Error>& error) {
    if (completeBlock) completeBlock(ok, ok ? std::nullopt : error);
    // The model is cleared only if it is still the one being stopped. A new start made inside the
    // client's block keeps its model.
    if (self->serviceModel_ == stopping) self->serviceModel_.reset();
    self->initiativeDisconnect_ = false;
  });
}

KXServiceModelRef KXDeskbeam::serviceModel() const { return serviceModel_; }
KXServiceModelRef KXDeskbeam::lastServiceModel() const { return lastServiceModel_; }

bool KXDeskbeam::isCurrentOrLastReceiverAddress(const std::string& address) const {
  // A model with no IP address never matches.
  auto is = [&](const KXServiceModelRef& m) { return m && m->ipAddress && *m->ipAddress == address; };
  return is(serviceModel_) || is(lastServiceModel_);
}

// --- observation of the controller --------------------------------------------

void KXDeskbeam::observeIsMirroring(bool oldValue, bool newValue) {
  // Logs the change in the form of a key-value change dictionary.
  ZWNLOG_INFO("%s change:%@", "-[KXDeskbeam observeValueForKeyPath:ofObject:change:context:]",
              Value(Dictionary{{"kind", Value(1)}, {"new", Value(newValue)}, {"old", Value(oldValue)}}));
  // For example, mirroring that goes false during `stopSunnexCompleteBlock` only updates the
  // state. The same change without a requested stop also tells the delegate about the disconnect.
  if (newValue || initiativeDisconnect_) {
    isCasting_.set(newValue);
  } else {
    isCasting_.set(false);
    withDelegate([](KXDeskbeamDelegate& d) { d.deskbeamDisconnect(); });
  }
  // The begin and end steps compare the old value with the controller's present state, not with
  // `newValue`, so a change that has already been undone again starts and ends nothing.
  bool current = env_->controller->isMirroring();
  if (oldValue != current) {
    if (current) {
      startTaruCastSuccessful();
    } else {
      endTaruCastSuccessful();
    }
  }
}

// --- receiver events ---------------------------------------------------------

void KXDeskbeam::castReceiveServiceReceivedOccupy() {
  // For example, an occupy at 0 s is delivered and sets the flag, one at 1 s returns here, and the
  // flag is reset at 2 s, so the next occupy is delivered again.
  ZWNLOG_INFO("");
  if (g_occupyFlag.load() > 0) return;
  g_occupyFlag.store(1);
  env_->loop->postAfter(kOccupyResetSeconds, [] { g_occupyFlag.store(0); });
  withDelegate([](KXDeskbeamDelegate& d) { d.deskbeamOccupy(); });
  // The receiver is remembered as the last one, so its later events still pass
  // `isCurrentOrLastReceiverAddress`.
  lastServiceModel_ = serviceModel_;
}

void KXDeskbeam::castReceiveServiceReceivedUserStop() {
  ZWNLOG_INFO("");
  withDelegate([](KXDeskbeamDelegate& d) { d.deskbeamReceivedUserStop(); });
  // Kept for the same reason as the occupy event: events from this receiver stay accepted
  // afterwards.
  lastServiceModel_ = serviceModel_;
}

// The reported network delay is accepted and ignored.
void KXDeskbeam::respondReceivNetwork(int64_t) {}

int KXDeskbeam::occupyFlag() { return g_occupyFlag.load(); }
void KXDeskbeam::resetOccupyFlagForTesting() { g_occupyFlag.store(0); }

// The environment creates the event server on the first call, which is why this method is not
// const.
uint16_t KXDeskbeam::receiveServicePort() { return env_->receiveServicePort(weak_from_this()); }

// --- controller delegate -----------------------------------------------------

void KXDeskbeam::deskbeamPrepareCastReceivingDevice(const KXServiceModelRef& device, bool supportAddRemote) {
  // Each of the controller's delegate calls is forwarded unchanged to the client's delegate, if
  // one is set.
  withDelegate([&](KXDeskbeamDelegate& d) { d.deskbeamPrepareCastReceivingDevice(device, supportAddRemote); });
}
void KXDeskbeam::deskbeamAddRemoteDeviceCastSuccessful(const KXServiceModelRef& device) {
  withDelegate([&](KXDeskbeamDelegate& d) { d.deskbeamAddRemoteDeviceCastSuccessful(device); });
}
void KXDeskbeam::deskbeamAddRemoteDeviceCastFailure(const KXServiceModelRef& device, const Error& error) {
  withDelegate([&](KXDeskbeamDelegate& d) { d.deskbeamAddRemoteDeviceCastFailure(device, error); });
}
void KXDeskbeam::deskbeamRemoveRemoteDeviceCastOrNormalDisconnectSuccessful(const KXServiceModelRef& device) {
  withDelegate([&](KXDeskbeamDelegate& d) { d.deskbeamRemoveRemoteDeviceCastOrNormalDisconnectSuccessful(device); });
}
void KXDeskbeam::deskbeamRemoteDeviceCastAbnormalDisconnect(const KXServiceModelRef& device, const Error& error) {
  withDelegate([&](KXDeskbeamDelegate& d) { d.deskbeamRemoteDeviceCastAbnormalDisconnect(device, error); });
}

// --- pass-through operations ---------------------------------------------------

void KXDeskbeam::addCastRemoteDevice(const KXServiceModelRef& model, std::optional<Error>* error) {
  // The controller reports failures through `error`, not through the return value.
  env_->controller->addCastRemoteDevice(model, error);
}
void KXDeskbeam::removeCastRemoteDevice(const KXServiceModelRef& model, std::optional<Error>* error) {
  env_->controller->removeCastRemoteDevice(model, error);
}
void KXDeskbeam::removeAllCastRemoteDevice() { env_->controller->removeAllCastRemoteDevice(); }
std::vector<KXServiceModelRef> KXDeskbeam::allAddRemoteDeviceAry() const {
  return env_->controller->allAddRemoteDeviceAry();
}
std::vector<KXServiceModelRef> KXDeskbeam::allCastingRemoteDeviceAry() const {
  return env_->controller->allCastingRemoteDeviceAry();
}
// Suspending and continuing only toggle the controller's suspended flag; the receiver and the cast
// state are untouched.
void KXDeskbeam::suspendCast() { env_->controller->setSuspended(true); }
void KXDeskbeam::continueCast() { env_->controller->setSuspended(false); }
Array KXDeskbeam::getCanCastAllAppWindowInfo() { return env_->controller->searchCanMirAllAppWindowInfo(); }

bool KXDeskbeam::isSupportCastSystemSound() {
  // Sound can be cast only when some capture device has the same name as an output device. With
  // either list empty the answer is `false`.
  std::vector<std::string> outputs = env_->outputDeviceNames();
  for (const std::string& capture : env_->captureDeviceNames()) {
    for (const std::string& output : outputs) {
      if (capture == output) return true;
    }
  }
  return false;
}

bool KXDeskbeam::installAudioDriver() {
  // The installer blocks until it finishes, and the main run loop must keep running, so the call
  // is refused on its thread.
  if (env_->loop->isCurrent()) {
    ZWNLOG_ERROR("installAudioDriver refused on the main run loop: it waits for the installer");
    return false;
  }
  return env_->installAudioDriver();
}

bool KXDeskbeam::uninstallAudioDriver() {
  if (env_->loop->isCurrent()) {
    ZWNLOG_ERROR("uninstallAudioDriver refused on the main run loop: it waits for the installer");
    return false;
  }
  return env_->uninstallAudioDriver();
}

void KXDeskbeam::setValueForOption(const Value& value, const std::string& option) {
  // "audioModel" is the only option handled; any other option is ignored without a report.
  if (option == "audioModel") audioModel(value);
}

void KXDeskbeam::audioModel(const Value& number) { env_->controller->setAudioModel(number.integerValue()); }

// --- key-value access ------------------------------------------------------------

const std::vector<std::string>& KXDeskbeam::writableKeys() {
  // These are the keys `setValueForKey` accepts. Read-only keys such as "isCasting" or
  // "assertionID" are missing on purpose.
  static const std::vector<std::string> keys{
      "castWindowId", "supportCastCodeType", "isLogEnable", "logOutputStyle", "isOpenUdpSend", "isOccupyCast",
      "enableSystemCast", "serviceIpAddress", "servicePort", "userId", "isHttpsRequest", "reconnectCount"};
  return keys;
}

Value KXDeskbeam::valueForKey(const std::string& key) const {
  auto text = [](const std::optional<std::string>& s) { return s ? Value(*s) : Value(); };
  if (key == "isCasting") return Value(isCasting());
  if (key == "castWindowId") return Value(castWindowId_.load());
  if (key == "supportCastCodeType") return Value(supportCastCodeType_);
  if (key == "isLogEnable") return Value(isLogEnable_);
  if (key == "logOutputStyle") return Value(logOutputStyle_.load());
  if (key == "isOpenUdpSend") return Value(isOpenUdpSend_);
  if (key == "isOccupyCast") return Value(isOccupyCast_);
  if (key == "enableSystemCast") return Value(enableSystemCast_);
  if (key == "serviceIpAddress") return text(serviceIpAddress_);
  if (key == "servicePort") return Value(servicePort_);
  if (key == "userId") return text(userId_);
  if (key == "isHttpsRequest") return Value(isHttpsRequest_);
  if (key == "publishServiceSuffixStr") return Value(publishServiceSuffixStr_);
  if (key == "publishServiceDeviceId") return Value(publishServiceDeviceId_);
  if (key == "initiativeDisconnect") return Value(initiativeDisconnect_);
  if (key == "reconnectCount") return Value(reconnectCount_);
  if (key == "assertionID") return Value(uint64_t{assertionID_});
  // A key the facade does not have gives a null `Value`, not an error.
  return Value();
}

bool KXDeskbeam::setValueForKey(const Value& value, const std::string& key) {
  // Null clears the property, a string is stored as it is, and any other value is stored as its
  // description text. For example, the number 42 becomes "42".
  auto text = [&]() -> std::optional<std::string> {
    if (value.isNull()) return std::nullopt;
    if (value.isString()) return *value.asString();
    return value.description();
  };
  if (key == "castWindowId") {
    // Keys with a setter go through it, so the controller or the logger sees the change as well as
    // the field.
    setCastWindowId(value.integerValue());
  } else if (key == "supportCastCodeType") {
    setSupportCastCodeType(static_cast<uint64_t>(value.integerValue()));
  } else if (key == "isLogEnable") {
    setIsLogEnable(value.boolValue());
  } else if (key == "logOutputStyle") {
    setLogOutputStyle(static_cast<uint64_t>(value.integerValue()));
  } else if (key == "isOpenUdpSend") {
    setIsOpenUdpSend(value.boolValue());
  } else if (key == "isOccupyCast") {
    setIsOccupyCast(value.boolValue());
  } else if (key == "enableSystemCast") {
    setEnableSystemCast(value.boolValue());
  } else if (key == "serviceIpAddress") {
    serviceIpAddress_ = text();
  } else if (key == "servicePort") {
    servicePort_ = value.integerValue();
  } else if (key == "userId") {
    userId_ = text();
  } else if (key == "isHttpsRequest") {
    isHttpsRequest_ = value.boolValue();
  } else if (key == "reconnectCount") {
    reconnectCount_ = value.integerValue();
  } else {
    // For an unknown key nothing is changed and `false` is returned.
    return false;
  }
  return true;
}

// --- logging ---------------------------------------------------------------------

void KXDeskbeam::setLogOutputStyle(uint64_t style) {
  // The style is stored even for values above 2, which leave the current log target in place.
  logOutputStyle_.store(style);
  auto redirect = [this] {
    std::weak_ptr<KXDeskbeam> weak = weak_from_this();
    // The target closure holds the facade weakly, so a line that arrives after the facade is gone
    // is dropped.
    ZWNLog::redirectZWNLogToTarget(shared_from_this(), [weak](const std::string& line, unsigned level) {
      if (auto self = weak.lock()) self->reportDeskbeamLogOutput(line, level);
    });
  };
  switch (style) {
    case 0:
      ZWNLog::redirectZWNLogToTarget(nullptr, {});
      break;
    case 1:
      redirect();
      break;
    case 2:
      // Style 2 opens the file before redirecting, so the first redirected line already has a file
      // to go to.
      initLogFileHandle();
      redirect();
      break;
    default:
      break;
  }
}

void KXDeskbeam::initLogFileHandle() {
  // Outside the file lock: making the folder logs, and that line may come
  // back here through the log target.
  std::string path = ZWNLog::getRedirectCurrentLogFilePath();
  // `maxBytes` bounds the file's size. An open that fails leaves `logFilePath_` empty, and
  // `logFilePath` then reports that no file is open.
  uint64_t maxBytes = ZWNLogFile::maxBytesSetting();
  std::lock_guard lock(logFileMutex_);
  bool opened = logFile_.open(path, maxBytes);
  logFilePath_ = opened ? path : std::string();
}

std::string KXDeskbeam::logFilePath() const {
  std::lock_guard lock(logFileMutex_);
  return logFilePath_;
}

void KXDeskbeam::reportDeskbeamLogOutput(const std::string& line, unsigned level) {
  // Called on whichever thread logs, so it reads only atomics, the delegate through its mutex, and
  // the file, which writes each line as one unit.
  const uint64_t style = logOutputStyle_.load();
  if (style == 1) {
    if (auto d = delegate()) {
      // The time stamp in front differs on every line: compare what follows.
      std::string_view body(line);
      // A time stamp of the default time has the same length as any other, so its length says how
      // much to skip. A line shorter than that compares as empty.
      body.remove_prefix(std::min<size_t>(body.size(), ZWNLog::timeStampText({}).size()));
      auto decision = consoleRepeats_.submit(body);
      // When a repeated line stops, the count of held-back copies is reported first, as a warning
      // with a fresh time stamp, then the new line.
      if (decision.heldBack)
        d->deskbeamLogOutput(ZWNLog::timeStampText(std::chrono::system_clock::now()) +
                                 ZWNLogRepeatFilter::heldBackText(decision.heldBack),
                             ZWNLogLevelWarn);
      if (decision.pass) d->deskbeamLogOutput(line, level);
      return;
    }
  }
  // Style 1 with no delegate drops the line, as do style 0 and styles above 2.
  if (style != 2) return;
  logFile_.append(line + "\r\n");
}

// --- begin and end of a cast ---------------------------------------------------------

void KXDeskbeam::startTaruCastSuccessful() {
  // The client-information order is sent only during system casting, once per begin.
  if (enableSystemCast_) reportClientInfoOrderFromReciver();
  if (!serviceModel_ || serviceModel_->corvexPort == 0) ZWNLOG_INFO("corvexPort为空，无法连接Corvex端口");
  if (!env_->inhibitor) return;
  // A begin without its end would otherwise leave an assertion nobody holds.
  if (assertionID_ != 0) endTaruCastSuccessful();
  // A returned id of 0 means no assertion was created, and `assertionID_` stays 0.
  uint32_t id = env_->inhibitor->createAssertion("Describe Activity Type");
  if (id == 0) return;
  assertionID_ = id;
  ZWNLOG_INFO("投屏成功，设置不熄屏成功,%d", 0);
}

void KXDeskbeam::endTaruCastSuccessful() {
  // Ending without a held assertion does nothing, so repeated ends are harmless.
  if (assertionID_ == 0) return;
  bool released = env_->inhibitor && env_->inhibitor->releaseAssertion(assertionID_);
  assertionID_ = 0;
  ZWNLOG_INFO("结束投屏，注销不熄屏成功与否：%d", released ? 0 : 1);
}

// Same release as the end step, without logging, for the destructor and the termination observer.
void KXDeskbeam::releaseDisplaySleepInhibitor() {
  if (assertionID_ != 0 && env_->inhibitor) env_->inhibitor->releaseAssertion(assertionID_);
  assertionID_ = 0;
}

// The result has the form {stage: "setup", media: "mirror", info: {event-port, user-id if set,
// device-type "macOS-<product version>", sdk-version}}.
Dictionary KXDeskbeam::clientInfoOrder() {
  Dictionary info;
  info.set("event-port", Value(int64_t{receiveServicePort()}));
  if (userId_) info.set("user-id", Value(*userId_));
  info.set("device-type", Value("macOS-" + env_->productVersion()));
  info.set("sdk-version", Value(kSDKVersion));
  return Dictionary{{"stage", Value("setup")}, {"media", Value("mirror")}, {"info", Value(std::move(info))}};
}

void KXDeskbeam::reportClientInfoOrderFromReciver() {
  Dictionary body = clientInfoOrder();
  ZWNLOG_INFO("bodyDic:%@", Value(body));
  int64_t port = serviceModel_ ? serviceModel_->corvexPort : 0;
  std::optional<std::string> ip = serviceModel_ ? serviceModel_->ipAddress : std::nullopt;
  // Without a receiver port or IP address, nothing is sent and the failure is only logged.
  if (port == 0 || !ip) {
    ZWNLOG_INFO("Report client info failure corvexPort:%zd ipAddress:%@", port, loggableReceived(ip));
    return;
  }
  // The reply is only logged, and the cast goes on whatever the receiver answers.
  env_->sendClientInfoOrder(*ip, port, body, kClientInfoOrderTimeout, [](int64_t state, const Value& reply) {
    ZWNLOG_INFO("reportClientInfoOrderFromReciver state:%zd dict:%@", state, loggableReceived(reply));
  });
}

// --- operations nothing calls ----------------------------------------------------------

bool KXDeskbeam::autoReconnect() {
  ZWNLOG_INFO("尝试重新连接 %s,serviceModel:%@,reconnectCount:%ld", "autoReconnect", serviceModel_, reconnectCount_);
  // Allows two retries. With the count at 0 it becomes 1 and the facade retries; a failure
  // re-enters after 1 s with 1, which becomes 2; the next failure finds 2, reports the disconnect
  // and resets to 0.
  if (serviceModel_ && reconnectCount_ <= 1) {
    ++reconnectCount_;
    auto self = shared_from_this();
    // The strong `self` keeps the facade alive through the stop, the restart and the delayed
    // retry.
    env_->controller->stopMirrorCompleteBlock([self](bool, const std::optional<Error>&) {
      self->env_->controller->startMirrorTvWith(self->serviceModel_, [self](bool ok, const std::optional<Error>&) {
        if (ok) {
          self->reconnectCount_ = 0;
          return;
        }
        self->env_->loop->postAfter(1.0, [self] { self->autoReconnect(); });
      });
    });
    return true;
  }
  isCasting_.set(false);
  withDelegate([](KXDeskbeamDelegate& d) { d.deskbeamDisconnect(); });
  reconnectCount_ = 0;
  return false;
}

void KXDeskbeam::pauseCastCompleteBlock(KXDeskbeamCompleteBlock completeBlock) {
  // The current receiver is saved before the stop clears `serviceModel_`, so that
  // `continueCastCompleteBlock` can restart it.
  lastServiceModel_ = serviceModel_;
  stopSunnexCompleteBlock(std::move(completeBlock));
}

void KXDeskbeam::continueCastCompleteBlock(KXDeskbeamCompleteBlock completeBlock) {
  // Restarts with the same UDP and occupy options as a normal start. This start skips the
  // permission check and does not stop the publisher.
  serviceModel_ = lastServiceModel_;
  env_->controller->setIsOpenUdpSend(isOpenUdpSend_);
  env_->controller->setIsOccupyCast(isOccupyCast_);
  env_->controller->startMirrorTvWith(serviceModel_, [completeBlock](bool ok, const std::optional<Error>& error) {
    if (!completeBlock) return;
    if (ok) {
      completeBlock(true, std::nullopt);
    } else {
      completeBlock(false, error);
    }
  });
}

bool KXDeskbeam::inTheSameWifi(const std::string& a, const std::string& b) {
  auto parts = [](const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
      size_t dot = s.find('.', start);
      out.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return out;
  };
  auto pa = parts(a), pb = parts(b);
  if (pa.size() < 3 || pb.size() < 3) return false;
  return pa[0] == pb[0] && pa[1] == pb[1] && pa[2] == pb[2];
}

bool KXDeskbeam::isIsCasting() {
  // Reads the controller's live state instead of the cached `isCasting_`.
  bool mirroring = env_->controller->isMirroring();
  // Copied without telling observers.
  isCasting_.setWithoutNotifying(mirroring);
  return mirroring;
}

}  // namespace kx
