/*
 * Answers host questions from the environment, protocol settings, /etc/os-release, uname and
 * getifaddrs. Interface queries go through interfaceAddresses and linkAddresses, which use a
 * test-installed InterfaceSource under g_sourceMutex when one is set and the live system
 * otherwise. systemInterfaceName and platformInterfaceName build the mapping between platform
 * names and system names on top of those two queries.
 */
#include "base/host_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/settings.h"

KX_PROTOCOL_DEFAULT(appId, "applicationIdentifier", "com.quandel.deskbeam",
                    "Application identifier used where the platform reads the bundle identifier "
                    "(identifier hashes, log folder). KX_BUNDLE_IDENTIFIER in the environment wins.");
KX_PROTOCOL_DEFAULT(appVersion, "applicationShortVersion", "1.0.0",
                    "Application short version reported to services. KX_APP_VERSION wins.");
KX_PROTOCOL_DEFAULT(ifaceEn0, "interfaceName.en0", "",
                    "System interface standing for the platform's en0; empty picks the first "
                    "interface that is up, not loopback and has a link-level address.");

namespace kx::host {

namespace {
std::mutex g_sourceMutex;
// When set, its functions replace the system queries; it is guarded by g_sourceMutex.
std::optional<InterfaceSource> g_source;

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // An unset or empty variable yields the fallback.
  return v && *v ? std::string(v) : fallback;
}

std::vector<InterfaceAddress> systemAddresses() {
  std::vector<InterfaceAddress> out;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  // Each address is its own entry, so one interface name can appear several times, once per IPv4
  // or IPv6 address.
  for (auto* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || !a->ifa_name) continue;
    int fam = a->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    char buf[INET6_ADDRSTRLEN] = {0};
    const void* src = fam == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr)
                                     : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr);
    if (!inet_ntop(fam, src, buf, sizeof buf)) continue;
    out.push_back({a->ifa_name, fam == AF_INET6, buf, (a->ifa_flags & IFF_UP) != 0, (a->ifa_flags & IFF_LOOPBACK) != 0});
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

bool isDeviceBacked(const std::string& systemName, const std::string& sysfsNet) {
  // Names containing '/' or equal to . or .. are rejected so the lookup stays inside sysfsNet, as
  // with "../net/eth0".
  if (systemName.empty() || systemName.find('/') != std::string::npos || systemName == "." || systemName == "..")
    return false;
  std::error_code ec;
  // exists follows the link, so a dangling device link counts as no device; with the error_code
  // overload, failures return false instead of throwing.
  return std::filesystem::exists(std::filesystem::path(sysfsNet) / systemName / "device", ec);
}

namespace {
std::vector<std::pair<std::string, std::array<uint8_t, 6>>> systemLinks() {
  std::vector<std::pair<std::string, std::array<uint8_t, 6>>> out;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (auto* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    auto* ll = reinterpret_cast<sockaddr_ll*>(a->ifa_addr);
    // Only Ethernet hardware with a 6-byte address is kept.
    if (ll->sll_hatype != ARPHRD_ETHER || ll->sll_halen != 6) continue;
    if (!isDeviceBacked(a->ifa_name)) continue;
    std::array<uint8_t, 6> mac{};
    std::copy(ll->sll_addr, ll->sll_addr + 6, mac.begin());
    out.emplace_back(a->ifa_name, mac);
  }
  freeifaddrs(list);
  return out;
}
}  // namespace

std::string applicationIdentifier() {
  // The environment variable wins over the setting when it is set and non-empty.
  return envOr("KX_BUNDLE_IDENTIFIER", protocolSettingString("applicationIdentifier"));
}

std::string shortVersion() { return envOr("KX_APP_VERSION", protocolSettingString("applicationShortVersion")); }

std::vector<std::string> preferredLanguages() {
  // The first non-empty of LANGUAGE, LC_ALL and LANG is used whole, and "en" is used when none is
  // set.
  std::string lang = envOr("LANGUAGE", envOr("LC_ALL", envOr("LANG", "en")));
  std::vector<std::string> out;
  size_t start = 0;
  // Items are split on ':', so "zh_CN.UTF-8:en_US@euro" gives "zh-Hans-CN" then "en-US"; empty
  // items from doubled or trailing colons are dropped.
  while (start <= lang.size()) {
    size_t end = lang.find(':', start);
    std::string item = lang.substr(start, end == std::string::npos ? std::string::npos : end - start);
    item = item.substr(0, item.find('.'));
    item = item.substr(0, item.find('@'));
    for (char& c : item)
      if (c == '_') c = '-';
    if (item == "C" || item == "POSIX") item = "en";
    if (item == "zh-CN") item = "zh-Hans-CN";
    if (item == "zh-TW") item = "zh-Hant-TW";
    if (!item.empty()) out.push_back(item);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (out.empty()) out.push_back("en");
  return out;
}

std::optional<std::string> systemVersion() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VERSION_ID=", 0) == 0) {
      std::string v = line.substr(11);
      // Only the first VERSION_ID line counts; a value wrapped in double quotes loses them, and a
      // missing file returns none.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return std::nullopt;
}

std::string machine() {
  struct utsname u {};
  if (uname(&u) != 0) return {};
  return u.machine;
}

std::string homeDirectory() {
  // HOME wins when it is non-empty, then the current user's password entry, then "/".
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (auto* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::vector<InterfaceAddress> interfaceAddresses() {
  {
    std::lock_guard lock(g_sourceMutex);
    // The test source runs while the mutex is held.
    if (g_source && g_source->addresses) return g_source->addresses();
  }
  return systemAddresses();
}

std::vector<std::pair<std::string, std::array<uint8_t, 6>>> linkAddresses() {
  {
    std::lock_guard lock(g_sourceMutex);
    if (g_source && g_source->links) return g_source->links();
  }
  return systemLinks();
}

std::optional<std::array<uint8_t, 6>> linkAddress(const std::string& systemName) {
  for (auto& [name, mac] : linkAddresses())
    if (name == systemName) return mac;
  return std::nullopt;
}

std::optional<std::string> systemInterfaceName(const std::string& platformName) {
  std::string configured = protocolSettingString("interfaceName." + platformName);
  // A configured mapping wins for any platform name; only "en0" has a default.
  if (!configured.empty()) return configured;
  if (platformName != "en0") return std::nullopt;
  auto addrs = interfaceAddresses();
  for (auto& [name, mac] : linkAddresses()) {
    bool up = false, loop = false;
    for (auto& a : addrs)
      if (a.name == name) {
        up = up || a.up;
        loop = loop || a.loopback;
      }
    // A link counts as up if any of its addresses is up and is rejected if any is loopback; a link
    // with no IP address is never chosen.
    if (up && !loop) return name;
  }
  return std::nullopt;
}

std::string platformInterfaceName(const std::string& systemName) {
  // Tries each platform name in order and returns the first whose mapping matches; an unmapped
  // name is returned unchanged.
  for (const char* p : {"en0", "utun0", "pdp_ip0"}) {
    auto s = systemInterfaceName(p);
    if (s && *s == systemName) return p;
  }
  return systemName;
}

void setInterfaceSourceForTesting(std::optional<InterfaceSource> source) {
  std::lock_guard lock(g_sourceMutex);
  // Passing nullopt restores the system queries.
  g_source = std::move(source);
}

}  // namespace kx::host
