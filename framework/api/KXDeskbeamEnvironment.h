#pragma once
// What the facade needs of its neighbours, each behind a narrow interface so
// that tests can put a fake in its place. defaultEnvironment() wires the real
// ones: the mirroring controller, the cast-service lookup, the event server,
// discovery and the local publisher (no-ops until a backend is plugged in),
// the desktop's display-sleep inhibitor and the client-information order.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/KXDeskbeam.h"
#include "base/error.h"
#include "base/observable.h"
#include "base/value.h"
#include "discovery/KXDeskbeamServiceSearch.h"

namespace kx {

class RunLoop;

// The mirroring controller as the facade drives it.
class KXDeskbeamMirrorControl {
 public:
  using Block = std::function<void(bool ok, const std::optional<Error>& error)>;
  virtual ~KXDeskbeamMirrorControl() = default;

  // The facade becomes the controller's delegate (its five methods are passed
  // on to the facade's own) once, when it is created.
  virtual void setFacade(const std::weak_ptr<KXDeskbeam>& facade) = 0;
  // The controller's cast state; observers get (old, new) after every set.
  virtual bool isMirroring() = 0;
  virtual uint64_t observeIsMirroring(Observable<bool>::Observer observer) = 0;
  virtual void removeIsMirroringObserver(uint64_t token) = 0;
  virtual void startMirrorTvWith(const KXServiceModelRef& model, Block block) = 0;
  virtual void stopMirrorCompleteBlock(Block block) = 0;
  virtual void setIsSystemMirroring(bool on) = 0;
  virtual void setMirScreenId(int64_t screenId) = 0;
  virtual void setIsOpenUdpSend(bool on) = 0;
  virtual void setIsOccupyCast(bool on) = 0;
  virtual void setDefVolume(int64_t volume) = 0;
  virtual void setSuspended(bool on) = 0;
  virtual void setAudioModel(int64_t model) = 0;
  // Writes one entry of the information dictionary; none removes the key.
  virtual void setInfo(const std::string& key, const std::optional<std::string>& value) = 0;
  virtual Array searchCanMirAllAppWindowInfo() = 0;
  virtual void addCastRemoteDevice(const KXServiceModelRef& model, std::optional<Error>* error) = 0;
  virtual void removeCastRemoteDevice(const KXServiceModelRef& model, std::optional<Error>* error) = 0;
  virtual void removeAllCastRemoteDevice() = 0;
  virtual std::vector<KXServiceModelRef> allAddRemoteDeviceAry() = 0;
  virtual std::vector<KXServiceModelRef> allCastingRemoteDeviceAry() = 0;
};

// The local DNS-SD publisher for system mirroring.
class KXDeskbeamPublisher {
 public:
  virtual ~KXDeskbeamPublisher() = default;
  virtual void stop() = 0;
};

struct KXDeskbeamEnvironment {
  using LookupBlock = std::function<void(int64_t result, const KXServiceModelRef& model, const std::optional<Error>& error)>;
  using OrderBlock = std::function<void(int64_t state, const Value& reply)>;

  RunLoop* loop = nullptr;  // the facade's run loop (the main one by default)
  std::shared_ptr<KXDeskbeamMirrorControl> controller;
  std::function<bool()> canRecordScreen;
  // The cast-service lookup of a cast code.
  std::function<void(const std::string& code, LookupBlock block)> requestCastReceiveInfo;
  // Creates the event server (with the facade as its delegate) on first use
  // and answers its port; 0 when it could not listen.
  std::function<uint16_t(const std::weak_ptr<KXDeskbeam>& facade)> receiveServicePort;
  std::function<std::unique_ptr<KXDeskbeamServiceSearch>()> makeServiceSearch;
  std::shared_ptr<KXDeskbeamPublisher> publisher;
  std::shared_ptr<platform::DisplaySleepInhibitor> inhibitor;
  // The client-information order to a receiver (address, Corvex port, body,
  // time-out); the block gets the result state and the reply.
  std::function<void(const std::string& ip, int64_t port, const Dictionary& info, double timeout, OrderBlock block)>
      sendClientInfoOrder;
  // Capture devices' and outputs' names for the screen-sound check.
  std::function<std::vector<std::string>()> outputDeviceNames;
  std::function<std::vector<std::string>()> captureDeviceNames;
  std::function<bool()> installAudioDriver;
  std::function<bool()> uninstallAudioDriver;
  // "ProductVersion" of the system's version file.
  std::function<std::string()> productVersion;
};

// The real neighbours; a missing member of a given environment is filled
// from it.
std::shared_ptr<KXDeskbeamEnvironment> defaultDeskbeamEnvironment();
void fillDeskbeamEnvironment(KXDeskbeamEnvironment& env);

// Where later steps plug in the real discovery and publisher (no-ops until
// then). Affect facades created afterwards.
void setDefaultServiceSearchFactory(std::function<std::unique_ptr<KXDeskbeamServiceSearch>()> factory);
void setDefaultPublisher(std::shared_ptr<KXDeskbeamPublisher> publisher);

}  // namespace kx
