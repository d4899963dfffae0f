/*
 * Completes an environment by putting a real neighbour into each member that is still empty and
 * leaving given members untouched. The process-wide search factory and publisher sit behind one
 * mutex. The search factory is read each time makeServiceSearch runs, so a factory set later also
 * reaches environments filled earlier. The publisher is chosen once, when the environment is
 * filled.
 */
#include "api/KXDeskbeamEnvironment.h"

#include "api/KXDeskbeamNeighbours.h"

#include <mutex>

#include "base/host_info.h"
#include "base/run_loop.h"
#include "cast/KXSystemAuthorize.h"
#include "discovery/KXSearchServiceTool.h"
#include "log/ZWNLog.h"
#include "platform/audio_system.h"
#include "platform/display_sleep.h"
#include "recorder/AOCOutputSwitcher.h"
#include "recorder/DXDemoInstaller.h"

namespace kx {
namespace {

// Guards both g_searchFactory and g_publisher, for the setters and for the reads below.
std::mutex g_defaultsMutex;
std::function<std::unique_ptr<KXDeskbeamServiceSearch>()> g_searchFactory;
std::shared_ptr<KXDeskbeamPublisher> g_publisher;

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
  // The loop has to be filled first, because the default makeServiceSearch captures env.loop by
  // value. Filling it later would leave the search with a null loop.
  if (!env.loop) env.loop = &RunLoop::main();
  if (!env.controller) env.controller = makeDefaultMirrorControl();
  if (!env.canRecordScreen) env.canRecordScreen = [] { return KXSystemAuthorize::canRecordScreen(); };
  if (!env.requestCastReceiveInfo) env.requestCastReceiveInfo = defaultCastCodeLookup;
  if (!env.receiveServicePort) env.receiveServicePort = makeDefaultReceiveServicePort();
  if (!env.makeServiceSearch) {
    env.makeServiceSearch = [loop = env.loop]() -> std::unique_ptr<KXDeskbeamServiceSearch> {
      std::lock_guard lock(g_defaultsMutex);
      // With no factory registered, the search is a KXSearchServiceTool bound to the environment's
      // loop.
      return g_searchFactory ? g_searchFactory() : std::make_unique<KXSearchServiceTool>(loop);
    };
  }
  if (!env.publisher) {
    std::lock_guard lock(g_defaultsMutex);
    // Copies the registered publisher, or makes a new controller publisher. A publisher set
    // afterwards does not change this environment.
    env.publisher = g_publisher ? g_publisher : makeDefaultPublisher();
  }
  if (!env.inhibitor) env.inhibitor = platform::displaySleepInhibitor();
  if (!env.sendClientInfoOrder) env.sendClientInfoOrder = defaultClientInfoOrder;
  if (!env.outputDeviceNames) env.outputDeviceNames = [] { return AOCOutputSwitcher::outputDeviceNames(); };
  if (!env.captureDeviceNames) {
    env.captureDeviceNames = [] {
      std::vector<std::string> names;
      // Lists each capture device's localized name, in the order the audio system reports the
      // devices.
      for (const auto& device : platform::audioSystem().captureDevices()) names.push_back(device.localizedName);
      return names;
    };
  }
  if (!env.installAudioDriver) env.installAudioDriver = [] { return DXDemoInstaller::doInstall(); };
  if (!env.uninstallAudioDriver) env.uninstallAudioDriver = [] { return DXDemoInstaller::doRemove(); };
  // Returns an empty string when the system version cannot be read.
  if (!env.productVersion) env.productVersion = [] { return host::systemVersion().value_or(""); };
}

std::shared_ptr<KXDeskbeamEnvironment> defaultDeskbeamEnvironment() {
  auto env = std::make_shared<KXDeskbeamEnvironment>();
  fillDeskbeamEnvironment(*env);
  return env;
}

}  // namespace kx
