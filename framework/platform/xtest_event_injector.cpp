#include "platform/xtest_event_injector.h"

#include <X11/keysym.h>
#include <xcb/xcb_icccm.h>
#include <xcb/xcbext.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/settings.h"
#include "log/ZWNLog.h"
#include "platform/xcb_connect.h"

namespace kx::platform {

KX_PROTOCOL_DEFAULT(pixelsPerWheelClick, "eventInjector.pixelsPerWheelClick", 40,
                    "pixels of scrolling (a touch's travel in points) that make one X wheel click");
KX_PROTOCOL_DEFAULT(closeTimeoutSeconds, "eventInjector.closeTimeoutSeconds", 2.0,
                    "seconds an ending injector waits for the X server to confirm it has read the last input");

namespace {
bool isKeypadKeysym(uint32_t s) { return s >= XK_KP_Space && s <= XK_KP_Equal; }

// The keypad symbols that applications get from their key only with Num
// Lock on (Shift up), read from the server's XKB map as GTK, Qt and Xlib
// read keys; nullopt when the server has no XKB map to read.
std::optional<std::set<uint32_t>> numLockLevelByXkb(xcb_connection_t* conn,
                                                    const std::map<uint32_t, xcb_keycode_t>& keycodes,
                                                    uint16_t numLockMask) {
  uint16_t major = 0, minor = 0;
  uint8_t event = 0, error = 0;
  if (!xkb_x11_setup_xkb_extension(conn, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                   XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, &major, &minor, &event, &error))
    return std::nullopt;
  const int32_t device = xkb_x11_get_core_keyboard_device_id(conn);
  if (device < 0) return std::nullopt;
  xkb_context* context =
      xkb_context_new(xkb_context_flags(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  if (!context) return std::nullopt;
  xkb_context_set_log_level(context, XKB_LOG_LEVEL_CRITICAL);
  xkb_keymap* keymap = xkb_x11_keymap_new_from_device(context, conn, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
  xkb_state* state = keymap ? xkb_state_new(keymap) : nullptr;
  std::optional<std::set<uint32_t>> found;
  if (state) {
    found.emplace();
    for (const auto& [keysym, code] : keycodes) {
      if (!isKeypadKeysym(keysym)) continue;
      xkb_state_update_mask(state, 0, 0, 0, 0, 0, 0);
      const xkb_keysym_t plain = xkb_state_key_get_one_sym(state, code);
      xkb_state_update_mask(state, 0, 0, numLockMask, 0, 0, 0);
      const xkb_keysym_t withNumLock = numLockMask ? xkb_state_key_get_one_sym(state, code) : plain;
      if (plain != keysym && withNumLock == keysym) found->insert(keysym);
    }
  }
  xkb_state_unref(state);
  xkb_keymap_unref(keymap);
  xkb_context_unref(context);
  return found;
}
}  // namespace

uint32_t keysymForVirtualKeyCode(uint16_t keyCode) {
  switch (keyCode) {
    case 0: return XK_a;
    case 1: return XK_s;
    case 2: return XK_d;
    case 3: return XK_f;
    case 4: return XK_h;
    case 5: return XK_g;
    case 6: return XK_z;
    case 7: return XK_x;
    case 8: return XK_c;
    case 9: return XK_v;
    case 11: return XK_b;
    case 12: return XK_q;
    case 13: return XK_w;
    case 14: return XK_e;
    case 15: return XK_r;
    case 16: return XK_y;
    case 17: return XK_t;
    case 18: return XK_1;
    case 19: return XK_2;
    case 20: return XK_3;
    case 21: return XK_4;
    case 22: return XK_6;
    case 23: return XK_5;
    case 24: return XK_equal;
    case 25: return XK_9;
    case 26: return XK_7;
    case 27: return XK_minus;
    case 28: return XK_8;
    case 29: return XK_0;
    case 30: return XK_bracketright;
    case 31: return XK_o;
    case 32: return XK_u;
    case 33: return XK_bracketleft;
    case 34: return XK_i;
    case 35: return XK_p;
    case 36: return XK_Return;
    case 37: return XK_l;
    case 38: return XK_j;
    case 39: return XK_apostrophe;
    case 40: return XK_k;
    case 41: return XK_semicolon;
    case 42: return XK_backslash;
    case 43: return XK_comma;
    case 44: return XK_slash;
    case 45: return XK_n;
    case 46: return XK_m;
    case 47: return XK_period;
    case 48: return XK_Tab;
    case 49: return XK_space;
    case 50: return XK_grave;
    case 51: return XK_BackSpace;
    case 53: return XK_Escape;
    // Command is the Super key of a PC keyboard, Option its Alt key.
    case 54: return XK_Super_R;
    case 55: return XK_Super_L;
    case 56: return XK_Shift_L;
    case 57: return XK_Caps_Lock;
    case 58: return XK_Alt_L;
    case 59: return XK_Control_L;
    case 60: return XK_Shift_R;
    case 61: return XK_Alt_R;
    case 62: return XK_Control_R;
    case 65: return XK_KP_Decimal;
    case 67: return XK_KP_Multiply;
    case 69: return XK_KP_Add;
    // The keypad's Clear sits where a PC keyboard has Num Lock, but it is no
    // lock: posting Num Lock would turn every later keypad digit into a
    // cursor key. Only a keymap that has Clear gets it.
    case 71: return XK_Clear;
    case 75: return XK_KP_Divide;
    case 76: return XK_KP_Enter;
    case 78: return XK_KP_Subtract;
    case 81: return XK_KP_Equal;
    case 82: return XK_KP_0;
    case 83: return XK_KP_1;
    case 84: return XK_KP_2;
    case 85: return XK_KP_3;
    case 86: return XK_KP_4;
    case 87: return XK_KP_5;
    case 88: return XK_KP_6;
    case 89: return XK_KP_7;
    case 91: return XK_KP_8;
    case 92: return XK_KP_9;
    case 96: return XK_F5;
    case 97: return XK_F6;
    case 98: return XK_F7;
    case 99: return XK_F3;
    case 100: return XK_F8;
    case 101: return XK_F9;
    case 103: return XK_F11;
    case 109: return XK_F10;
    case 111: return XK_F12;
    case 114: return XK_Insert;  // Help sits where a PC keyboard has Insert
    case 115: return XK_Home;
    case 116: return XK_Prior;
    case 117: return XK_Delete;
    case 118: return XK_F4;
    case 119: return XK_End;
    case 120: return XK_F2;
    case 121: return XK_Next;
    case 122: return XK_F1;
    case 123: return XK_Left;
    case 124: return XK_Right;
    case 125: return XK_Down;
    case 126: return XK_Up;
    default: return 0;
  }
}

XTestEventInjector::XTestEventInjector(std::string displayName) : displayName_(std::move(displayName)) {}

XTestEventInjector::~XTestEventInjector() {
  std::lock_guard lock(mutex_);
  if (conn_ && !xcb_connection_has_error(conn_)) {
    releaseKeypadKeysLocked();
    // Closing the connection right after a write can lose requests the
    // server has not read yet (a release among them): wait until it has,
    // but not for ever, since a server that is stopped would hold us here.
    if (!awaitServerLocked()) ZWNLOG_ERROR("the X server did not answer in time: closing without its answer");
  }
  closeLocked();
}

bool XTestEventInjector::awaitServerLocked() {
  double seconds = protocolSetting("eventInjector.closeTimeoutSeconds").doubleValue();
  if (!(seconds >= 0)) seconds = 2.0;
  seconds = std::min(seconds, 60.0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const xcb_get_input_focus_cookie_t cookie = xcb_get_input_focus(conn_);
  xcb_flush(conn_);
  const int fd = xcb_get_file_descriptor(conn_);
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    // Reads what has arrived without waiting.
    if (xcb_poll_for_reply(conn_, cookie.sequence, &reply, &error)) {
      free(reply);
      free(error);
      return true;
    }
    if (xcb_connection_has_error(conn_)) return false;
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // Rounded up, so that the last part of the wait is not spent spinning.
    if (poll(&p, 1, int(left.count()) + 1) < 0 && errno != EINTR) return false;
  }
}

bool XTestEventInjector::isAvailable() {
  std::lock_guard lock(mutex_);
  return connectLocked();
}

void XTestEventInjector::closeLocked() {
  if (conn_) xcb_disconnect(conn_);
  conn_ = nullptr;
  keycodes_.clear();
  numLockLevel_.clear();
  // Without the connection nothing can be put back; a new one starts afresh.
  keypadHeld_.clear();
  numLockSwitched_ = false;
}

bool XTestEventInjector::connectLocked() {
  if (conn_ && !xcb_connection_has_error(conn_)) return true;
  closeLocked();
  conn_ = connectToDisplay(displayName_);
  if (!conn_ || xcb_connection_has_error(conn_)) {
    closeLocked();
    return false;
  }
  const xcb_setup_t* setup = xcb_get_setup(conn_);
  root_ = xcb_setup_roots_iterator(setup).data->root;
  auto* ext = xcb_get_extension_data(conn_, &xcb_test_id);
  if (!ext || !ext->present) {
    ZWNLOG_ERROR("the X display offers no XTest extension: no input can be injected");
    closeLocked();
    return false;
  }
  // The server's keyboard map, read once per connection: keysym → keycode.
  const uint8_t first = setup->min_keycode;
  const int count = setup->max_keycode - setup->min_keycode + 1;
  auto* map = xcb_get_keyboard_mapping_reply(conn_, xcb_get_keyboard_mapping(conn_, first, uint8_t(count)), nullptr);
  if (map) {
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    const int per = map->keysyms_per_keycode;
    // Unshifted symbols first, so a key is found by its own symbol.
    for (int column = 0; column < per && column < 2; ++column)
      for (int i = 0; i < count; ++i) {
        const xcb_keysym_t s = syms[i * per + column];
        if (s && keycodes_.emplace(s, xcb_keycode_t(first + i)).second && column == 1 && isKeypadKeysym(s) &&
            isKeypadKeysym(syms[i * per]))
          numLockLevel_.insert(s);
      }
    free(map);
  }
  // The modifier bit the Num Lock key sets, if any.
  numLockMask_ = 0;
  if (const xcb_keycode_t numLock = keycodeForKeysymLocked(XK_Num_Lock)) {
    if (auto* mods = xcb_get_modifier_mapping_reply(conn_, xcb_get_modifier_mapping(conn_), nullptr)) {
      const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods);
      const int per = mods->keycodes_per_modifier;
      for (int m = 0; m < 8; ++m)
        for (int k = 0; k < per; ++k)
          if (codes[m * per + k] == numLock) numLockMask_ = uint16_t(1u << m);
      free(mods);
    }
  }
  // Applications read keys through XKB, whose keypad rules differ from the
  // core ones above; its answer wins where the server has it.
  if (auto byXkb = numLockLevelByXkb(conn_, keycodes_, numLockMask_)) numLockLevel_ = std::move(*byXkb);
  return true;
}

xcb_keycode_t XTestEventInjector::keycodeForKeysymLocked(uint32_t keysym) const {
  auto it = keycodes_.find(keysym);
  return it == keycodes_.end() ? 0 : it->second;
}

xcb_atom_t XTestEventInjector::atomLocked(const char* name) {
  auto* r = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 1, uint16_t(strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  free(r);
  return a;
}

void XTestEventInjector::motionLocked(double x, double y) {
  auto clamp16 = [](double v) {
    if (!std::isfinite(v)) return int16_t(0);
    return int16_t(std::lround(std::fmin(std::fmax(v, -32768.0), 32767.0)));
  };
  xcb_test_fake_input(conn_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, clamp16(x), clamp16(y), 0);
}

void XTestEventInjector::buttonLocked(uint8_t button, bool press) {
  xcb_test_fake_input(conn_, press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, XCB_NONE, 0,
                      0, 0);
}

void XTestEventInjector::clicksLocked(uint8_t button, int count) {
  for (int i = 0; i < count; ++i) {
    buttonLocked(button, true);
    buttonLocked(button, false);
  }
}

void XTestEventInjector::keyLocked(xcb_keycode_t code, bool press) {
  xcb_test_fake_input(conn_, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
}

void XTestEventInjector::scrollLocked(const InputEvent& e) {
  // Wheel buttons: up, down, left, right.
  const bool zoomStep = (controlDown_[0] || controlDown_[1]) && e.wheel1 != 0;
  if (zoomStep) {
    clicksLocked(e.wheel1 < 0 ? 4 : 5, 1);
    return;
  }
  const int32_t deltas[2] = {e.wheel1, e.wheelCount >= 2 ? e.wheel2 : 0};
  const uint8_t positive[2] = {4, 6}, negative[2] = {5, 7};
  for (int axis = 0; axis < 2; ++axis) {
    if (deltas[axis] == 0) continue;
    int clicks;
    if (e.unit == ScrollUnit::Line) {
      clicks = deltas[axis];
    } else {
      double step = protocolSetting("eventInjector.pixelsPerWheelClick").doubleValue();
      if (!(step >= 1)) step = 40;
      // A change of direction starts the sum again, so a reversal answers at once.
      if ((pendingPixels_[axis] > 0) != (deltas[axis] > 0)) pendingPixels_[axis] = 0;
      pendingPixels_[axis] += deltas[axis];
      clicks = int(std::trunc(pendingPixels_[axis] / step));
      pendingPixels_[axis] -= clicks * step;
    }
    // Bounded: a hostile delta never turns into millions of clicks.
    const int n = std::min(std::abs(clicks), 100);
    clicksLocked(clicks > 0 ? positive[axis] : negative[axis], n);
  }
}

void XTestEventInjector::fitNumLockLocked() {
  // The symbol is on the key's Num Lock level. Shift is left out: with Shift
  // held, the usual XKB keypad gives the other symbol whatever Num Lock is
  // (as a local keyboard does), and with Num Lock on, clients that read keys
  // by the core rules give that symbol too. So Num Lock is only ever
  // switched on, here, before the key goes down, and nothing is switched
  // while the key is held and X may be repeating it.
  const xcb_keycode_t numLock = keycodeForKeysymLocked(XK_Num_Lock);
  if (!numLock || !numLockMask_) return;
  bool on = true;
  if (auto* r = xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr)) {
    on = r->mask & numLockMask_;
    free(r);
  }
  if (on) return;
  keyLocked(numLock, true);
  keyLocked(numLock, false);
  // Put back after the last keypad key when it was off before the first;
  // switched off by someone else while our keys were held, it is on again
  // now and is put back as it was before them.
  if (keypadHeld_.empty()) numLockSwitched_ = true;
}

void XTestEventInjector::restoreNumLockLocked() {
  if (!numLockSwitched_) return;
  const xcb_keycode_t numLock = keycodeForKeysymLocked(XK_Num_Lock);
  keyLocked(numLock, true);
  keyLocked(numLock, false);
  numLockSwitched_ = false;
}

void XTestEventInjector::keypadKeyLocked(xcb_keycode_t code, bool down) {
  if (down) {
    // Num Lock stays as this key needs it while the key is down: X repeats a
    // held key with the modifiers it finds at each repeat.
    fitNumLockLocked();
    keypadHeld_.insert(code);
    keyLocked(code, true);
    return;
  }
  if (!keypadHeld_.erase(code)) {
    // No press of ours came before it: it goes out as it is.
    keyLocked(code, false);
    return;
  }
  keyLocked(code, false);
  if (keypadHeld_.empty()) restoreNumLockLocked();
}

void XTestEventInjector::releaseKeypadKeysLocked() {
  if (keypadHeld_.empty()) return;
  // A key left down would go on repeating after we are gone.
  for (xcb_keycode_t code : keypadHeld_) keyLocked(code, false);
  keypadHeld_.clear();
  restoreNumLockLocked();
}

void XTestEventInjector::keyEventLocked(const InputEvent& e) {
  const bool down = e.type == InputEventType::KeyDown;
  const uint32_t keysym = keysymForVirtualKeyCode(e.keyCode);
  const xcb_keycode_t code = keysym ? keycodeForKeysymLocked(keysym) : 0;
  if (!code) {
    ZWNLOG_INFO("no X key for key code %d", int(e.keyCode));
    return;
  }
  if (keysym == XK_Control_L) controlDown_[0] = down;
  if (keysym == XK_Control_R) controlDown_[1] = down;
  if (keysym == XK_Caps_Lock) {
    keyLocked(code, true);
    keyLocked(code, false);
    return;
  }
  if (numLockLevel_.count(keysym)) {
    keypadKeyLocked(code, down);
    return;
  }
  keyLocked(code, down);
}

void XTestEventInjector::post(const InputEvent& e) {
  std::lock_guard lock(mutex_);
  if (e.type == InputEventType::Magnify) {
    ZWNLOG_INFO("magnify gesture not available on X: %@", e.description());
    return;
  }
  if (!connectLocked()) {
    ZWNLOG_ERROR("cannot open the X display: event dropped %@", e.description());
    return;
  }
  const uint8_t button = e.button == 1 ? 3 : 1;
  switch (e.type) {
    case InputEventType::LeftMouseDown:
    case InputEventType::RightMouseDown:
      motionLocked(e.x, e.y);
      if (e.clickState == 2) clicksLocked(button, 1);
      buttonLocked(button, true);
      break;
    case InputEventType::LeftMouseUp:
    case InputEventType::RightMouseUp:
      motionLocked(e.x, e.y);
      buttonLocked(button, false);
      break;
    case InputEventType::MouseMoved:
    case InputEventType::LeftMouseDragged:
    case InputEventType::RightMouseDragged:
      motionLocked(e.x, e.y);
      break;
    case InputEventType::ScrollWheel:
      scrollLocked(e);
      break;
    case InputEventType::KeyDown:
    case InputEventType::KeyUp:
      keyEventLocked(e);
      break;
    case InputEventType::Magnify:
      break;
  }
  xcb_flush(conn_);
}

std::optional<std::string> XTestEventInjector::activeWindowClass() {
  std::lock_guard lock(mutex_);
  if (!connectLocked()) return std::nullopt;
  const xcb_atom_t active = atomLocked("_NET_ACTIVE_WINDOW");
  if (active == XCB_ATOM_NONE) return std::nullopt;
  auto* prop = xcb_get_property_reply(
      conn_, xcb_get_property(conn_, 0, root_, active, XCB_ATOM_WINDOW, 0, 1), nullptr);
  xcb_window_t window = 0;
  if (prop && prop->format == 32 && xcb_get_property_value_length(prop) >= 4)
    memcpy(&window, xcb_get_property_value(prop), 4);
  free(prop);
  if (!window) return std::nullopt;
  xcb_icccm_get_wm_class_reply_t cls;
  if (!xcb_icccm_get_wm_class_reply(conn_, xcb_icccm_get_wm_class(conn_, window), &cls, nullptr))
    return std::nullopt;
  std::optional<std::string> result;
  if (cls.class_name) result = std::string(cls.class_name);
  xcb_icccm_get_wm_class_reply_wipe(&cls);
  return result;
}

}  // namespace kx::platform
