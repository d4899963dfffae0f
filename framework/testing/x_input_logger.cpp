/*
 * Connects to an X display and reads the core keyboard and modifier maps once. From them it learns
 * each keycode's unshifted keysym, the keypad keys' second keysym, and the Num Lock keycode and
 * mask; it also opens an Xlib XKB view of the same display. It then maps a full-screen
 * override-redirect window that takes the keyboard focus. A reader thread turns button, motion and
 * key events on that window into text lines and, for key presses, PressReading entries, kept under
 * mutex_ and signalled on cv_. The remaining methods query or change server state (Num Lock,
 * auto-repeat, pressed keys, _NET_ACTIVE_WINDOW) over the same xcb connection.
 */
#include "testing/x_input_logger.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>
#include <xcb/xtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "base/format.h"
#include "platform/xcb_connect.h"

namespace kx::testing {

// The maps and masks are filled in open before the reader starts and are only read afterwards.
struct XInputLogger::Impl {
  xcb_connection_t* conn = nullptr;
  xcb_screen_t* screen = nullptr;
  xcb_window_t window = 0;
  std::map<xcb_keycode_t, uint32_t> keysyms;  // unshifted keysym of each keycode
  // Keypad keys' second keysym (the Num Lock level), as X clients pick it.
  std::map<xcb_keycode_t, uint32_t> keypadLevel2;
  // The modifier bit (1 << m) whose row in the modifier map holds numLockKey, or 0 when Num Lock
  // is not mapped.
  uint16_t numLockMask = 0;
  xcb_keycode_t numLockKey = 0;
  // Xlib's view of the server's XKB map, read once at the start; the reader
  // thread only looks keys up in it (no requests on this display there).
  Display* dpy = nullptr;
  XkbDescPtr xkb = nullptr;
  // The XKB map is freed before the display it came from is closed. The xcb connection is closed
  // by XInputLogger's destructor, not here.
  ~Impl() {
    if (xkb) XkbFreeKeyboard(xkb, XkbAllComponentsMask, True);
    if (dpy) XCloseDisplay(dpy);
  }
};

namespace {

// Relies on the keypad keysyms forming one contiguous range from KP_Space to KP_Equal.
bool isKeypad(uint32_t s) { return s >= XK_KP_Space && s <= XK_KP_Equal; }

std::string keysymName(uint32_t s) {
  // KP_0 to KP_9 are contiguous, so XK_KP_7 gives "KP_7".
  if (s >= XK_KP_0 && s <= XK_KP_9) return "KP_" + std::to_string(s - XK_KP_0);
  switch (s) {
    case XK_Num_Lock: return "Num_Lock";
    case XK_KP_Decimal: return "KP_Decimal";
    case XK_KP_Delete: return "KP_Delete";
    case XK_KP_Insert: return "KP_Insert";
    case XK_KP_End: return "KP_End";
    case XK_KP_Down: return "KP_Down";
    case XK_KP_Next: return "KP_Next";
    case XK_KP_Left: return "KP_Left";
    case XK_KP_Begin: return "KP_Begin";
    case XK_KP_Right: return "KP_Right";
    case XK_KP_Home: return "KP_Home";
    case XK_KP_Up: return "KP_Up";
    case XK_KP_Prior: return "KP_Prior";
    case XK_Shift_R: return "Shift_R";
    case XK_Control_L: return "Control_L";
    case XK_Control_R: return "Control_R";
    case XK_Caps_Lock: return "Caps_Lock";
    case XK_Super_L: return "Super_L";
    case XK_Alt_L: return "Alt_L";
    case XK_Shift_L: return "Shift_L";
    case XK_Return: return "Return";
    case XK_Escape: return "Escape";
    case XK_Up: return "Up";
    case XK_Down: return "Down";
    case XK_Left: return "Left";
    case XK_Right: return "Right";
    default: break;
  }
  // Keysyms from 0x20 to 0x7e equal their ASCII codes, so they print as that character. Anything
  // else prints in hex, including 0 for an unknown keycode, which gives "0x0".
  if (s >= 0x20 && s < 0x7f) return std::string(1, char(s));
  return kx::format("0x%x", s);
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  // only_if_exists is 0, so the atom is created if missing. XCB_ATOM_NONE is returned when there
  // is no reply.
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  free(r);
  return a;
}

// A request with a reply makes the server process everything sent before it. The reply itself is
// discarded.
void roundTrip(xcb_connection_t* c) { free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

}  // namespace

std::unique_ptr<XInputLogger> XInputLogger::open(const std::string& display, std::string* whyNot) {
  std::unique_ptr<XInputLogger> l(new XInputLogger);
  l->impl_ = std::make_unique<Impl>();
  auto& d = *l->impl_;
  d.conn = kx::platform::connectToDisplay(display);
  if (!d.conn || xcb_connection_has_error(d.conn)) {
    if (whyNot) *whyNot = "cannot connect to " + display;
    if (d.conn) xcb_disconnect(d.conn);
    d.conn = nullptr;
    return nullptr;
  }
  const xcb_setup_t* setup = xcb_get_setup(d.conn);
  d.screen = xcb_setup_roots_iterator(setup).data;
  // Keycodes run from min to max inclusive, so 8 to 255 gives 248 entries.
  const int count = setup->max_keycode - setup->min_keycode + 1;
  if (auto* map = xcb_get_keyboard_mapping_reply(
          d.conn, xcb_get_keyboard_mapping(d.conn, setup->min_keycode, uint8_t(count)), nullptr)) {
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    const int per = map->keysyms_per_keycode;
    for (int i = 0; i < count; ++i) {
      const auto code = xcb_keycode_t(setup->min_keycode + i);
      // The reply is a flat array of per keysyms for each keycode. Column 0 is the unshifted
      // keysym and column 1 the next level.
      d.keysyms[code] = syms[i * per];
      if (per > 1 && isKeypad(syms[i * per + 1])) d.keypadLevel2[code] = syms[i * per + 1];
      // Only the first keycode carrying Num_Lock is used.
      if (syms[i * per] == XK_Num_Lock && !d.numLockKey) d.numLockKey = code;
    }
    free(map);
  }
  if (auto* mods = xcb_get_modifier_mapping_reply(d.conn, xcb_get_modifier_mapping(d.conn), nullptr)) {
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods);
    for (int m = 0; m < 8; ++m)
      for (int k = 0; k < mods->keycodes_per_modifier; ++k)
        if (d.numLockKey && codes[m * mods->keycodes_per_modifier + k] == d.numLockKey) d.numLockMask = uint16_t(1u << m);
    free(mods);
  }
  {
    auto lock = kx::platform::lockDisplayConnections();
    int major = XkbMajorVersion, minor = XkbMinorVersion, reason = 0;
    d.dpy = XkbOpenDisplay(display.c_str(), nullptr, nullptr, &major, &minor, &reason);
  }
  if (d.dpy) d.xkb = XkbGetMap(d.dpy, XkbAllClientInfoMask, XkbUseCoreKbd);
  // Returning null destroys l, and its destructor disconnects the xcb connection.
  if (!d.xkb) {
    if (whyNot) *whyNot = "cannot read the server's XKB map";
    return nullptr;
  }
  d.window = xcb_generate_id(d.conn);
  const uint32_t mask = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION |
                        XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_EXPOSURE;
  // The values follow the order of the mask bits: background pixel, override-redirect on, then the
  // event mask.
  const uint32_t values[] = {0x303030, 1, mask};
  // The window starts at 0,0 and is the size of the first screen.
  xcb_create_window(d.conn, XCB_COPY_FROM_PARENT, d.window, d.screen->root, 0, 0, d.screen->width_in_pixels,
                    d.screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, d.screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(d.conn, d.window);
  xcb_flush(d.conn);
  // Wait until it is mapped (first expose), then take the keyboard focus.
  bool exposed = false;
  // Polls up to 2000 times, 2 ms apart, which is about 4 seconds.
  for (int i = 0; i < 2000 && !exposed; ++i) {
    while (xcb_generic_event_t* e = xcb_poll_for_event(d.conn)) {
      // The high bit of response_type marks an event sent with SendEvent. Masking it treats such
      // events like real ones.
      if ((e->response_type & 0x7f) == XCB_EXPOSE) exposed = true;
      free(e);
    }
    if (!exposed) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!exposed) {
    if (whyNot) *whyNot = "the logging window was never mapped";
    return nullptr;
  }
  xcb_set_input_focus(d.conn, XCB_INPUT_FOCUS_POINTER_ROOT, d.window, XCB_CURRENT_TIME);
  roundTrip(d.conn);
  // The reader starts only once the maps and window are ready. It holds a raw pointer, and the
  // destructor joins it before Impl is freed.
  l->reader_ = std::thread([p = l.get()] { p->readLoop(); });
  return l;
}

XInputLogger::~XInputLogger() {
  if (!impl_ || !impl_->conn) return;
  // Closing the connection ends the reader's wait.
  xcb_destroy_window(impl_->conn, impl_->window);
  xcb_flush(impl_->conn);
  // shutdown makes the blocked xcb_wait_for_event see a broken connection and return null, which
  // ends readLoop. Disconnecting waits until after the join, so the reader never uses a freed
  // connection.
  shutdown(xcb_get_file_descriptor(impl_->conn), SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  xcb_disconnect(impl_->conn);
}

void XInputLogger::readLoop() {
  auto& d = *impl_;
  // Returns null only when the connection fails, as after the destructor's shutdown.
  while (xcb_generic_event_t* e = xcb_wait_for_event(d.conn)) {
    std::string line;
    switch (e->response_type & 0x7f) {
      case XCB_BUTTON_PRESS:
      case XCB_BUTTON_RELEASE: {
        auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
        // For example, button 1 pressed at root 100,200 gives "press 1 (100,200)".
        line = kx::format("%@ %d (%d,%d)", (e->response_type & 0x7f) == XCB_BUTTON_PRESS ? "press" : "release",
                          int(b->detail), int(b->root_x), int(b->root_y));
        break;
      }
      case XCB_MOTION_NOTIFY: {
        auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(e);
        line = kx::format("motion (%d,%d)", int(m->root_x), int(m->root_y));
        break;
      }
      case XCB_KEY_PRESS:
      case XCB_KEY_RELEASE: {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
        auto it = d.keysyms.find(k->detail);
        uint32_t sym = it == d.keysyms.end() ? 0 : it->second;
        // A keypad key's second keysym when exactly one of Shift and Num Lock is on.
        auto kp = d.keypadLevel2.find(k->detail);
        // For a key whose columns are KP_Home then KP_7: with no modifier it gives KP_Home, with
        // Num Lock alone or Shift alone KP_7, and with both KP_Home.
        if (kp != d.keypadLevel2.end() && bool(k->state & XCB_MOD_MASK_SHIFT) != bool(k->state & d.numLockMask))
          sym = kp->second;
        const bool press = (e->response_type & 0x7f) == XCB_KEY_PRESS;
        line = kx::format("key %@ %@", press ? "press" : "release", keysymName(sym));
        if (press) {
          unsigned consumed = 0;
          KeySym xkbSym = NoSymbol;
          // XkbTranslateKeyCode only reads the local copy of the map, so the reader sends no
          // requests on dpy. Its keysym is recorded beside the one from the core map.
          XkbTranslateKeyCode(d.xkb, KeyCode(k->detail), k->state, &consumed, &xkbSym);
          std::lock_guard lock(mutex_);
          presses_.push_back({keysymName(sym), keysymName(uint32_t(xkbSym)), bool(k->state & XCB_MOD_MASK_SHIFT),
                              d.numLockMask && (k->state & d.numLockMask)});
        }
        break;
      }
      default:
        break;
    }
    free(e);
    // Exposures and other events without a line are dropped without waking waiters.
    if (line.empty()) continue;
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
    cv_.notify_all();
  }
}

std::vector<std::string> XInputLogger::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> XInputLogger::actions() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (auto& l : lines_)
    if (l.rfind("motion", 0) != 0) out.push_back(l);
  return out;
}

bool XInputLogger::waitFor(const std::string& line, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts exact line matches since the last clear, so waitFor("key press a", 2) needs two such
  // lines.
  return cv_.wait_for(lock, timeout,
                      [&] { return size_t(std::count(lines_.begin(), lines_.end(), line)) >= n; });
}

void XInputLogger::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
  presses_.clear();
}

std::vector<XInputLogger::PressReading> XInputLogger::keyPresses() const {
  std::lock_guard lock(mutex_);
  return presses_;
}

bool XInputLogger::setAutoRepeatRate(unsigned delayMs, unsigned intervalMs) {
  auto& d = *impl_;
  // The rate is set on dpy, synced, then read back. The result is true only when the server
  // reports exactly the requested values.
  const bool ok = XkbSetAutoRepeatRate(d.dpy, XkbUseCoreKbd, delayMs, intervalMs);
  XSync(d.dpy, False);
  unsigned delay = 0, interval = 0;
  return ok && XkbGetAutoRepeatRate(d.dpy, XkbUseCoreKbd, &delay, &interval) && delay == delayMs &&
         interval == intervalMs;
}

void XInputLogger::makeActive(const std::string& instance, const std::string& cls) {
  auto& d = *impl_;
  // WM_CLASS holds the instance and the class, each ended by a NUL, so the size counts both NULs.
  std::string value = instance + '\0' + cls + '\0';
  xcb_icccm_set_wm_class(d.conn, d.window, uint32_t(value.size()), value.data());
  const xcb_atom_t active = atom(d.conn, "_NET_ACTIVE_WINDOW");
  // Writes this window's id straight to the root's _NET_ACTIVE_WINDOW property.
  xcb_change_property(d.conn, XCB_PROP_MODE_REPLACE, d.screen->root, active, XCB_ATOM_WINDOW, 32, 1, &d.window);
  roundTrip(d.conn);
}

bool XInputLogger::numLockOn() const {
  auto& d = *impl_;
  auto* r = xcb_query_pointer_reply(d.conn, xcb_query_pointer(d.conn, d.screen->root), nullptr);
  // The modifier state comes from a pointer query on the root window. The result is false when Num
  // Lock has no mask.
  const bool on = r && d.numLockMask && (r->mask & d.numLockMask);
  free(r);
  return on;
}

bool XInputLogger::setNumLock(bool on) {
  auto& d = *impl_;
  if (!d.numLockKey || !d.numLockMask) return false;
  if (numLockOn() != on) {
    // The Num Lock key is pressed and released through XTEST only when the state differs. The
    // state is then read again to confirm it.
    xcb_test_fake_input(d.conn, XCB_KEY_PRESS, d.numLockKey, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(d.conn, XCB_KEY_RELEASE, d.numLockKey, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    roundTrip(d.conn);
  }
  return numLockOn() == on;
}

bool XInputLogger::autoRepeatOn() const {
  auto& d = *impl_;
  auto* r = xcb_get_keyboard_control_reply(d.conn, xcb_get_keyboard_control(d.conn), nullptr);
  // Reports the global auto-repeat switch, not any per-key setting.
  const bool on = r && r->global_auto_repeat == XCB_AUTO_REPEAT_MODE_ON;
  free(r);
  return on;
}

std::vector<std::string> XInputLogger::keysDown() const {
  auto& d = *impl_;
  std::vector<std::string> out;
  if (auto* r = xcb_query_keymap_reply(d.conn, xcb_query_keymap(d.conn), nullptr)) {
    // The reply is a 32-byte bit field with one bit per keycode, so keycode 38 is bit 6 of byte 4.
    for (int code = 0; code < 256; ++code)
      if (r->keys[code / 8] & (1u << (code % 8))) {
        auto it = d.keysyms.find(xcb_keycode_t(code));
        // Keycodes missing from the map print as "0x0".
        out.push_back(keysymName(it == d.keysyms.end() ? 0 : it->second));
      }
    free(r);
  }
  return out;
}

void XInputLogger::releaseAllKeys() {
  auto& d = *impl_;
  if (auto* r = xcb_query_keymap_reply(d.conn, xcb_query_keymap(d.conn), nullptr)) {
    for (int code = 0; code < 256; ++code)
      if (r->keys[code / 8] & (1u << (code % 8)))
        xcb_test_fake_input(d.conn, XCB_KEY_RELEASE, uint8_t(code), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    free(r);
  }
  roundTrip(d.conn);
}

void XInputLogger::clearActive() {
  auto& d = *impl_;
  // Sets _NET_ACTIVE_WINDOW to window 0, meaning no active window.
  const xcb_window_t none = 0;
  xcb_change_property(d.conn, XCB_PROP_MODE_REPLACE, d.screen->root, atom(d.conn, "_NET_ACTIVE_WINDOW"),
                      XCB_ATOM_WINDOW, 32, 1, &none);
  roundTrip(d.conn);
}

}  // namespace kx::testing
