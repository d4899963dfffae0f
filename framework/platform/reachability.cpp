/*
 * Answers reachability from the kernel's routing state through one NETLINK_ROUTE socket. Two route
 * dumps, IPv4 then IPv6, collect the outgoing interfaces of main-table unicast default routes. A
 * link dump then gives each interface's flags, and the answer is true when one of those interfaces
 * is up and running. Any failed read makes the result nullopt, which isHostReachable reads as
 * reachable; a test probe, kept under a mutex, takes precedence over all of this.
 */
#include "platform/reachability.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace kx {

namespace {

std::mutex g_probeMutex;
// Set by setProbeForTesting; while present it answers every isHostReachable call instead of
// rtnetlink.
std::optional<std::function<bool(const std::string&)>> g_probe;

class NetlinkSocket {
 public:
  NetlinkSocket() {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) return;
    // A one-second receive time-out makes recv in dump fail rather than block when the kernel does
    // not answer.
    timeval tv{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~NetlinkSocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Sends a dump request and hands each answer message to fn; false on failure.
  template <class Payload, class Fn>
  bool dump(uint16_t type, const Payload& payload, Fn fn) {
    struct {
      nlmsghdr header;
      Payload payload;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(Payload));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // Each request gets a fresh sequence number, so answers left from an earlier dump on the same
    // socket are skipped by the seq_ check below.
    request.header.nlmsg_seq = ++seq_;
    request.payload = payload;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd_, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
      return false;
    }
    std::vector<char> buffer(32768);
    // A dump of a large routing table arrives in many datagrams; bound the
    // number we are willing to read.
    for (int rounds = 0; rounds < 4096; ++rounds) {
      ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
      // Zero bytes, an error, or the one-second receive time-out ends the dump as a failure.
      if (n <= 0) return false;
      int remaining = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, remaining); h = NLMSG_NEXT(h, remaining)) {
        if (h->nlmsg_seq != seq_) continue;
        if (h->nlmsg_type == NLMSG_DONE) return true;
        if (h->nlmsg_type == NLMSG_ERROR) return false;
        fn(h);
      }
    }
    return false;
  }

 private:
  int fd_ = -1;
  uint32_t seq_ = 0;
};

// Adds to out the interfaces of default routes of one family. ok is an accumulator: once a dump
// has failed, later calls skip their dump entirely.
void defaultRouteInterfaces(NetlinkSocket& nl, unsigned char family, std::set<int>& out, bool& ok) {
  rtmsg request{};
  request.rtm_family = family;
  ok = ok && nl.dump(RTM_GETROUTE, request, [&out](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    auto* rt = static_cast<rtmsg*>(NLMSG_DATA(h));
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
    if (rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return;
    // The header's table field is only 8 bits wide; an RTA_TABLE attribute, when present,
    // overrides it with the full id.
    uint32_t table = rt->rtm_table;
    int length = static_cast<int>(RTM_PAYLOAD(h));
    std::vector<int> interfaces;
    for (auto* a = RTM_RTA(rt); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
      if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
        std::memcpy(&table, RTA_DATA(a), sizeof table);
      } else if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int)) {
        int index;
        std::memcpy(&index, RTA_DATA(a), sizeof index);
        interfaces.push_back(index);
      } else if (a->rta_type == RTA_MULTIPATH) {
        int left = static_cast<int>(RTA_PAYLOAD(a));
        auto* nh = static_cast<rtnexthop*>(RTA_DATA(a));
        while (left >= static_cast<int>(sizeof(rtnexthop)) && nh->rtnh_len >= sizeof(rtnexthop) &&
               nh->rtnh_len <= left) {
          interfaces.push_back(nh->rtnh_ifindex);
          left -= RTNH_ALIGN(nh->rtnh_len);
          nh = RTNH_NEXT(nh);
        }
      }
    }
    // Only the main table counts, so a default route added with table 100 is ignored.
    if (table != RT_TABLE_MAIN) return;
    out.insert(interfaces.begin(), interfaces.end());
  });
}

}  // namespace

std::optional<bool> defaultRouteThroughRunningInterface() {
  NetlinkSocket nl;
  if (!nl.ok()) return std::nullopt;
  std::set<int> interfaces;
  bool ok = true;
  defaultRouteInterfaces(nl, AF_INET, interfaces, ok);
  defaultRouteInterfaces(nl, AF_INET6, interfaces, ok);
  if (!ok) return std::nullopt;
  if (interfaces.empty()) return false;

  std::map<int, unsigned> flags;
  ifinfomsg request{};
  request.ifi_family = AF_UNSPEC;
  bool linksOk = nl.dump(RTM_GETLINK, request, [&flags](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
    flags[info->ifi_index] = info->ifi_flags;
  });
  if (!linksOk) return std::nullopt;
  for (int index : interfaces) {
    auto it = flags.find(index);
    if (it != flags.end() && (it->second & IFF_UP) && (it->second & IFF_RUNNING)) return true;
  }
  return false;
}

bool Reachability::isHostReachable(const std::string& host) {
  {
    std::lock_guard lock(g_probeMutex);
    if (g_probe) return (*g_probe)(host);
  }
  // When the routing state cannot be read we do not claim the network is
  // gone: the reports then say "WiFi", as they would on a working network.
  return defaultRouteThroughRunningInterface().value_or(true);
}

void Reachability::setProbeForTesting(std::optional<std::function<bool(const std::string&)>> probe) {
  std::lock_guard lock(g_probeMutex);
  g_probe = std::move(probe);
}

}  // namespace kx
