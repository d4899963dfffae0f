#pragma once
// Synthetic input as the event simulator posts it: events of the platform's
// event model (mouse events with a point, button and click state, scroll
// events in pixel or line units on one or two wheels, key events by virtual
// key code), handed to an injector. The X11 backend (xtest_event_injector.cpp)
// turns them into XTest input on the display; tests swap in a recorder.
//
// Points are global display coordinates of the X root window (origin at the
// root's top left); the caller maps touches onto the captured screen.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kx::platform {

// The platform's event type numbers.
enum class InputEventType : int {
  LeftMouseDown = 1,
  LeftMouseUp = 2,
  RightMouseDown = 3,
  RightMouseUp = 4,
  MouseMoved = 5,
  LeftMouseDragged = 6,
  RightMouseDragged = 7,
  KeyDown = 10,
  KeyUp = 11,
  ScrollWheel = 22,
  Magnify = 30,
};

enum class ScrollUnit { Pixel, Line };

inline constexpr uint64_t kEventFlagNonCoalesced = 0x100;

struct InputEvent {
  InputEventType type = InputEventType::MouseMoved;
  // Mouse events.
  double x = 0, y = 0;
  int button = 0;  // 0 left, 1 right
  int64_t clickState = 1;
  // Scroll events: wheel1 is vertical (positive: up), wheel2 horizontal
  // (positive: left), as the platform counts them.
  ScrollUnit unit = ScrollUnit::Pixel;
  int wheelCount = 0;
  int32_t wheel1 = 0, wheel2 = 0;
  // Key events: the platform's virtual key code.
  uint16_t keyCode = 0;
  uint64_t flags = 0;

  // One line per event for tables and logs, e.g. "down 1 (10,20) b0 c1",
  // "scroll px 1 (-20,0)", "key 59 down".
  std::string description() const;

  static InputEvent mouse(InputEventType type, double x, double y, int button, int64_t clickState = 1);
  static InputEvent scroll(ScrollUnit unit, int wheelCount, int32_t wheel1, int32_t wheel2 = 0);
  static InputEvent key(uint16_t keyCode, bool down, uint64_t flags);
};

class EventInjector {
 public:
  virtual ~EventInjector() = default;
  // Posts one event; callable from any thread.
  virtual void post(const InputEvent& event) = 0;
  // The window class (the class part of WM_CLASS) of the active window as the
  // window manager names it in _NET_ACTIVE_WINDOW; none when no window is active.
  virtual std::optional<std::string> activeWindowClass() = 0;
};

// The process's injector: the XTest one unless a test replaced it. Held by
// the caller for the length of one operation, so a swap cannot pull it away.
std::shared_ptr<EventInjector> eventInjector();
void setEventInjectorForTesting(std::shared_ptr<EventInjector> injector);

}  // namespace kx::platform
