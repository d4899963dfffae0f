#pragma once
// ReachabilityMonitor: the platform's network reachability monitor for the
// general internet (the all-zero IPv4 address), over rtnetlink.
//
// The internet counts as reachable when an IPv4 default route (a unicast
// route of prefix length 0 in any table but the local one) leaves through an
// interface that is up and running (IFF_UP and IFF_RUNNING, so a cable pulled
// out counts as down). Reachability is expressed in the platform's flag word
// so the add-on's decision reads as it always has.
//
// Changes come from the kernel's link, IPv4 address and IPv4 route multicast
// groups. Kernel messages arrive in bursts (an interface going down withdraws
// its addresses and routes one message at a time); the monitor merges a burst
// into one change: after a message it waits until the groups have been quiet
// for the settle interval (at most kMaxMergeIntervals intervals in all, so a
// link that never stops flapping still reports), then calls the handler once
// on its own thread, which is the monitor's serial queue.
#include <cstdint>
#include <functional>
#include <memory>

enum : uint32_t {
  kReachabilityTransientConnection = 1u << 0,
  kReachabilityReachable = 1u << 1,
  kReachabilityConnectionRequired = 1u << 2,
};

class ReachabilityMonitor {
 public:
  using Handler = std::function<void()>;

  virtual ~ReachabilityMonitor() = default;

  // Set before Start; runs on the monitor's thread, one call per merged change.
  virtual void SetHandler(Handler handler) = 0;
  // Starts the change notifications; false when the system refuses them.
  virtual bool Start() = 0;
  // Ends them; when it returns the handler is neither running nor called again.
  virtual void Stop() = 0;
  // The current flags, read afresh; false when they cannot be read.
  virtual bool ReadFlags(uint32_t* flags) = 0;
};

// The rtnetlink monitor, or null when the system has no routing socket for us.
std::unique_ptr<ReachabilityMonitor> CreateReachabilityMonitor();

// The settle interval in milliseconds: the protocol setting
// "linkwatchSettleMilliseconds" (0 to 5000) or its default of 100.
int LinkwatchSettleMilliseconds();
