#pragma once
// KXDNSSDRegistration: one DNS-SD service registration on this machine only,
// over an Avahi entry group: the service (SRV and TXT under the instance
// name, the PTR of its type) and, when it has TXT entries, an address record
// (type A, time to live 120 s) under the registration's own full name, so
// that a registration can point at a receiver elsewhere.
//
// "This machine only" is the loopback interface: the records are published
// there and nowhere else. A daemon that does not serve loopback cannot show
// them to anyone: a registration counts as registered only once the daemon
// resolves it on loopback, and fails when it cannot (after Avahi's resolver
// time-out, about 5 s).
//
// Failures reach the delegate as errors of NSNetServicesErrorDomain with the
// DNS-SD codes: -65548 a name conflict (also a registration withdrawn by the
// daemon), -65540 bad input (port 0 or above 65535, a malformed type or
// domain, an instance name over 63 bytes, an address that is not a four-part
// dotted quad, a TXT string over 255 bytes or a record over 1024), -65537
// anything else (no daemon included). A registration never aborts the process
// on bad input, and its log lines carry the name only up to
// "log.maxReceivedBytes".
//
// Thread: everything runs on the registration's run loop; the public calls
// may come from any thread and are carried out there synchronously.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/value.h"

namespace kx {

class RunLoop;
class KXDNSSDRegistration;

inline constexpr const char* NSNetServicesErrorDomain = "NSNetServicesErrorDomain";
inline constexpr int64_t kDNSServiceErr_Unknown = -65537;
inline constexpr int64_t kDNSServiceErr_BadParam = -65540;
inline constexpr int64_t kDNSServiceErr_NameConflict = -65548;
// The longest instance name: one DNS label (Avahi's AVAHI_LABEL_MAX less its
// terminating zero).
inline constexpr size_t kInstanceNameMaxBytes = 63;

// Every method is optional.
class KXDNSSDRegistrationDelegate {
 public:
  virtual ~KXDNSSDRegistrationDelegate() = default;
  virtual void dnssdRegistrationWillRegister(KXDNSSDRegistration&) {}
  virtual void dnssdRegistrationDidRegister(KXDNSSDRegistration&) {}
  virtual void dnssdRegistrationDidNotRegister(KXDNSSDRegistration&, const Error&) {}
  virtual void dnssdRegistrationDidStop(KXDNSSDRegistration&) {}
};

class KXDNSSDRegistration : public std::enable_shared_from_this<KXDNSSDRegistration> {
 public:
  using Text = std::optional<std::string>;

  static std::shared_ptr<KXDNSSDRegistration> initWithDomain(const Text& domain, const Text& type, const Text& name,
                                                             const Text& ip, int64_t port);
  static std::shared_ptr<KXDNSSDRegistration> initWithDomain(const Text& domain, const Text& type, const Text& name,
                                                             const Text& host, const Text& ip, int64_t port,
                                                             const std::optional<Dictionary>& txtRecord,
                                                             RunLoop* loop = nullptr);
  ~KXDNSSDRegistration();

  const Text& domain() const { return domain_; }
  const Text& type() const { return type_; }
  const Text& name() const { return name_; }
  const Text& host() const { return host_; }
  const Text& ip() const { return ip_; }
  int64_t port() const { return port_; }
  const std::optional<Dictionary>& txtRecord() const { return txtRecord_; }

  std::weak_ptr<KXDNSSDRegistrationDelegate> delegate;
  Text registeredDomain;
  Text registeredName;
  // True while a registration is open (the platform's service reference).
  bool sdRef() const;

  void start();
  void stop() { stopWithError(std::nullopt, false); }
  void stopWithError(const std::optional<Error>& error, bool notify);
  void didRegisterWithDomain(const std::string& domain, const std::string& name);
  void didUnregisterWithDomain(const std::string& domain, const std::string& name);

  // The TXT record in DNS-SD wire form: for each entry, in the dictionary's
  // order, "key=value" as one length byte and its UTF-8 bytes. An empty or
  // missing dictionary gives an empty record; a string over 255 bytes or a
  // record over 1024 gives none.
  static std::optional<Bytes> txtRecordData(const std::optional<Dictionary>& txt);
  // Four bytes of a four-part dotted quad (each part's value modulo 256).
  static std::optional<std::array<uint8_t, 4>> ipv4Bytes(const std::string& ip);

  struct Impl;

 private:
  KXDNSSDRegistration() = default;
  void startOnLoop();
  void stopOnLoop(const std::optional<Error>& error, bool notify);
  void releaseImpl();
  void confirmOnLoopback();
  void fail(int64_t code, const std::string& message);
  template <class F>
  void withDelegate(F&& fn);

  RunLoop* loop_ = nullptr;
  Text domain_, type_, name_, host_, ip_;
  int64_t port_ = 0;
  std::optional<Dictionary> txtRecord_;
  bool validParameters_ = true;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kx
