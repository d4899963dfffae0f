#pragma once
// KXTaruPlayManager: the system-mirroring publisher. It makes a receiver
// appear on this machine as an AirPlay service ("_airplay._tcp.") and a RAOP
// service ("_raop._tcp."), both in "local.", pointing at the receiver's
// address and ports with its TXT records, each one KXDNSSDRegistration.
//
// The completion is called once per publication, on the run loop: (YES, none)
// when both registrations are up, (NO, error) with the first failure. A
// publication that lacks the name, the address or a TXT record registers
// nothing and never answers. `stop` withdraws both registrations and drops
// a stored completion, so an old publication's block can never answer a
// later one.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/value.h"
#include "cast/KXTaruMirrorToolPorts.h"
#include "discovery/KXDNSSDRegistration.h"

namespace kx {

class RunLoop;

class KXTaruPlayManager : public KXTaruPlayPublisher,
                          public KXDNSSDRegistrationDelegate,
                          public std::enable_shared_from_this<KXTaruPlayManager> {
 public:
  // The process's publisher, on the main run loop.
  static std::shared_ptr<KXTaruPlayManager> sharedManager();
  // A publisher of its own (tests), on the given loop.
  static std::shared_ptr<KXTaruPlayManager> create(RunLoop& loop);

  void publishTaruPlayServicesName(const std::optional<std::string>& name, const std::optional<std::string>& ip,
                                   int64_t videoPort, int64_t audioPort, const std::optional<Dictionary>& videoTXT,
                                   const std::optional<Dictionary>& audioTXT, KXBoolErrorBlock andBlock) override;
  void stop() override;
  // The RAOP instance name: the AirPlay "deviceid" without ":", "@", the
  // name; none when both are missing.
  std::optional<std::string> audioName() const;

  // 0 pending, 1 registered, 2 failed.
  unsigned videoFlag() const;
  unsigned audioFlag() const;
  std::shared_ptr<KXDNSSDRegistration> videoRegistration() const { return videoRegistration_; }
  std::shared_ptr<KXDNSSDRegistration> audioRegistration() const { return audioRegistration_; }

  void dnssdRegistrationDidRegister(KXDNSSDRegistration& registration) override;
  void dnssdRegistrationDidNotRegister(KXDNSSDRegistration& registration, const Error& error) override;

 private:
  explicit KXTaruPlayManager(RunLoop& loop) : loop_(loop) {}
  void publishOnLoop(const std::optional<std::string>& name, const std::optional<std::string>& ip,
                     int64_t videoPort, int64_t audioPort, const std::optional<Dictionary>& videoTXT,
                     const std::optional<Dictionary>& audioTXT, KXBoolErrorBlock andBlock);
  void stopOnLoop();
  unsigned* flagFor(KXDNSSDRegistration& registration);
  void checkCallbackBlock(const std::optional<Error>& error);

  RunLoop& loop_;
  std::optional<std::string> name_, ip_;
  int64_t videoPort_ = 0, audioPort_ = 0;
  std::optional<Dictionary> videoTXT_, audioTXT_;
  mutable std::mutex mutex_;  // the flags and the block
  KXBoolErrorBlock callbackBlock_;
  uint64_t publication_ = 0;
  std::shared_ptr<KXDNSSDRegistration> videoRegistration_, audioRegistration_;
  unsigned videoFlag_ = 0, audioFlag_ = 0;
};

}  // namespace kx
