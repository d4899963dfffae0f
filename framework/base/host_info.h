#pragma once
// Host information: what the framework asks of the application bundle and the
// operating system (identifier, versions, interfaces and their addresses).
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kx::host {

// The application identifier (the bundle identifier's stand-in): the protocol
// setting "applicationIdentifier", or the environment's KX_BUNDLE_IDENTIFIER.
std::string applicationIdentifier();
// The application's short version ("applicationShortVersion", KX_APP_VERSION).
std::string shortVersion();
// Preferred languages, most preferred first, as "zh-Hans-CN"/"en" style tags.
std::vector<std::string> preferredLanguages();
// The operating system's version (VERSION_ID of os-release); none when unreadable.
std::optional<std::string> systemVersion();
// uname's machine field.
std::string machine();
std::string homeDirectory();

struct InterfaceAddress {
  std::string name;
  bool ipv6 = false;
  std::string address;  // standard text form
  bool up = false;
  bool loopback = false;
};
std::vector<InterfaceAddress> interfaceAddresses();

// Link-level (MAC) address of an interface by its system name.
std::optional<std::array<uint8_t, 6>> linkAddress(const std::string& systemName);
// Ethernet-type interfaces backed by a device, in the system's order, each
// with its MAC address. Bridges, veth, tun/tap, ifb and container interfaces
// get new addresses at every boot, so an identifier made from them would not
// stay the machine's.
std::vector<std::pair<std::string, std::array<uint8_t, 6>>> linkAddresses();

// Whether the interface has a device behind it (a `device` link in sysfs).
bool isDeviceBacked(const std::string& systemName, const std::string& sysfsNet = "/sys/class/net");

// The system's names stand behind the platform's interface names ("en0",
// "utun0", "pdp_ip0"): the protocol setting "interfaceName.<name>" maps one;
// "en0" defaults to the first interface that is up, not loopback and has a MAC.
std::optional<std::string> systemInterfaceName(const std::string& platformName);
// The platform name under which a system interface is reported (inverse map).
std::string platformInterfaceName(const std::string& systemName);

// Tests replace the interface source (no real interfaces are touched then).
struct InterfaceSource {
  std::function<std::vector<InterfaceAddress>()> addresses;
  std::function<std::vector<std::pair<std::string, std::array<uint8_t, 6>>>()> links;
};
void setInterfaceSourceForTesting(std::optional<InterfaceSource> source);

}  // namespace kx::host
