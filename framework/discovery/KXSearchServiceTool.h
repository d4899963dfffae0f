#pragma once
// KXSearchServiceTool: finds receivers. It browses DNS-SD (Avahi) for one
// service type in "local", resolves every service found, makes one
// KXServiceModel per qualifying address and hands a copy of the whole current
// list to its block after every change.
//
// A service is its (name, type, domain); Avahi reports it once for every
// interface and protocol it is seen on, so the instances are counted and the
// service goes only with the last of them. A host with several IPv4
// addresses gives one model for each (an address browser follows the
// resolved host). The list is in the order the models were resolved.
// Removing a service removes the first model made from it; the others stay
// listed, and when the same service is found again the one at each address
// it resolves to is dropped for a new model at the end of the list, instead
// of a copy being added.
// Avahi has no "more coming" flag: removals that arrive within
// kRemovalSettleSeconds of the first are reported in one call. A failed
// search, the daemon going away included, empties both lists (without
// calling the block) and browses again kRetrySeconds later, without limit.
// At most "discovery.maxReceivers" services are kept and resolved, and at most
// as many models listed: a responder announcing without end costs bounded
// memory and time. Later ones are logged once each and skipped, except that
// a full list first lets go of a model left behind by a removed service,
// oldest first (logged too).
//
// Thread: Avahi's callbacks, the retry and the block run on the tool's run
// loop; the public calls may come from any thread and are carried out there.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cast/KXServiceModel.h"
#include "discovery/KXDeskbeamServiceSearch.h"

namespace kx {

class RunLoop;

class KXSearchServiceTool : public KXDeskbeamServiceSearch {
 public:
  using Block = std::function<void(const std::vector<std::shared_ptr<KXServiceModel>>& list)>;
  static constexpr double kRetrySeconds = 1.0;
  static constexpr double kRemovalSettleSeconds = 0.1;

  explicit KXSearchServiceTool(RunLoop* loop = nullptr);
  ~KXSearchServiceTool() override;

  void searchServiceType(const std::string& type, Block block) override;
  void stopSearch() override;
  // Calls the block, if one is set, with a copy of the current list.
  void devicesServiceChangeNot();
  // Builds one model (when the address is not empty), appends it and
  // reports the list.
  void netServiceGetRecordDic(const std::string& ip, int64_t port, const std::string& name,
                              const std::shared_ptr<void>& service);
  // Copies, for inspection.
  std::vector<std::shared_ptr<KXServiceModel>> devicesServiceAry() const;
  size_t serviceCount() const;

  // Avahi's browse and resolve results fed without a daemon, for tests and
  // benchmarks that need more services than a daemon announces. They are
  // handled on the tool's run loop, in order, as Avahi's callbacks are; a
  // service found while the tool has no daemon connection is not resolved.
  struct BrowseEvent {
    enum Kind { Found, Removed, Resolved } kind = Found;
    std::string name;
    int interface = 1;    // Found, Removed
    std::string address;  // Resolved: the address text
    uint16_t port = 0;    // Resolved
    static BrowseEvent found(std::string name, int interface = 1) { return {Found, std::move(name), interface, {}, 0}; }
    static BrowseEvent removed(std::string name, int interface = 1) {
      return {Removed, std::move(name), interface, {}, 0};
    }
    static BrowseEvent resolved(std::string name, std::string address, uint16_t port) {
      return {Resolved, std::move(name), 1, std::move(address), port};
    }
  };
  void deliverForTesting(const std::vector<BrowseEvent>& events);

  struct State;

 private:
  RunLoop* loop_;
  std::shared_ptr<State> state_;
};

}  // namespace kx
