// The facade's real neighbours: the cast-code lookup, the receiver event server, and the facade's
// registration as what the cast-service client and the event server read.
#include "api/KXDeskbeamNeighbours.h"

#include <mutex>

#include "base/run_loop.h"
#include "cast/KXCastReceiveService.h"
#include "cast/KXCastServiceFacade.h"
#include "cast/KXWebInterface.h"

namespace kx {
namespace {

class EventServerDelegate : public KXCastReceiveServiceDelegate {
 public:
  explicit EventServerDelegate(std::weak_ptr<KXDeskbeam> facade) : facade_(std::move(facade)) {}
  void castReceiveServiceReceivedOccupy() override {
    if (auto f = facade_.lock()) f->castReceiveServiceReceivedOccupy();
  }
  void castReceiveServiceReceivedUserStop() override {
    if (auto f = facade_.lock()) f->castReceiveServiceReceivedUserStop();
  }
  void respondReceivNetwork(int64_t delay) override {
    if (auto f = facade_.lock()) f->respondReceivNetwork(delay);
  }

 private:
  std::weak_ptr<KXDeskbeam> facade_;
};

// What the cast-service client and the event server read of the facade. The
// facade's state belongs to its run loop: reads from other threads go there.
class ServiceFacade : public KXCastServiceFacade {
 public:
  ServiceFacade(KXDeskbeam& facade, RunLoop& loop) : facade_(facade), loop_(loop) {}
  Value valueForKey(const std::string& key) const override {
    Value v;
    loop_.sync([&] { v = facade_.valueForKey(key); });
    return v;
  }
  std::shared_ptr<KXServiceModel> serviceModel() const override {
    std::shared_ptr<KXServiceModel> m;
    loop_.sync([&] { m = facade_.serviceModel(); });
    return m;
  }
  bool isCurrentOrLastReceiverAddress(const std::string& address) const override {
    bool is = false;
    loop_.sync([&] { is = facade_.isCurrentOrLastReceiverAddress(address); });
    return is;
  }

 private:
  KXDeskbeam& facade_;
  RunLoop& loop_;
};

}  // namespace

std::function<uint16_t(const std::weak_ptr<KXDeskbeam>&)> makeDefaultReceiveServicePort() {
  // One event server per environment, made on first use and kept.
  struct State {
    std::mutex mutex;
    std::shared_ptr<KXCastReceiveService> server;
    std::shared_ptr<EventServerDelegate> delegate;
  };
  auto state = std::make_shared<State>();
  return [state](const std::weak_ptr<KXDeskbeam>& facade) -> uint16_t {
    std::lock_guard lock(state->mutex);
    if (!state->server) {
      state->server = KXCastReceiveService::create();
      state->delegate = std::make_shared<EventServerDelegate>(facade);
      state->server->setDelegate(state->delegate);
    }
    return state->server->onPort();
  };
}

void defaultCastCodeLookup(const std::string& code, KXDeskbeamEnvironment::LookupBlock block) {
  KXWebInterface::requestCastReceiveInfoWithCastCode(
      code, [block](int64_t result, std::shared_ptr<KXServiceModel> model, std::optional<Error> error) {
        block(result, model, error);
      });
}

void registerServiceFacade(KXDeskbeam& facade, RunLoop& loop) {
  // The facade lives for the process: no deleter.
  KXCastServiceFacade::setShared(std::make_shared<ServiceFacade>(facade, loop));
}

}  // namespace kx
