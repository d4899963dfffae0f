/*
 * Keeps the display awake on a Linux desktop while assertions are held. Each createAssertion first
 * asks the session bus's ScreenSaver service to inhibit, keeping the cookie it returns, and
 * otherwise opens an X connection of its own and sends the screen-saver extension's Suspend over
 * it; whichever worked is stored under a fresh id. releaseAssertion undoes that same method,
 * resuming and closing the X connection or calling UnInhibit with the cookie. One mutex guards the
 * id map, the id counter and the lazily opened bus connection shared by all assertions.
 */
#include "platform/display_sleep.h"

#include <gio/gio.h>
#include <sys/uio.h>
#include <xcb/xcbext.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "base/host_info.h"
#include "platform/xcb_connect.h"

namespace kx::platform {
namespace {

// The screen-saver extension's Suspend request (minor opcode 5, one 32-bit
// flag), sent over XCB: what XScreenSaverSuspend sends, without Xlib.
xcb_extension_t g_screenSaverExtension = {"MIT-SCREEN-SAVER", 0};

bool sendSuspend(xcb_connection_t* c, bool suspend) {
  // Without the extension on the server there is no opcode to send to, so the request is not
  // attempted.
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &g_screenSaverExtension);
  if (!ext || !ext->present) return false;
  struct {
    uint8_t major;
    uint8_t minor;
    uint16_t length;
    uint32_t suspend;
  } request{0, 5, 0, suspend ? 1u : 0u};
  static const xcb_protocol_request_t kRequest = {2, &g_screenSaverExtension, 5, 1};
  // xcb_send_request writes into the two iovec slots before the ones it is handed, which is why it
  // gets parts + 2.
  struct iovec parts[4];
  parts[2].iov_base = &request;
  parts[2].iov_len = sizeof request;
  parts[3].iov_base = nullptr;
  parts[3].iov_len = 0;
  // Sent checked, so xcb_request_check waits for the server and reports a refused Suspend; the
  // error it returns is malloc'd and freed here.
  xcb_void_cookie_t cookie{xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &kRequest)};
  xcb_generic_error_t* error = xcb_request_check(c, cookie);
  if (error) {
    std::free(error);
    return false;
  }
  return true;
}

class DesktopInhibitor : public DisplaySleepInhibitor {
 public:
  uint32_t createAssertion(const std::string& name) override {
    std::lock_guard lock(mutex_);
    Held held;
    // D-Bus is tried first and X only when it fails; 0 means no inhibition was taken, which is why
    // ids start at 1.
    if (!inhibitOverDBus(name, held) && !suspendX(held)) return 0;
    uint32_t id = nextId_++;
    // After 2^32 ids the counter wraps, and 0 is skipped so it keeps meaning failure.
    if (nextId_ == 0) nextId_ = 1;
    held_[id] = held;
    return id;
  }

  bool releaseAssertion(uint32_t assertionID) override {
    std::lock_guard lock(mutex_);
    auto it = held_.find(assertionID);
    // Unknown ids, including a second release of the same id, return false.
    if (it == held_.end()) return false;
    Held held = it->second;
    held_.erase(it);
    if (held.display) {
      bool ok = sendSuspend(held.display, false);
      xcb_disconnect(held.display);
      return ok;
    }
    if (!bus_) return false;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                                  "org.freedesktop.ScreenSaver", "UnInhibit",
                                                  g_variant_new("(u)", held.cookie), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (reply) g_variant_unref(reply);
    if (error) g_error_free(error);
    // True only when the service answered UnInhibit.
    return reply != nullptr;
  }

 private:
  static constexpr int kCallTimeoutMs = 2000;
  struct Held {
    uint32_t cookie = 0;
    xcb_connection_t* display = nullptr;
  };

  bool inhibitOverDBus(const std::string& name, Held& held) {
    // Only a bus the session names: asking GIO for one otherwise could start
    // a bus daemon of its own (autolaunch).
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) return false;
    if (!bus_) {
      GError* error = nullptr;
      // The message-bus flag makes the connection register with the bus, which it needs to call a
      // named service such as the ScreenSaver.
      bus_ = g_dbus_connection_new_for_address_sync(
          address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      if (error) g_error_free(error);
      if (!bus_) return false;
    }
    GError* error = nullptr;
    std::string app = kx::host::applicationIdentifier();
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                                  "org.freedesktop.ScreenSaver", "Inhibit",
                                                  g_variant_new("(ss)", app.c_str(), name.c_str()),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                  nullptr, &error);
    if (error) g_error_free(error);
    if (!reply) return false;
    // The cookie is the only handle UnInhibit accepts, so it is kept with the assertion.
    g_variant_get(reply, "(u)", &held.cookie);
    g_variant_unref(reply);
    return true;
  }

  static bool suspendX(Held& held) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return false;
    xcb_connection_t* c = connectToDisplay(display);
    if (xcb_connection_has_error(c) || !sendSuspend(c, true)) {
      xcb_disconnect(c);
      return false;
    }
    held.display = c;  // the suspension lasts while this connection is open
    return true;
  }

  std::mutex mutex_;
  GDBusConnection* bus_ = nullptr;
  std::map<uint32_t, Held> held_;
  uint32_t nextId_ = 1;
};

}  // namespace

std::shared_ptr<DisplaySleepInhibitor> displaySleepInhibitor() {
  // The shared_ptr is allocated once and never deleted, so every caller shares one inhibitor that
  // outlives static destruction.
  static auto* inhibitor = new std::shared_ptr<DisplaySleepInhibitor>(std::make_shared<DesktopInhibitor>());
  return *inhibitor;
}

}  // namespace kx::platform
