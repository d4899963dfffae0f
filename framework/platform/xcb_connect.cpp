#include "platform/xcb_connect.h"

#include <mutex>

namespace kx::platform {

xcb_connection_t* connectToDisplay(const std::string& display, int* screen) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  return xcb_connect(display.empty() ? nullptr : display.c_str(), screen);
}

}  // namespace kx::platform
