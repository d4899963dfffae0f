#pragma once
// The XTest backend of the event injector: one X connection (opened on first
// use, again after a failure), one event at a time under a lock.
//
// How the platform's events become X input:
// - mouse events move the pointer to their point, then press or release
//   button 1 (left) or 3 (right); a press with click state 2 is a whole
//   click followed by a press, so that with its release it makes the two
//   press/release pairs X clients count as a double click;
// - pixel scrolls are summed per axis and leave as wheel clicks (buttons 4
//   and 5 vertical, 6 and 7 horizontal) each time a sum reaches
//   `eventInjector.pixelsPerWheelClick`; line scrolls are one click per line;
// - a vertical scroll posted while our Control key is down is a zoom step:
//   exactly one click, outside the sums. X applications enlarge on
//   Control + wheel up (button 4) where the original platform enlarged on
//   Control + a downward scroll, so the direction is turned round;
// - key codes are the platform's virtual key codes, mapped to keysyms of the
//   same key (Command is Super, Option is Alt) and then to whatever keycode
//   the server's keyboard map gives that keysym; Caps Lock is a toggle on
//   both sides, so its key-down and its key-up each tap the key once;
// - keypad digits and the keypad point type themselves whatever X's Num Lock
//   state. Which state gives the digit is read from the server's XKB map,
//   the one applications read keys through (the core rules when there is no
//   XKB). Where the digit needs Num Lock (the usual PC keypad), Num Lock is
//   switched on before the key's press and kept on until the last such key
//   we hold is released (X repeats a held key with the modifiers of the
//   moment, so switching back at once would make the repeats cursor keys).
//   Shift is left alone: with Shift held the key types what the map gives
//   for Shift with Num Lock on (the cursor symbol on a PC keypad, for XKB
//   and core readers alike), as a local keyboard does, and nothing is
//   switched while a key is held. Afterwards Num Lock is as it was, also
//   when the injector ends with such a key still down (the key is released
//   then). The keypad's Clear is Clear (nothing when the map has none),
//   never Num Lock;
// - the magnify gesture has no X counterpart and is only logged.
// An injector that ends waits for the server to have read its last input,
// at most eventInjector.closeTimeoutSeconds.
#include <xcb/xcb.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/event_injector.h"

namespace kx::platform {

// The keysym of the same key as a virtual key code; 0 when none.
uint32_t keysymForVirtualKeyCode(uint16_t keyCode);

class XTestEventInjector final : public EventInjector {
 public:
  explicit XTestEventInjector(std::string displayName = {});
  ~XTestEventInjector() override;

  void post(const InputEvent& event) override;
  std::optional<std::string> activeWindowClass() override;

  // Whether the display can be reached (opens the connection when needed).
  bool isAvailable();

 private:
  bool connectLocked();
  void closeLocked();
  void motionLocked(double x, double y);
  void buttonLocked(uint8_t button, bool press);
  void clicksLocked(uint8_t button, int count);
  void keyLocked(xcb_keycode_t code, bool press);
  void scrollLocked(const InputEvent& event);
  void keyEventLocked(const InputEvent& event);
  void keypadKeyLocked(xcb_keycode_t code, bool down);
  void fitNumLockLocked();
  void restoreNumLockLocked();
  void releaseKeypadKeysLocked();
  bool awaitServerLocked();
  xcb_keycode_t keycodeForKeysymLocked(uint32_t keysym) const;
  xcb_atom_t atomLocked(const char* name);

  std::string displayName_;
  std::mutex mutex_;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  std::map<uint32_t, xcb_keycode_t> keycodes_;  // keysym → first keycode bearing it
  std::set<uint32_t> numLockLevel_;             // keypad keysyms their key gives only with Num Lock on
  uint16_t numLockMask_ = 0;                    // the modifier bit of Num Lock; 0 when none
  std::set<xcb_keycode_t> keypadHeld_;          // keys of numLockLevel_ we pressed and have not released
  bool numLockSwitched_ = false;                // we switched Num Lock on for keypadHeld_; it was off before
  double pendingPixels_[2] = {0, 0};            // vertical, horizontal
  bool controlDown_[2] = {false, false};        // left, right Control as we posted them
};

}  // namespace kx::platform
