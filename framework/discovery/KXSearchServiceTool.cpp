#include "discovery/KXSearchServiceTool.h"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>

#include <algorithm>
#include <deque>
#include <set>
#include <tuple>

#include "base/run_loop.h"
#include "base/settings.h"
#include "discovery/AvahiRunLoopPoll.h"
#include "log/ZWNLog.h"

KX_PROTOCOL_DEFAULT(discoveryMaxReceivers, "discovery.maxReceivers", kx::Value(int64_t{1024}),
                    "Most receivers discovery keeps (1-65536): services past it are neither resolved nor "
                    "listed, and addresses past it make no model once models left by removed services have "
                    "given way; each is logged once.");

namespace kx {

namespace {

size_t maxReceiversSetting() {
  const int64_t n = protocolSetting("discovery.maxReceivers").integerValue();
  return n > 0 ? static_cast<size_t>(std::min<int64_t>(n, 65536)) : 1024;
}

// One service as the browser names it, with the interfaces and protocols
// it is currently seen on.
struct FoundService {
  std::string name, type, domain;
  std::set<std::pair<AvahiIfIndex, AvahiProtocol>> instances;
  AvahiServiceResolver* resolver = nullptr;
  AvahiRecordBrowser* addressBrowser = nullptr;
  std::set<std::string> addresses;  // those already made into models
  uint16_t port = 0;
  KXSearchServiceTool::State* owner = nullptr;
};

// A model still listed whose service has gone (removal takes only the first
// model of a service, so a host with several addresses leaves the others).
struct Leftover {
  std::shared_ptr<KXServiceModel> model;
  std::shared_ptr<FoundService> from;
};

// Avahi objects let go of. They are freed after the current callback, since
// Avahi may be inside one of them (a block that stops the search runs inside
// an Avahi callback); their callbacks are ignored until then.
struct Retired {
  std::shared_ptr<AvahiRunLoopPoll> poll;  // freed last: the client's watches live in it
  AvahiClient* client = nullptr;
  AvahiServiceBrowser* browser = nullptr;
  std::vector<std::shared_ptr<FoundService>> services;
  std::vector<AvahiServiceResolver*> resolvers;
  std::vector<AvahiRecordBrowser*> addressBrowsers;
  void free() {
    for (auto* r : resolvers) avahi_service_resolver_free(r);
    for (auto* b : addressBrowsers) avahi_record_browser_free(b);
    if (browser) avahi_service_browser_free(browser);
    if (client) avahi_client_free(client);
    services.clear();
    poll.reset();
  }
};

// Avahi's text form of an address; only texts of at most 15 characters make
// models (every IPv4 address, IPv6 only in its shortest forms).
constexpr size_t kMaxAddressText = 15;

constexpr size_t kMaxSkippedRemembered = 16384;

}  // namespace

struct KXSearchServiceTool::State : std::enable_shared_from_this<KXSearchServiceTool::State> {
  explicit State(RunLoop& loop) : loop(loop) {}
  ~State() = default;

  RunLoop& loop;
  std::shared_ptr<AvahiRunLoopPoll> poll;
  AvahiClient* client = nullptr;
  AvahiServiceBrowser* browser = nullptr;
  std::vector<std::shared_ptr<FoundService>> serviceAry;
  std::vector<std::shared_ptr<KXServiceModel>> devicesServiceAry;
  Block searchBlock;
  std::string type;
  std::shared_ptr<Timer> retryTimer;
  std::shared_ptr<Timer> removalTimer;
  uint64_t generation = 0;  // bumped by every start and stop
  // A responder may announce without end: past this many receivers a service
  // is neither kept nor resolved, and an address makes no model.
  size_t maxReceivers = 1024;
  // Services skipped for the limit and still announced, so that each is logged
  // once however many interfaces it shows up on. Itself bounded: past
  // kMaxSkippedRemembered such services, one may be logged once per interface.
  std::set<std::tuple<std::string, std::string, std::string>> skipped;
  // Models left behind by removed services, oldest first. The same service
  // found again takes back the one at each address it resolves to (dropped
  // for a new model at the end of the list), so a receiver that keeps
  // leaving and returning is not listed once more each time; when the list
  // is full they give way to a new receiver, oldest first. Every entry is in
  // devicesServiceAry, so this is bounded with it.
  std::deque<Leftover> leftovers;

  void clearLists() {
    devicesServiceAry.clear();
    serviceAry.clear();
    leftovers.clear();
    skipped.clear();
  }

  void retireLookups(const std::shared_ptr<FoundService>& s, Retired& out) {
    if (s->resolver) out.resolvers.push_back(s->resolver);
    if (s->addressBrowser) out.addressBrowsers.push_back(s->addressBrowser);
    s->resolver = nullptr;
    s->addressBrowser = nullptr;
    out.services.push_back(s);
  }

  void retire(Retired&& r) {
    if (!r.poll) r.poll = poll;
    auto holder = std::make_shared<Retired>(std::move(r));
    loop.post([holder] { holder->free(); });
  }

  // Lets go of the client, the browser and every lookup; the lists stay.
  void dropBrowser() {
    Retired r;
    for (auto& s : serviceAry) retireLookups(s, r);
    r.browser = browser;
    r.client = client;
    r.poll = std::move(poll);
    browser = nullptr;
    client = nullptr;
    retire(std::move(r));
    if (retryTimer) retryTimer->invalidate();
    retryTimer = nullptr;
    if (removalTimer) removalTimer->invalidate();
    removalTimer = nullptr;
  }

  void notify() {
    if (removalTimer) removalTimer->invalidate();
    removalTimer = nullptr;
    if (!searchBlock) return;
    auto keep = shared_from_this();
    auto block = searchBlock;
    const auto copy = devicesServiceAry;
    block(copy);
  }

  void browse() {
    if (!poll) poll = std::make_shared<AvahiRunLoopPoll>(loop);
    int error = 0;
    if (!client) {
      client = avahi_client_new(poll->poll(), AvahiClientFlags(0), clientCallback, this, &error);
      if (!client) {
        ZWNLOG_ERROR("service search: no DNS-SD daemon (%@)", avahi_strerror(error));
        return failed();
      }
    }
    browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(), "local",
                                        AvahiLookupFlags(0), browseCallback, this);
    if (!browser) {
      ZWNLOG_ERROR("service search failed: %@", avahi_strerror(avahi_client_errno(client)));
      return failed();
    }
  }

  // The search failed: everything Avahi gave is dropped now (the client may
  // be gone), and the search starts over after the retry interval.
  void failed() {
    if (retryTimer) return;
    dropBrowser();
    std::weak_ptr<State> weak = weak_from_this();
    const uint64_t gen = generation;
    retryTimer = loop.scheduleTimer(kRetrySeconds, false, [weak, gen](Timer&) {
      auto self = weak.lock();
      if (!self || self->generation != gen) return;
      self->retryTimer = nullptr;
      // The emptying is not reported: the next change reports the new list.
      self->clearLists();
      self->browse();
    });
  }

  static void clientCallback(AvahiClient* c, AvahiClientState state, void* userdata) {
    auto* self = static_cast<State*>(userdata);
    if (state != AVAHI_CLIENT_FAILURE || c != self->client) return;
    ZWNLOG_ERROR("service search: DNS-SD daemon lost (%@)", avahi_strerror(avahi_client_errno(c)));
    self->failed();
  }

  std::shared_ptr<FoundService> find(const char* name, const char* type, const char* domain) {
    for (auto& s : serviceAry)
      if (s->name == name && s->type == type && s->domain == domain) return s;
    return nullptr;
  }

  static void browseCallback(AvahiServiceBrowser* b, AvahiIfIndex interface, AvahiProtocol protocol,
                             AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                             AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<State*>(userdata);
    if (b != self->browser) return;
    switch (event) {
      case AVAHI_BROWSER_NEW:
        self->serviceFound(interface, protocol, name, type, domain);
        break;
      case AVAHI_BROWSER_REMOVE:
        self->serviceRemoved(interface, protocol, name, type, domain);
        break;
      case AVAHI_BROWSER_FAILURE:
        ZWNLOG_ERROR("service search failed: %@", avahi_strerror(avahi_client_errno(self->client)));
        self->failed();
        break;
      default:
        break;
    }
  }

  void serviceFound(AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* type,
                    const char* domain) {
    auto s = find(name, type, domain);
    if (!s && serviceAry.size() >= maxReceivers) {
      auto key = std::make_tuple(std::string(name), std::string(type), std::string(domain));
      if (skipped.count(key)) return;
      if (skipped.size() < kMaxSkippedRemembered) skipped.insert(std::move(key));
      ZWNLOG(ZWNLogLevelWarn, "service search: %zd receivers kept, %@ skipped", static_cast<int64_t>(maxReceivers),
             std::string(name));
      return;
    }
    if (!s) {
      s = std::make_shared<FoundService>();
      s->name = name;
      s->type = type;
      s->domain = domain;
      s->owner = this;
      serviceAry.push_back(s);
    }
    const bool first = s->instances.empty();
    s->instances.insert({interface, protocol});
    if (!first || s->resolver || !s->addresses.empty() || !client) return;
    s->resolver = avahi_service_resolver_new(client, interface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                                             AvahiLookupFlags(0), resolveCallback, s.get());
    if (!s->resolver)
      ZWNLOG_ERROR("cannot resolve %@: %@", std::string(name), avahi_strerror(avahi_client_errno(client)));
  }

  void serviceRemoved(AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* type,
                      const char* domain) {
    auto s = find(name, type, domain);
    if (!s) {
      skipped.erase({name, type, domain});
      return;
    }
    s->instances.erase({interface, protocol});
    if (!s->instances.empty()) return;  // still seen elsewhere
    Retired r;
    retireLookups(s, r);
    retire(std::move(r));
    serviceAry.erase(std::find(serviceAry.begin(), serviceAry.end(), s));
    auto it = std::find_if(devicesServiceAry.begin(), devicesServiceAry.end(),
                           [&](const std::shared_ptr<KXServiceModel>& m) { return m->service == s; });
    if (it != devicesServiceAry.end()) devicesServiceAry.erase(it);
    for (auto& m : devicesServiceAry)
      if (m->service == s) leftovers.push_back({m, s});
    // Removals usually come in bursts (a receiver leaving, a daemon
    // stopping): report them together.
    if (removalTimer) return;
    std::weak_ptr<State> weak = weak_from_this();
    removalTimer = loop.scheduleTimer(kRemovalSettleSeconds, false, [weak](Timer&) {
      if (auto self = weak.lock()) {
        self->removalTimer = nullptr;
        self->notify();
      }
    });
  }

  void addAddress(FoundService& s, const std::string& text) {
    if (text.empty() || text.size() > kMaxAddressText || s.port == 0) return;
    if (s.addresses.count(text)) return;
    if (takeBack(s, text)) return;
    if (!roomFor(s.name, text)) return;
    s.addresses.insert(text);
    appendModel(text, s.port, s.name, serviceRef(s));
  }

  // The service, found again, resolves to an address at which it left a
  // model behind: that one goes and a new model is appended, as any model
  // just resolved is. Put in the old one's place, it would come before
  // models of the service resolved earlier, and a removal, which takes the
  // service's first model, would take the wrong one.
  bool takeBack(FoundService& s, const std::string& text) {
    auto left = std::find_if(leftovers.begin(), leftovers.end(), [&](const Leftover& l) {
      return l.model->ipAddress == text && l.from->name == s.name && l.from->type == s.type &&
             l.from->domain == s.domain;
    });
    if (left == leftovers.end()) return false;
    auto at = std::find(devicesServiceAry.begin(), devicesServiceAry.end(), left->model);
    leftovers.erase(left);
    if (at == devicesServiceAry.end()) return false;
    devicesServiceAry.erase(at);
    s.addresses.insert(text);
    devicesServiceAry.push_back(makeModel(text, s.port, s.name, serviceRef(s)));
    notify();
    return true;
  }

  // A full list makes room by dropping its oldest leftover, if it has one.
  bool roomFor(const std::string& name, const std::string& ip) {
    if (devicesServiceAry.size() < maxReceivers) return true;
    while (!leftovers.empty()) {
      const Leftover gone = std::move(leftovers.front());
      leftovers.pop_front();
      // Only a leftover still listed frees a place.
      auto at = std::find(devicesServiceAry.begin(), devicesServiceAry.end(), gone.model);
      if (at == devicesServiceAry.end()) continue;
      devicesServiceAry.erase(at);
      ZWNLOG(ZWNLogLevelWarn, "service search: %zd receivers kept, %@ at %@ (its service gone) gives way to %@ at %@",
             static_cast<int64_t>(maxReceivers), gone.from->name, gone.model->ipAddress.value_or(""), name, ip);
      return true;
    }
    ZWNLOG(ZWNLogLevelWarn, "service search: %zd receivers kept, %@ at %@ skipped",
           static_cast<int64_t>(maxReceivers), name, ip);
    return false;
  }

  std::shared_ptr<void> serviceRef(FoundService& s) {
    for (auto& p : serviceAry)
      if (p.get() == &s) return p;
    return nullptr;
  }

  void appendModel(const std::string& ip, int64_t port, const std::string& name, const std::shared_ptr<void>& service) {
    if (ip.empty() || !roomFor(name, ip)) return;
    devicesServiceAry.push_back(makeModel(ip, port, name, service));
    notify();
  }

  static std::shared_ptr<KXServiceModel> makeModel(const std::string& ip, int64_t port, const std::string& name,
                                                   const std::shared_ptr<void>& service) {
    auto model = KXServiceModel::init();
    model->service = service;
    const auto at = name.find('@');
    if (at == std::string::npos) {
      model->name = name;
    } else {
      model->name = name.substr(at + 1);
      model->deviceMac = name.substr(0, at);
    }
    model->ipAddress = ip;
    model->raopPort = port;
    return model;
  }

  static void resolveCallback(AvahiServiceResolver* r, AvahiIfIndex interface, AvahiProtocol, AvahiResolverEvent event,
                              const char* name, const char*, const char*, const char* hostName,
                              const AvahiAddress* address, uint16_t port, AvahiStringList*, AvahiLookupResultFlags,
                              void* userdata) {
    auto* s = static_cast<FoundService*>(userdata);
    if (s->resolver != r) return;
    State* self = s->owner;
    auto keep = self->shared_from_this();
    auto service = self->serviceRef(*s);  // the block may end the service
    // One answer is enough: the resolution stops here.
    s->resolver = nullptr;
    Retired retired;
    retired.resolvers.push_back(r);
    self->retire(std::move(retired));
    if (event != AVAHI_RESOLVER_FOUND) {
      ZWNLOG_ERROR("cannot resolve %@: %@", std::string(name), avahi_strerror(avahi_client_errno(self->client)));
      return;
    }
    s->port = port;
    if (address) {
      char text[46] = {0};
      avahi_address_snprint(text, sizeof text, address);
      self->addAddress(*s, text);
    }
    // Every IPv4 address of the host, not only the one the resolver picked.
    if (!service || !self->client || s->addressBrowser || !hostName) return;
    s->addressBrowser = avahi_record_browser_new(self->client, interface, AVAHI_PROTO_INET, hostName,
                                                 AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_A, AvahiLookupFlags(0),
                                                 addressCallback, s);
  }

  static void addressCallback(AvahiRecordBrowser* b, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event, const char*,
                              uint16_t, uint16_t type, const void* rdata, size_t size, AvahiLookupResultFlags,
                              void* userdata) {
    auto* s = static_cast<FoundService*>(userdata);
    if (s->addressBrowser != b) return;
    State* self = s->owner;
    auto keep = self->shared_from_this();
    if (event == AVAHI_BROWSER_NEW && type == AVAHI_DNS_TYPE_A && size == 4) {
      char text[INET_ADDRSTRLEN] = {0};
      if (inet_ntop(AF_INET, rdata, text, sizeof text)) self->addAddress(*s, text);
    } else if (event == AVAHI_BROWSER_ALL_FOR_NOW || event == AVAHI_BROWSER_FAILURE) {
      s->addressBrowser = nullptr;
      Retired retired;
      retired.addressBrowsers.push_back(b);
      self->retire(std::move(retired));
    }
  }
};

KXSearchServiceTool::KXSearchServiceTool(RunLoop* loop) : loop_(loop ? loop : &RunLoop::main()) {
  state_ = std::make_shared<State>(*loop_);
}

KXSearchServiceTool::~KXSearchServiceTool() {
  auto state = std::move(state_);
  loop_->sync([&] {
    state->generation++;
    state->searchBlock = nullptr;
    state->dropBrowser();
    state.reset();
  });
}

void KXSearchServiceTool::searchServiceType(const std::string& type, Block block) {
  loop_->sync([&] {
    auto& s = *state_;
    s.generation++;
    s.searchBlock = std::move(block);
    s.dropBrowser();
    s.clearLists();
    s.maxReceivers = maxReceiversSetting();
    s.type = type;
    s.browse();
  });
}

void KXSearchServiceTool::stopSearch() {
  loop_->sync([&] {
    state_->generation++;
    state_->dropBrowser();
  });
}

void KXSearchServiceTool::devicesServiceChangeNot() {
  loop_->sync([&] { state_->notify(); });
}

void KXSearchServiceTool::netServiceGetRecordDic(const std::string& ip, int64_t port, const std::string& name,
                                                 const std::shared_ptr<void>& service) {
  loop_->sync([&] { state_->appendModel(ip, port, name, service); });
}

std::vector<std::shared_ptr<KXServiceModel>> KXSearchServiceTool::devicesServiceAry() const {
  std::vector<std::shared_ptr<KXServiceModel>> out;
  loop_->sync([&] { out = state_->devicesServiceAry; });
  return out;
}

void KXSearchServiceTool::deliverForTesting(const std::vector<BrowseEvent>& events) {
  loop_->sync([&] {
    auto& s = *state_;
    for (const auto& e : events) {
      switch (e.kind) {
        case BrowseEvent::Found:
          s.serviceFound(e.interface, AVAHI_PROTO_INET, e.name.c_str(), s.type.c_str(), "local");
          break;
        case BrowseEvent::Removed:
          s.serviceRemoved(e.interface, AVAHI_PROTO_INET, e.name.c_str(), s.type.c_str(), "local");
          break;
        case BrowseEvent::Resolved:
          if (auto found = s.find(e.name.c_str(), s.type.c_str(), "local")) {
            found->port = e.port;
            s.addAddress(*found, e.address);
          }
          break;
      }
    }
  });
}

size_t KXSearchServiceTool::serviceCount() const {
  size_t n = 0;
  loop_->sync([&] { n = state_->serviceAry.size(); });
  return n;
}

}  // namespace kx
