#pragma once
// Machine identifiers: the Ethernet-type interfaces' hardware addresses, read
// through getifaddrs in interface order, and three fresh unique strings (they
// are not read from the hardware; every call makes a new one).
#include <list>
#include <string>

class ComputerDevice {
 public:
  // Appends one text per Ethernet-type interface: its address bytes as
  // lower-case hex pairs with no separator. Always true.
  bool GetMacAddress(std::list<std::string>& out);
  // The process's next globally unique string: UUID-pid-counter.
  std::string GetCpuIdSerial();
  // A new random UUID, 36 characters, upper-case hex.
  std::string GetHardWareSerial();
  std::string GetSoftSytemSerial();
};
