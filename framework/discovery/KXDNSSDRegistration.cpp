/*
 * Publishes one DNS-SD service through Avahi, IPv4 only and on the loopback interface only.
 * initWithDomain stores and checks the parameters. start runs startOnLoop on the run loop, which
 * checks the name, TXT record, address and interface, then builds an Impl holding a client
 * connection and an entry group, adds the service and an optional address record, and commits
 * them. When the group is established, confirmOnLoopback resolves the service. A successful
 * resolve reports didRegister to the delegate. A collision, a failure or the loss of the daemon
 * goes through fail to stopOnLoop, which notifies the delegate and hands the Impl to the loop to
 * be freed later.
 */
#include "discovery/KXDNSSDRegistration.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>

#include <strings.h>

#include "base/format.h"
#include "base/run_loop.h"
#include "discovery/AvahiErrors.h"
#include "discovery/AvahiRunLoopPoll.h"
#include "log/ZWNLog.h"
#include "log/ZWNLogReceived.h"

namespace kx {

namespace {

// Upper bound on the whole TXT record in wire form, length bytes included.
constexpr size_t kTxtBufferSize = 1024;
// Time to live of the address record, in seconds.
constexpr uint32_t kAddressRecordTTL = 120;
static_assert(kInstanceNameMaxBytes == AVAHI_LABEL_MAX - 1);

// "local" becomes "local."; an empty string and a name already ending in a dot are returned as
// they are.
std::string withTrailingDot(const std::string& s) { return (s.empty() || s.back() == '.') ? s : s + "."; }
// Removes one trailing dot at most: "local." becomes "local".
std::string withoutTrailingDot(const std::string& s) {
  return (!s.empty() && s.back() == '.') ? s.substr(0, s.size() - 1) : s;
}

}  // namespace

// The open registration: its own client connection (so that a daemon that
// goes away fails this registration alone) and its entry group.
struct KXDNSSDRegistration::Impl {
  Impl(RunLoop& loop, KXDNSSDRegistration* owner) : poll(loop), owner(owner) {}
  ~Impl() {
    // The resolver and the group are freed before the client they were created from.
    if (check) avahi_service_resolver_free(check);
    if (group) avahi_entry_group_free(group);
    if (client) avahi_client_free(client);
  }
  AvahiRunLoopPoll poll;
  // Cleared when the registration lets go of it; Avahi's callbacks then
  // reach nobody until it is freed.
  KXDNSSDRegistration* owner;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  AvahiServiceResolver* check = nullptr;
  // Stays -1 until startOnLoop stores the loopback index.
  int interface = -1;
  // Both are kept without a trailing dot for the resolver in confirmOnLoopback. The domain is
  // "local" when none was given.
  std::string type, domain;
};

std::shared_ptr<KXDNSSDRegistration> KXDNSSDRegistration::initWithDomain(const Text& domain, const Text& type,
                                                                         const Text& name, const Text& ip,
                                                                         int64_t port) {
  // No host and no TXT record; the loop argument is left to its default.
  return initWithDomain(domain, type, name, std::nullopt, ip, port, std::nullopt);
}

std::shared_ptr<KXDNSSDRegistration> KXDNSSDRegistration::initWithDomain(const Text& domain, const Text& type,
                                                                         const Text& name, const Text& host,
                                                                         const Text& ip, int64_t port,
                                                                         const std::optional<Dictionary>& txtRecord,
                                                                         RunLoop* loop) {
  std::shared_ptr<KXDNSSDRegistration> r(new KXDNSSDRegistration());
  // A null loop falls back to the main run loop.
  r->loop_ = loop ? loop : &RunLoop::main();
  // A registration that breaks these rules is kept (its values can be read)
  // but refuses to start.
  if (domain && domain->starts_with(".")) r->validParameters_ = false;
  if (!type || type->empty() || type->starts_with(".")) r->validParameters_ = false;
  // This range check keeps the uint16_t conversion at 926 exact.
  if (port < 1 || port > 65535) r->validParameters_ = false;
  // An absent domain stays absent, and an absent type leaves type_ unset.
  if (domain) r->domain_ = withTrailingDot(*domain);
  if (type) r->type_ = withTrailingDot(*type);
  r->name_ = name;
  r->host_ = host;
  r->ip_ = ip;
  r->port_ = port;
  r->txtRecord_ = txtRecord;
  return r;
}

KXDNSSDRegistration::~KXDNSSDRegistration() { releaseImpl(); }

void KXDNSSDRegistration::releaseImpl() {
  // A registration that never started, or was already released, has nothing to free.
  if (!impl_) return;
  // The Avahi objects belong to the loop's thread, and may be in the middle
  // of the callback that ends this registration: they are freed afterwards.
  impl_->owner = nullptr;
  // The unique_ptr is turned into a shared_ptr so the posted callable can own the Impl. It is
  // destroyed on the loop when that callable runs, and impl_ is empty on return.
  auto impl = std::shared_ptr<Impl>(impl_.release());
  loop_->post([impl]() mutable { impl.reset(); });
}

// True from a successful start until the registration is stopped.
bool KXDNSSDRegistration::sdRef() const { return impl_ != nullptr; }

// Builds the TXT wire form, one length byte followed by "key=value" for each entry. No dictionary
// gives an empty record rather than nullopt. An entry over 255 bytes cannot be described by its
// length byte, and the total, length bytes included, must stay within kTxtBufferSize; either case
// gives nullopt.
std::optional<Bytes> KXDNSSDRegistration::txtRecordData(const std::optional<Dictionary>& txt) {
  Bytes out;
  if (!txt) return out;
  for (const auto& [key, value] : *txt) {
    std::string entry = key + "=" + value.description();
    if (entry.size() > 255) return std::nullopt;
    if (out.size() + 1 + entry.size() > kTxtBufferSize) return std::nullopt;
    out.push_back(uint8_t(entry.size()));
    out.insert(out.end(), entry.begin(), entry.end());
  }
  return out;
}

std::optional<std::array<uint8_t, 4>> KXDNSSDRegistration::ipv4Bytes(const std::string& ip) {
  std::array<uint8_t, 4> out{};
  size_t part = 0, digits = 0;
  uint64_t value = 0;
  for (size_t i = 0; i <= ip.size(); ++i) {
    if (i == ip.size() || ip[i] == '.') {
      if (digits == 0 || part >= 4) return std::nullopt;
      out[part++] = uint8_t(value % 256);
      value = 0;
      digits = 0;
    } else if (ip[i] >= '0' && ip[i] <= '9') {
      if (++digits > 10) return std::nullopt;
      value = value * 10 + uint64_t(ip[i] - '0');
    } else {
      return std::nullopt;
    }
  }
  if (part != 4) return std::nullopt;
  return out;
}

template <class F>
void KXDNSSDRegistration::withDelegate(F&& fn) {
  // The delegate is held weakly; fn runs only while the delegate is still alive.
  if (auto d = delegate.lock()) fn(*d);
}

void KXDNSSDRegistration::start() {
  auto self = shared_from_this();
  // self keeps the registration alive while the loop runs startOnLoop.
  loop_->sync([self] { self->startOnLoop(); });
}

void KXDNSSDRegistration::stopWithError(const std::optional<Error>& error, bool notify) {
  auto self = shared_from_this();
  loop_->sync([self, &error, notify] { self->stopOnLoop(error, notify); });
}

void KXDNSSDRegistration::fail(int64_t code, const std::string& message) {
  // The name may be the cast service's, of any length: logged up to the bound.
  ZWNLOG_ERROR("DNS-SD registration %@ failed: %@ (%@)", loggableReceived(name_), message, code);
  // Reports through stopOnLoop with notify set, so the delegate hears didNotRegister and then
  // didStop.
  stopOnLoop(Error::make(NSNetServicesErrorDomain, code, message), true);
}

void KXDNSSDRegistration::startOnLoop() {
  // Starting a registration that is already running does nothing.
  if (impl_) return;
  auto self = shared_from_this();  // a delegate may drop its last reference
  const std::string name = name_.value_or("");
  const std::string domain = domain_.value_or("");
  const std::string host = host_.value_or("");
  if (!validParameters_) return fail(kDNSServiceErr_BadParam, "invalid port, type or domain");
  // The instance name is one DNS label. A longer one (a receiver's name as the
  // cast service gave it may be megabytes) is refused here, with its length,
  // rather than handed to Avahi.
  if (name.size() > kInstanceNameMaxBytes)
    return fail(kDNSServiceErr_BadParam, format("instance name of %zu bytes is longer than a DNS-SD label (%zu bytes)",
                                                name.size(), kInstanceNameMaxBytes));
  auto txt = txtRecordData(txtRecord_);
  if (!txt) return fail(kDNSServiceErr_BadParam, "TXT record too long");
  std::optional<std::array<uint8_t, 4>> address;
  // The IP address is parsed and published only when there is a TXT record; otherwise ip_ is
  // ignored.
  if (!txt->empty()) {
    address = ipv4Bytes(ip_.value_or(""));
    if (!address) return fail(kDNSServiceErr_BadParam, "address is not an IPv4 dotted quad");
  }
  const int interface = avahi_support::loopbackInterfaceIndex();
  if (interface < 0) return fail(kDNSServiceErr_Unknown, "no loopback interface");

  impl_ = std::make_unique<Impl>(*loop_, this);
  impl_->interface = interface;
  int error = 0;
  impl_->client = avahi_client_new(
      impl_->poll.poll(), AvahiClientFlags(0),
      [](AvahiClient*, AvahiClientState state, void* userdata) {
        auto* impl = static_cast<Impl*>(userdata);
        // A failure reported before avahi_client_new has returned finds impl->client still null
        // and is ignored; the null result is handled at 883 instead. Once the registration has let
        // go of the Impl, owner is null and nothing is reported.
        if (state == AVAHI_CLIENT_FAILURE && impl->owner && impl->client)
          impl->owner->fail(kDNSServiceErr_Unknown, "the DNS-SD daemon went away");
      },
      impl_.get(), &error);
  // error was filled in by avahi_client_new.
  if (!impl_->client) return fail(avahi_support::dnssdCodeForAvahiError(error), avahi_strerror(error));

  impl_->group = avahi_entry_group_new(
      impl_->client,
      [](AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
        auto* impl = static_cast<Impl*>(userdata);
        // The callback is ignored after release, and also while impl->group is not yet set or
        // belongs to an older group.
        if (!impl->owner || impl->group != g) return;
        auto* r = impl->owner;
        // keep holds the registration alive through the delegate calls made inside fail and
        // confirmOnLoopback.
        auto keep = r->shared_from_this();
        const std::string name = r->name_.value_or("");
        switch (state) {
          case AVAHI_ENTRY_GROUP_ESTABLISHED:
            r->confirmOnLoopback();
            break;
          case AVAHI_ENTRY_GROUP_COLLISION:
            // A collision ends the registration with a name-conflict error through
            // didUnregisterWithDomain.
            r->didUnregisterWithDomain("local.", name);
            break;
          case AVAHI_ENTRY_GROUP_FAILURE: {
            int e = avahi_client_errno(avahi_entry_group_get_client(g));
            r->fail(avahi_support::dnssdCodeForAvahiError(e), avahi_strerror(e));
            break;
          }
          default:
            break;
        }
      },
      impl_.get());
  if (!impl_->group) {
    int e = avahi_client_errno(impl_->client);
    return fail(avahi_support::dnssdCodeForAvahiError(e), avahi_strerror(e));
  }

  AvahiStringList* strings = nullptr;
  // With an empty TXT record, strings stays null and the service is added with no TXT strings.
  if (!txt->empty() && avahi_string_list_parse(txt->data(), txt->size(), &strings) < 0)
    return fail(kDNSServiceErr_BadParam, "TXT record unreadable");
  const std::string avahiType = withoutTrailingDot(type_.value_or(""));
  const std::string avahiDomain = withoutTrailingDot(domain);
  impl_->type = avahiType;
  // Avahi is given null for an empty domain, while the resolver check uses "local".
  impl_->domain = avahiDomain.empty() ? "local" : avahiDomain;
  // The temporary string that withoutTrailingDot(host) returns lives until the end of this full
  // expression, so its c_str() stays valid during the call. A null host lets Avahi use its own
  // host name.
  int rc = avahi_entry_group_add_service_strlst(impl_->group, interface, AVAHI_PROTO_INET, AvahiPublishFlags(0),
                                                name.c_str(), avahiType.c_str(),
                                                avahiDomain.empty() ? nullptr : avahiDomain.c_str(),
                                                host.empty() ? nullptr : withoutTrailingDot(host).c_str(),
                                                uint16_t(port_), strings);
  avahi_string_list_free(strings);
  if (rc < 0) return fail(avahi_support::dnssdCodeForAvahiError(rc), avahi_strerror(rc));

  if (address) {
    // The address record is added under the registration's own full name,
    // as the platform's add-record call on a registration does.
    char fullName[AVAHI_DOMAIN_NAME_MAX];
    rc = avahi_service_name_join(fullName, sizeof fullName, name.c_str(), avahiType.c_str(),
                                 avahiDomain.empty() ? "local" : avahiDomain.c_str());
    if (rc < 0) return fail(avahi_support::dnssdCodeForAvahiError(rc), avahi_strerror(rc));
    // An IPv4 A record of class IN, with a TTL of kAddressRecordTTL and the 4 address bytes.
    rc = avahi_entry_group_add_record(impl_->group, interface, AVAHI_PROTO_INET, AvahiPublishFlags(0), fullName,
                                      AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_A, kAddressRecordTTL, address->data(),
                                      address->size());
    if (rc < 0) return fail(avahi_support::dnssdCodeForAvahiError(rc), avahi_strerror(rc));
  }
  rc = avahi_entry_group_commit(impl_->group);
  if (rc < 0) return fail(avahi_support::dnssdCodeForAvahiError(rc), avahi_strerror(rc));
  // The delegate hears dnssdRegistrationWillRegister only if impl_ still exists at this point.
  if (impl_) withDelegate([&](KXDNSSDRegistrationDelegate& d) { d.dnssdRegistrationWillRegister(*this); });
}

// A daemon that does not serve the loopback interface accepts records for
// it all the same and never shows them to anyone. The registration counts
// only once the daemon resolves it there.
void KXDNSSDRegistration::confirmOnLoopback() {
  // The resolver is created at most once per Impl, so a repeated ESTABLISHED state does nothing.
  if (!impl_ || impl_->check) return;
  const std::string name = name_.value_or("");
  impl_->check = avahi_service_resolver_new(
      impl_->client, impl_->interface, AVAHI_PROTO_INET, name.c_str(), impl_->type.c_str(), impl_->domain.c_str(),
      // The target host may be another registration's (or nobody's) name:
      // its address is not part of this check.
      AVAHI_PROTO_INET, AVAHI_LOOKUP_NO_ADDRESS,
      [](AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char*,
         const char*, const char*, const char*, const AvahiAddress*, uint16_t, AvahiStringList*,
         AvahiLookupResultFlags, void* userdata) {
        auto* impl = static_cast<Impl*>(userdata);
        // Callbacks that arrive after release, or come from another resolver, are ignored.
        if (!impl->owner || impl->check != resolver) return;
        auto* r = impl->owner;
        auto keep = r->shared_from_this();
        if (event == AVAHI_RESOLVER_FOUND) {
          r->didRegisterWithDomain("local.", r->name_.value_or(""));
        } else {
          // Any event other than FOUND ends the registration.
          r->fail(kDNSServiceErr_Unknown, "the DNS-SD daemon does not serve the loopback interface");
        }
      },
      impl_.get());
  if (!impl_->check) {
    int e = avahi_client_errno(impl_->client);
    fail(avahi_support::dnssdCodeForAvahiError(e), avahi_strerror(e));
  }
}

void KXDNSSDRegistration::didRegisterWithDomain(const std::string& domain, const std::string& name) {
  // Only the "local." domain, compared case-insensitively, is accepted. The name and domain are
  // stored before the delegate is told, so the delegate can read them.
  if (strcasecmp(domain.c_str(), "local.") != 0) return;
  registeredDomain = domain;
  registeredName = name;
  withDelegate([&](KXDNSSDRegistrationDelegate& d) { d.dnssdRegistrationDidRegister(*this); });
}

void KXDNSSDRegistration::didUnregisterWithDomain(const std::string& domain, const std::string&) {
  // The name argument is not used.
  if (strcasecmp(domain.c_str(), "local.") != 0) return;
  stopOnLoop(Error::make(NSNetServicesErrorDomain, kDNSServiceErr_NameConflict, "name conflict"), true);
}

void KXDNSSDRegistration::stopOnLoop(const std::optional<Error>& error, bool notify) {
  // self keeps the registration alive while delegates run, since a delegate may drop the last
  // reference.
  auto self = shared_from_this();
  // didNotRegister comes first, before the registered name is cleared and before the Impl is
  // released.
  if (error && notify) withDelegate([&](KXDNSSDRegistrationDelegate& d) { d.dnssdRegistrationDidNotRegister(*this, *error); });
  registeredDomain.reset();
  registeredName.reset();
  // Freeing the group withdraws its records.
  releaseImpl();
  // didStop is sent last, after impl_ is empty, so sdRef() is false by then.
  if (notify) withDelegate([&](KXDNSSDRegistrationDelegate& d) { d.dnssdRegistrationDidStop(*this); });
}

}  // namespace kx
