// The mirroring controller as the facade drives it, its publisher and the
// receiver order sender.
#include "api/KXDeskbeamNeighbours.h"

#include "cast/KXTaruMirrorTool.h"

namespace kx {
namespace {

// Passes the controller's delegate calls on to the facade's methods of the same name.
class ControllerDelegate : public KXTaruMirrorToolDelegate {
 public:
  // Holds the facade only weakly and locks it on each call, so a call that arrives after the
  // facade is gone is dropped and never reaches the facade.
  explicit ControllerDelegate(std::weak_ptr<KXDeskbeam> facade) : facade_(std::move(facade)) {}
  void deskbeamPrepareCastReceivingDevice(const KXServiceModelRef& device, bool supportAddRemote) override {
    if (auto f = facade_.lock()) f->deskbeamPrepareCastReceivingDevice(device, supportAddRemote);
  }
  void deskbeamAddRemoteDeviceCastSuccessful(const KXServiceModelRef& device) override {
    if (auto f = facade_.lock()) f->deskbeamAddRemoteDeviceCastSuccessful(device);
  }
  void deskbeamAddRemoteDeviceCastFailure(const KXServiceModelRef& device, const Error& error) override {
    if (auto f = facade_.lock()) f->deskbeamAddRemoteDeviceCastFailure(device, error);
  }
  void deskbeamRemoveRemoteDeviceCastOrNormalDisconnectSuccessful(const KXServiceModelRef& device) override {
    if (auto f = facade_.lock()) f->deskbeamRemoveRemoteDeviceCastOrNormalDisconnectSuccessful(device);
  }
  void deskbeamRemoteDeviceCastAbnormalDisconnect(const KXServiceModelRef& device, const Error& error) override {
    if (auto f = facade_.lock()) f->deskbeamRemoteDeviceCastAbnormalDisconnect(device, error);
  }

 private:
  std::weak_ptr<KXDeskbeam> facade_;
};

// Forwards each call of the facade's control interface to one KXTaruMirrorTool, which it either
// borrows by reference or co-owns through owned_.
class TaruMirrorControl : public KXDeskbeamMirrorControl {
 public:
  explicit TaruMirrorControl(KXTaruMirrorTool& tool) : tool_(tool) {}
  // tool_ is declared before owned_, so it is initialised first and binds to *tool while tool
  // still holds the pointer, before the move empties it.
  explicit TaruMirrorControl(std::shared_ptr<KXTaruMirrorTool> tool) : tool_(*tool), owned_(std::move(tool)) {}

  void setFacade(const std::weak_ptr<KXDeskbeam>& facade) override {
    // The control keeps the delegate in delegate_. A second call replaces it with a delegate for
    // the new facade and hands that one to the tool.
    delegate_ = std::make_shared<ControllerDelegate>(facade);
    tool_.setDelegate(delegate_);
  }
  bool isMirroring() override { return tool_.isMirroring(); }
  uint64_t observeIsMirroring(Observable<bool>::Observer observer) override {
    return tool_.observeIsMirroring(std::move(observer));
  }
  void removeIsMirroringObserver(uint64_t token) override { tool_.removeIsMirroringObserver(token); }
  void startMirrorTvWith(const KXServiceModelRef& model, Block block) override {
    // The tool's completion is wrapped so that an empty block is skipped instead of being called.
    tool_.startMirrorTvWith(model, [block](bool ok, std::optional<Error> error) {
      if (block) block(ok, error);
    });
  }
  void stopMirrorCompleteBlock(Block block) override {
    tool_.stopMirrorCompleteBlock([block](bool ok, std::optional<Error> error) {
      if (block) block(ok, error);
    });
  }
  void setIsSystemMirroring(bool on) override { tool_.setIsSystemMirroring(on); }
  void setMirScreenId(int64_t screenId) override { tool_.setMirScreenId(screenId); }
  void setIsOpenUdpSend(bool on) override { tool_.setIsOpenUdpSend(on); }
  void setIsOccupyCast(bool on) override { tool_.setIsOccupyCast(on); }
  void setDefVolume(int64_t volume) override { tool_.setDefVolume(volume); }
  void setSuspended(bool on) override { tool_.setSuspended(on); }
  void setAudioModel(int64_t model) override { tool_.setAudioModel(model); }
  // A present value is stored as a string Value under key. A missing one erases the key, so
  // setInfo("k", std::nullopt) removes "k" from the tool's information dictionary.
  void setInfo(const std::string& key, const std::optional<std::string>& value) override {
    if (value) {
      tool_.infoDic().set(key, Value(*value));
    } else {
      tool_.infoDic().erase(key);
    }
  }
  Array searchCanMirAllAppWindowInfo() override { return tool_.searchCanMirAllAppWindowInfo(); }
  void addCastRemoteDevice(const KXServiceModelRef& model, std::optional<Error>* error) override {
    tool_.addCastRemoteDevice(model, error);
  }
  void removeCastRemoteDevice(const KXServiceModelRef& model, std::optional<Error>* error) override {
    tool_.removeCastRemoteDevice(model, error);
  }
  void removeAllCastRemoteDevice() override { tool_.removeAllCastRemoteDevice(); }
  std::vector<KXServiceModelRef> allAddRemoteDeviceAry() override { return tool_.allAddRemoteDeviceAry(); }
  std::vector<KXServiceModelRef> allCastingRemoteDeviceAry() override { return tool_.allCastingRemoteDeviceAry(); }

 private:
  // Always refers to the tool, whichever constructor was used; owned_ is empty when the tool is
  // borrowed.
  KXTaruMirrorTool& tool_;
  std::shared_ptr<KXTaruMirrorTool> owned_;
  // Kept here so the delegate lives as long as this control does.
  std::shared_ptr<ControllerDelegate> delegate_;
};

// The controller's own publisher: what the facade withdraws is what the
// controller published.
class ControllerPublisher : public KXDeskbeamPublisher {
 public:
  // Stops the play manager of the process's shared tool, even when the facade's control was made
  // over another tool with makeMirrorControl. If there is no manager, nothing happens.
  void stop() override {
    if (auto publisher = KXTaruMirrorTool::sharedTaruMirrorTool().taruPlayManager()) publisher->stop();
  }
};

}  // namespace

// Borrows the process-wide shared tool, so owned_ stays empty and this control keeps nothing
// alive.
std::shared_ptr<KXDeskbeamMirrorControl> makeDefaultMirrorControl() {
  return std::make_shared<TaruMirrorControl>(KXTaruMirrorTool::sharedTaruMirrorTool());
}

// The control takes a share of the given tool and keeps it alive for as long as the control
// exists.
std::shared_ptr<KXDeskbeamMirrorControl> makeMirrorControl(std::shared_ptr<KXTaruMirrorTool> tool) {
  return std::make_shared<TaruMirrorControl>(std::move(tool));
}

std::shared_ptr<KXDeskbeamPublisher> makeDefaultPublisher() { return std::make_shared<ControllerPublisher>(); }

// Adapts the order's (reply, state) callback to the environment's (state, reply) block. A missing
// reply becomes an empty Value, so the block always receives a Value.
void defaultClientInfoOrder(const std::string& ip, int64_t port, const Dictionary& info, double timeout,
                            KXDeskbeamEnvironment::OrderBlock block) {
  KXDefaultCorvexCastOrder(ip, port, info, timeout,
                           [block](const std::optional<Dictionary>& reply, int64_t state) {
                             block(state, reply ? Value(*reply) : Value());
                           });
}

}  // namespace kx
