#pragma once
// Thread names and the thread description printed in log lines.
#include <string>

namespace kx {

// Names the calling thread (also visible to debuggers, truncated to 15 bytes there).
void setCurrentThreadName(const std::string& name);
std::string currentThreadName();
// "<NSThread: 0x...>{number = N, name = NAME}": number is 1 for the process's
// first thread and counts up in the order threads first ask.
std::string currentThreadDescription();

}  // namespace kx
