#include "platform/xcb_connect.h"

#include <mutex>

namespace kx::platform {

namespace {
std::mutex& connectMutex() {
  static std::mutex mutex;
  return mutex;
}
}  // namespace

xcb_connection_t* connectToDisplay(const std::string& display, int* screen) {
  std::lock_guard lock(connectMutex());
  return xcb_connect(display.empty() ? nullptr : display.c_str(), screen);
}

std::unique_lock<std::mutex> lockDisplayConnections() { return std::unique_lock(connectMutex()); }

}  // namespace kx::platform
