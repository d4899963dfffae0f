#pragma once
// Network reachability as the usage reports read it: a host counts as
// reachable while the routing table has a default route (IPv4 or IPv6, main
// table) whose outgoing interface is up and running (administratively up with
// a carrier). Like the platform's reachability flags this asks the local
// routing state only: no packet is sent and the host name is not resolved.
// Read through rtnetlink; every read is bounded by a receive time-out.
#include <functional>
#include <optional>
#include <string>

namespace kx {

class Reachability {
 public:
  // YES when the host is reachable by the rule above (or by the test probe).
  static bool isHostReachable(const std::string& host);
  // Tests replace the probe; none restores the rtnetlink one.
  static void setProbeForTesting(std::optional<std::function<bool(const std::string& host)>> probe);
};

// The rtnetlink check itself; none when the routing state could not be read.
std::optional<bool> defaultRouteThroughRunningInterface();

}  // namespace kx
