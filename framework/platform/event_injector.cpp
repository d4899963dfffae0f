#include "platform/event_injector.h"

#include <mutex>

#include "base/format.h"
#include "platform/xtest_event_injector.h"

namespace kx::platform {

namespace {
std::mutex gMutex;
// Never destroyed: a click's delayed release may still fire on the run loop's
// thread while the process exits, after static destructors have begun.
std::shared_ptr<EventInjector>& gInjector = *new std::shared_ptr<EventInjector>();

const char* typeName(InputEventType t) {
  switch (t) {
    case InputEventType::LeftMouseDown:
    case InputEventType::RightMouseDown: return "down";
    case InputEventType::LeftMouseUp:
    case InputEventType::RightMouseUp: return "up";
    case InputEventType::MouseMoved: return "move";
    case InputEventType::LeftMouseDragged:
    case InputEventType::RightMouseDragged: return "drag";
    case InputEventType::KeyDown:
    case InputEventType::KeyUp: return "key";
    case InputEventType::ScrollWheel: return "scroll";
    case InputEventType::Magnify: return "magnify";
  }
  return "?";
}
}  // namespace

std::string InputEvent::description() const {
  switch (type) {
    case InputEventType::ScrollWheel:
      return kx::format("scroll %@ %d (%d,%d)", unit == ScrollUnit::Pixel ? "px" : "line", wheelCount, wheel1, wheel2);
    case InputEventType::KeyDown:
    case InputEventType::KeyUp:
      return kx::format("key %d %@", int(keyCode), type == InputEventType::KeyDown ? "down" : "up");
    case InputEventType::Magnify:
      return "magnify";
    default:
      return kx::format("%@ %d (%g,%g) b%d c%d", typeName(type), int(type), x, y, button, clickState);
  }
}

InputEvent InputEvent::mouse(InputEventType type, double x, double y, int button, int64_t clickState) {
  InputEvent e;
  e.type = type;
  e.x = x;
  e.y = y;
  e.button = button;
  e.clickState = clickState;
  return e;
}

InputEvent InputEvent::scroll(ScrollUnit unit, int wheelCount, int32_t wheel1, int32_t wheel2) {
  InputEvent e;
  e.type = InputEventType::ScrollWheel;
  e.unit = unit;
  e.wheelCount = wheelCount;
  e.wheel1 = wheel1;
  e.wheel2 = wheel2;
  return e;
}

InputEvent InputEvent::key(uint16_t keyCode, bool down, uint64_t flags) {
  InputEvent e;
  e.type = down ? InputEventType::KeyDown : InputEventType::KeyUp;
  e.keyCode = keyCode;
  e.flags = flags;
  return e;
}

std::shared_ptr<EventInjector> eventInjector() {
  std::lock_guard lock(gMutex);
  if (!gInjector) gInjector = std::make_shared<XTestEventInjector>();
  return gInjector;
}

void setEventInjectorForTesting(std::shared_ptr<EventInjector> injector) {
  std::lock_guard lock(gMutex);
  gInjector = std::move(injector);
}

}  // namespace kx::platform
