#include "api/KXDeskbeamEnvironment.h"

#include "api/KXDeskbeamNeighbours.h"

#include <mutex>

#include "base/run_loop.h"
#include "cast/KXSystemAuthorize.h"
#include "log/ZWNLog.h"
#include "platform/audio_system.h"
#include "platform/display_sleep.h"
#include "platform/host_info.h"
#include "recorder/AOCOutputSwitcher.h"
#include "recorder/DXDemoInstaller.h"

namespace kx {
namespace {

std::mutex g_defaultsMutex;
std::function<std::unique_ptr<KXDeskbeamServiceSearch>()> g_searchFactory;
std::shared_ptr<KXDeskbeamPublisher> g_publisher;

// Until a mirroring controller is plugged in: every start is refused.
class NoMirrorControl : public KXDeskbeamMirrorControl {
 public:
  void setFacade(const std::weak_ptr<KXDeskbeam>&) override {}
  bool isMirroring() override { return mirroring_.get(); }
  uint64_t observeIsMirroring(Observable<bool>::Observer observer) override {
    return mirroring_.observe(std::move(observer));
  }
  void removeIsMirroringObserver(uint64_t token) override { mirroring_.removeObserver(token); }
  void startMirrorTvWith(const KXServiceModelRef&, Block block) override {
    if (block) block(false, Error::make(NSCocoaErrorDomain, 4001, "投屏超时失败"));
  }
  void stopMirrorCompleteBlock(Block block) override {
    if (block) block(false, Error::make(NSCocoaErrorDomain, 4006, "关闭投屏失败，因为投屏已经处于关闭状态"));
  }
  void setIsSystemMirroring(bool) override {}
  void setMirScreenId(int64_t) override {}
  void setIsOpenUdpSend(bool) override {}
  void setIsOccupyCast(bool) override {}
  void setDefVolume(int64_t) override {}
  void setSuspended(bool) override {}
  void setAudioModel(int64_t) override {}
  void setInfo(const std::string&, const std::optional<std::string>&) override {}
  Array searchCanMirAllAppWindowInfo() override { return {}; }
  void addCastRemoteDevice(const KXServiceModelRef&, std::optional<Error>*) override {}
  void removeCastRemoteDevice(const KXServiceModelRef&, std::optional<Error>*) override {}
  void removeAllCastRemoteDevice() override {}
  std::vector<KXServiceModelRef> allAddRemoteDeviceAry() override { return {}; }
  std::vector<KXServiceModelRef> allCastingRemoteDeviceAry() override { return {}; }

 private:
  Observable<bool> mirroring_{false};
};

}  // namespace

void setDefaultServiceSearchFactory(std::function<std::unique_ptr<KXDeskbeamServiceSearch>()> factory) {
  std::lock_guard lock(g_defaultsMutex);
  g_searchFactory = std::move(factory);
}

void setDefaultPublisher(std::shared_ptr<KXDeskbeamPublisher> publisher) {
  std::lock_guard lock(g_defaultsMutex);
  g_publisher = std::move(publisher);
}

void fillDeskbeamEnvironment(KXDeskbeamEnvironment& env) {
  if (!env.loop) env.loop = &RunLoop::main();
  if (!env.controller) env.controller = std::make_shared<NoMirrorControl>();
  if (!env.canRecordScreen) env.canRecordScreen = [] { return KXSystemAuthorize::canRecordScreen(); };
  if (!env.requestCastReceiveInfo) {
    env.requestCastReceiveInfo = [](const std::string&, KXDeskbeamEnvironment::LookupBlock block) {
      block(400, nullptr, std::nullopt);
    };
  }
  if (!env.receiveServicePort) env.receiveServicePort = makeDefaultReceiveServicePort();
  if (!env.makeServiceSearch) {
    env.makeServiceSearch = []() -> std::unique_ptr<KXDeskbeamServiceSearch> {
      std::lock_guard lock(g_defaultsMutex);
      return g_searchFactory ? g_searchFactory() : nullptr;
    };
  }
  if (!env.publisher) {
    std::lock_guard lock(g_defaultsMutex);
    env.publisher = g_publisher;
  }
  if (!env.inhibitor) env.inhibitor = platform::displaySleepInhibitor();
  if (!env.sendClientInfoOrder) {
    env.sendClientInfoOrder = [](const std::string&, int64_t, const Dictionary&, double,
                                 KXDeskbeamEnvironment::OrderBlock block) { block(0, Value()); };
  }
  if (!env.outputDeviceNames) env.outputDeviceNames = [] { return AOCOutputSwitcher::outputDeviceNames(); };
  if (!env.captureDeviceNames) {
    env.captureDeviceNames = [] {
      std::vector<std::string> names;
      for (const auto& device : platform::audioSystem().captureDevices()) names.push_back(device.localizedName);
      return names;
    };
  }
  if (!env.installAudioDriver) env.installAudioDriver = [] { return DXDemoInstaller::doInstall(); };
  if (!env.uninstallAudioDriver) env.uninstallAudioDriver = [] { return DXDemoInstaller::doRemove(); };
  if (!env.productVersion) env.productVersion = [] { return host::systemVersion().value_or(""); };
}

std::shared_ptr<KXDeskbeamEnvironment> defaultDeskbeamEnvironment() {
  auto env = std::make_shared<KXDeskbeamEnvironment>();
  fillDeskbeamEnvironment(*env);
  return env;
}

}  // namespace kx
