#include "machine/computer_device.h"

#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

namespace {

std::string HexLower(const unsigned char* bytes, size_t n) {
  std::string out;
  out.reserve(n * 2);
  char pair[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    out += pair;
  }
  return out;
}

void RandomBytes(unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      // No kernel source: fall back to the C++ library's device.
      std::random_device device;
      for (; got < n; ++got) out[got] = static_cast<unsigned char>(device());
    }
  }
}

std::string NewUUID() {
  unsigned char b[16];
  RandomBytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                b[13], b[14], b[15]);
  return text;
}

// A `device` link in the interface's sysfs folder (followed: a dangling link
// is no device). Names come from the kernel, never with a slash.
bool DeviceBacked(const char* name) {
  std::string path = std::string("/sys/class/net/") + name + "/device";
  struct stat st;
  return std::strchr(name, '/') == nullptr && stat(path.c_str(), &st) == 0;
}

}  // namespace

bool ComputerDevice::GetMacAddress(std::list<std::string>& out) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return true;  // nothing found is an empty list
  for (struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const struct sockaddr_ll*>(ifa->ifa_addr);
    if (link->sll_hatype != ARPHRD_ETHER) continue;
    if (ifa->ifa_name == nullptr) continue;  // an address without a name is not listed
    // Only interfaces with a device behind them are the machine's own: bridges,
    // veth, tun/tap, ifb and container interfaces get new addresses at every
    // boot, so an identifier made from them would change.
    if (!DeviceBacked(ifa->ifa_name)) continue;
    size_t length = link->sll_halen;
    if (length > sizeof link->sll_addr) length = sizeof link->sll_addr;
    std::string text = HexLower(link->sll_addr, length);
    syslog(LOG_INFO, "网卡:%s\nMac地址:%s\n", ifa->ifa_name, text.c_str());
    out.push_back(std::move(text));
  }
  freeifaddrs(list);
  return true;
}

std::string ComputerDevice::GetCpuIdSerial() {
  // One random part per process, then the process id and a counter, so no two
  // calls in this process (or any other) give the same string.
  static const std::string processPart = NewUUID();
  static std::atomic<uint64_t> counter{0};
  char tail[64];
  std::snprintf(tail, sizeof tail, "-%ld-%016llX", static_cast<long>(getpid()),
                static_cast<unsigned long long>(counter.fetch_add(1) + 1));
  return processPart + tail;
}

std::string ComputerDevice::GetHardWareSerial() { return NewUUID(); }

std::string ComputerDevice::GetSoftSytemSerial() { return NewUUID(); }
