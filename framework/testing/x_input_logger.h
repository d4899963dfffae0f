#pragma once
// An X client that logs the input it receives: a window over the whole root
// (override-redirect, holding the input focus) that records every button
// press and release, pointer motion and key press and release, with the
// root position, one line per event:
//   "press 1 (600,360)", "release 3 (10,20)", "motion (600,360)",
//   "key press Control_L", "key release a", "key press KP_1" (a keypad key's
//   symbol as clients pick it under Shift and Num Lock).
// Its window can also carry a WM_CLASS and be named the active window
// (_NET_ACTIVE_WINDOW on the root), as a window manager would do.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kx::testing {

class XInputLogger {
 public:
  static std::unique_ptr<XInputLogger> open(const std::string& display, std::string* whyNot = nullptr);
  ~XInputLogger();

  std::vector<std::string> lines() const;
  // Lines other than motion.
  std::vector<std::string> actions() const;
  // Waits until a line equal to line has arrived (n times).
  bool waitFor(const std::string& line, size_t n = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  void clear();
  // Gives the window a WM_CLASS (instance, class) and makes it the active window.
  void makeActive(const std::string& instance, const std::string& cls);
  // Clears _NET_ACTIVE_WINDOW.
  void clearActive();
  // X's Num Lock state (the modifier the Num_Lock key sets), and setting it
  // through XTest; false when the keyboard map has no Num Lock.
  bool numLockOn() const;
  bool setNumLock(bool on);
  // Whether the server repeats held keys (the keyboard's global auto-repeat).
  bool autoRepeatOn() const;
  // The keys the server has down now, by their unshifted symbol's name.
  std::vector<std::string> keysDown() const;
  // Releases every key the server has down (through XTest), as a test's
  // clean-up after an injector that could not.
  void releaseAllKeys();
  // Sets how the server repeats held keys (XKB's repeat delay and interval).
  bool setAutoRepeatRate(unsigned delayMs, unsigned intervalMs);

  // A key press read both ways: by the core protocol's rules and through the
  // server's XKB map (as XkbLookupKeySym does), with the modifiers it came with.
  struct PressReading {
    std::string core, xkb;
    bool shift = false, numLock = false;
  };
  std::vector<PressReading> keyPresses() const;

 private:
  XInputLogger() = default;
  void readLoop();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<PressReading> presses_;
  std::thread reader_;
};

}  // namespace kx::testing
