#pragma once
// KXCastServiceFacade: what the cast-service client (KXWebInterface) and the
// receiver event server (KXCastReceiveService) read of the public facade.
//
// The facade lives above this layer, so it implements this interface and
// registers itself once (setShared) when it is created; tests register a fake.
// Without a registered facade the cast service counts as not configured (every
// request ends with 4043) and the event server accepts no peer at all.
//
// Threads: the key reads and serviceModel() are made on the caller's thread of
// a KXWebInterface operation (any thread) and must be safe there; the receiver
// test is made on the main run loop only.
#include <memory>
#include <string>

#include "base/value.h"

namespace kx {

class KXServiceModel;

class KXCastServiceFacade {
 public:
  virtual ~KXCastServiceFacade() = default;

  // The facade's configuration by key, as the platform's key-value coding
  // reads it: "serviceIpAddress" (text; empty: not configured), "servicePort"
  // (integer; 0: the URL carries no port), "isHttpsRequest" (boolean) and
  // "userId" (text). Any other key answers a null value.
  virtual Value valueForKey(const std::string& key) const = 0;

  // The receiver of the current or last cast start ("serviceModel"); none
  // before the first start.
  virtual std::shared_ptr<KXServiceModel> serviceModel() const = 0;

  // Whether a peer with this IPv4 address (dotted text) is the receiver of
  // the current cast or the last receiver the facade kept. The event server
  // takes events from no one else. Called on the main run loop.
  virtual bool isCurrentOrLastReceiverAddress(const std::string& address) const = 0;

  // The registered facade. The facade registers itself with a pointer that
  // lives as long as the process (for a static instance, one with an empty
  // deleter); tests swap in fakes and clear it with none. Thread-safe.
  static void setShared(std::shared_ptr<KXCastServiceFacade> facade);
  static std::shared_ptr<KXCastServiceFacade> shared();
};

}  // namespace kx

using kx::KXCastServiceFacade;
