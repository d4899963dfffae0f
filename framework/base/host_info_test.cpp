// Which interfaces count as this machine's: only those with a device behind
// them, read from a sysfs tree made here and from the machine's own.
#include "base/host_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/test_env.h"

namespace {

namespace fs = std::filesystem;

TEST(HostInfo, DeviceBackedMeansADeviceLinkInSysfs) {
  kx::testing::TempDir dir;
  const fs::path net = dir.path() / "net";
  const fs::path devices = dir.path() / "devices";
  fs::create_directories(devices / "pci0000:00" / "0000:00:03.0");
  fs::create_directories(devices / "virtual");
  // A card: its directory has a device link to the bus device.
  fs::create_directories(net / "eth0");
  fs::create_directory_symlink(devices / "pci0000:00" / "0000:00:03.0", net / "eth0" / "device");
  // Virtual interfaces: no device link (ifb, veth, bridges, tun/tap).
  for (const char* name : {"ifb0", "veth12ab", "br0", "tap0"}) fs::create_directories(net / name);
  // A dangling link is no device either.
  fs::create_directories(net / "gone0");
  fs::create_directory_symlink(devices / "nowhere", net / "gone0" / "device");

  EXPECT_TRUE(kx::host::isDeviceBacked("eth0", net.string()));
  for (const char* name : {"ifb0", "veth12ab", "br0", "tap0", "gone0", "missing", "", ".", "..", "../net/eth0"})
    EXPECT_FALSE(kx::host::isDeviceBacked(name, net.string())) << name;
}

TEST(HostInfo, LinkAddressesOfThisMachineAreDeviceBacked) {
  for (auto& [name, mac] : kx::host::linkAddresses()) {
    EXPECT_TRUE(kx::host::isDeviceBacked(name)) << name;
    EXPECT_NE(name.rfind("ifb", 0), 0u) << name;
  }
}

}  // namespace
