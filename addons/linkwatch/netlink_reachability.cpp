// The rtnetlink backend of ReachabilityMonitor.
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "linkwatch/reachability_monitor.h"

namespace {

// The merge after a change waits at most this many settle intervals. Example: 10 x 100 ms bounds
// the delay before the handler at 1 s.
constexpr int kMaxMergeIntervals = 10;
// Buffer size, 64 KiB, used both for draining events and for dump replies.
constexpr size_t kReceiveBuffer = 64 * 1024;

// A thread watches rtnetlink link, IPv4 address and IPv4 route events and calls the handler once
// per merged burst. ReadFlags answers from fresh link and route dumps on a separate query socket,
// one dump at a time under queryLock_.
class NetlinkReachabilityMonitor final : public ReachabilityMonitor {
 public:
  // Owns querySocket, a bound NETLINK_ROUTE socket, and closes it on destruction after stopping
  // the thread.
  explicit NetlinkReachabilityMonitor(int querySocket) : query_(querySocket) {}
  ~NetlinkReachabilityMonitor() override {
    Stop();
    ::close(query_);
  }

  void SetHandler(Handler handler) override { handler_ = std::move(handler); }

  bool Start() override {
    // When already running, start succeeds without a new socket or thread.
    if (thread_.joinable()) return true;
    int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (sock < 0) return false;
    int size = 1 << 20;  // a burst of a whole routing table must not overflow
    ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    // A change in any of these three groups wakes the thread.
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    // Stop writes to this eventfd to wake the thread out of poll.
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (wake >= 0) ::close(wake);
      ::close(sock);
      return false;
    }
    events_ = sock;
    wake_ = wake;
    // The setting is read once per start, so a change to it applies at the next start.
    settleMs_ = LinkwatchSettleMilliseconds();
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (...) {
      // If no thread can be made, the sockets are closed and the monitor stays stopped, so a later
      // Start can try again.
      CloseEventSockets();
      return false;
    }
    return true;
  }

  void Stop() override {
    if (!thread_.joinable()) return;
    // Never called from the handler (which only posts a task), so the join
    // cannot wait for itself.
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // The eventfd write makes Wait return -1, so Run returns. The sockets are closed only after
    // the join, so the thread never polls a closed descriptor.
    thread_.join();
    CloseEventSockets();
  }

  // Reachable when some IPv4 default route leaves through an interface that is both up and
  // running. A failed dump returns false and leaves *flags as it was.
  bool ReadFlags(uint32_t* flags) override {
    std::lock_guard<std::mutex> guard(queryLock_);
    std::map<int, unsigned> links;
    std::vector<int> defaultInterfaces;
    if (!DumpLinks(links) || !DumpDefaultRoutes(defaultInterfaces)) return false;
    *flags = 0;
    for (int index : defaultInterfaces) {
      auto it = links.find(index);
      if (it != links.end() && (it->second & IFF_UP) && (it->second & IFF_RUNNING)) {
        *flags = kReachabilityReachable;
        break;
      }
    }
    return true;
  }

 private:
  void CloseEventSockets() {
    if (events_ >= 0) ::close(events_);
    if (wake_ >= 0) ::close(wake_);
    events_ = wake_ = -1;
  }

  // Reads what is pending; true when anything (or an overflow) came.
  bool Drain() {
    bool any = false;
    char buffer[kReceiveBuffer];
    for (;;) {
      // The socket is non-blocking, so an empty queue ends the loop. Message contents are dropped:
      // only the fact of a change counts.
      ssize_t n = ::recv(events_, buffer, sizeof buffer, 0);
      if (n > 0) {
        any = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == ENOBUFS) {  // messages were lost: something changed
        any = true;
        continue;
      }
      return any;
    }
  }

  // 1: events pending, 0: time-out, -1: stop requested.
  int Wait(int timeoutMs) {
    pollfd fds[2] = {{events_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      int r = ::poll(fds, 2, timeoutMs);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return -1;
      // A stop request wins over pending events.
      if (fds[1].revents) return -1;
      return r == 0 ? 0 : 1;
    }
  }

  void Run() {
    for (;;) {
      int r = Wait(-1);
      if (r < 0) return;
      // A wake with nothing to read reports no change.
      if (!Drain()) continue;
      // Merge the burst: wait for a quiet settle interval, within a bound.
      using Clock = std::chrono::steady_clock;
      // Example with settleMs_ 100: events every 50 ms keep the merge going up to the 1000 ms
      // limit, while a 100 ms quiet spell ends it sooner.
      const auto limit = Clock::now() + std::chrono::milliseconds(settleMs_) * kMaxMergeIntervals;
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
        if (left <= 0) break;
        r = Wait(static_cast<int>(std::min<long long>(left, settleMs_)));
        if (r < 0) return;
        if (r == 0 || !Drain()) break;
      }
      // One handler call per merged burst, on this thread.
      if (handler_) handler_();
    }
  }

  // One dump request on the query socket; calls each(message) for every reply.
  template <typename Each>
  bool Dump(uint16_t type, uint8_t family, Each each) {
    struct {
      nlmsghdr header;
      rtgenmsg body;
    } request{};
    // The request is a header plus an rtgenmsg that carries only the address family.
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // A fresh sequence number for each dump lets the reply loop tell this dump's messages from
    // stale ones.
    request.header.nlmsg_seq = ++sequence_;
    request.body.rtgen_family = family;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(query_, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
      return false;
    }
    std::vector<char> buffer(kReceiveBuffer);
    // The whole dump, across all its reply datagrams, must finish within 2 seconds or it fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      pollfd fd{query_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      int r = ::poll(&fd, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      sockaddr_nl from{};
      socklen_t fromLength = sizeof from;
      ssize_t n = ::recvfrom(query_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // A reply that was not sent by the kernel (nl_pid 0) fails the dump.
      if (n <= 0 || from.nl_pid != 0) return false;
      size_t length = static_cast<size_t>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
        if (h->nlmsg_seq != request.header.nlmsg_seq) continue;  // a late answer to an abandoned dump
        // A dump interrupted by a concurrent change fails, so ReadFlags never answers from a
        // half-changed table.
        if (h->nlmsg_type == NLMSG_DONE) return (h->nlmsg_flags & NLM_F_DUMP_INTR) == 0;
        if (h->nlmsg_type == NLMSG_ERROR) return false;
        each(h);
      }
    }
  }

  bool DumpLinks(std::map<int, unsigned>& links) {
    return Dump(RTM_GETLINK, AF_UNSPEC, [&](nlmsghdr* h) {
      if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
      auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
      // Interface index to its flag word, checked later for IFF_UP and IFF_RUNNING.
      links[info->ifi_index] = info->ifi_flags;
    });
  }

  bool DumpDefaultRoutes(std::vector<int>& interfaces) {
    return Dump(RTM_GETROUTE, AF_INET, [&](nlmsghdr* h) {
      if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
      auto* route = static_cast<rtmsg*>(NLMSG_DATA(h));
      // Only IPv4 unicast routes with a zero-length destination count; these are the default
      // routes.
      if (route->rtm_family != AF_INET || route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) return;
      // rtmsg holds the table in 8 bits; an RTA_TABLE attribute, when present, overrides it with
      // the full number.
      uint32_t table = route->rtm_table;
      std::vector<int> through;
      int length = static_cast<int>(RTM_PAYLOAD(h));
      for (auto* a = RTM_RTA(route); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
        if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
          std::memcpy(&table, RTA_DATA(a), sizeof table);
        } else if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int)) {
          int index;
          std::memcpy(&index, RTA_DATA(a), sizeof index);
          through.push_back(index);
        } else if (a->rta_type == RTA_MULTIPATH) {
          size_t left = RTA_PAYLOAD(a);
          auto* hop = static_cast<rtnexthop*>(RTA_DATA(a));
          // Walks the next hops while each claimed length fits in what is left, skipping hops
          // marked dead or link-down.
          while (left >= sizeof(rtnexthop) && hop->rtnh_len >= sizeof(rtnexthop) && hop->rtnh_len <= left) {
            if (!(hop->rtnh_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN))) through.push_back(hop->rtnh_ifindex);
            const size_t step = RTNH_ALIGN(hop->rtnh_len);
            // Stops at the last hop rather than stepping past the end of the attribute.
            if (step >= left) break;
            left -= step;
            hop = RTNH_NEXT(hop);
          }
        }
      }
      // Routes in the local table, and routes marked dead or link-down, add no interfaces.
      if (table == RT_TABLE_LOCAL) return;
      if (route->rtm_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) return;
      interfaces.insert(interfaces.end(), through.begin(), through.end());
    });
  }

  const int query_;
  std::mutex queryLock_;
  uint32_t sequence_ = 0;
  Handler handler_;
  std::thread thread_;
  int events_ = -1;
  int wake_ = -1;
  int settleMs_ = 100;
};

}  // namespace

std::unique_ptr<ReachabilityMonitor> CreateReachabilityMonitor() {
  // The query socket is blocking and joins no groups; Dump polls it with a timeout and reads with
  // MSG_DONTWAIT. If it cannot be opened or bound, the result is null.
  int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (sock < 0) return nullptr;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(sock);
    return nullptr;
  }
  return std::make_unique<NetlinkReachabilityMonitor>(sock);
}
