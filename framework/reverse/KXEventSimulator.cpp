#include "reverse/KXEventSimulator.h"

#include <atomic>
#include <sstream>

#include "base/run_loop.h"
#include "base/settings.h"
#include "log/ZWNLog.h"
#include "platform/event_injector.h"

using kx::platform::InputEvent;
using kx::platform::InputEventType;
using kx::platform::ScrollUnit;

namespace {

KX_PROTOCOL_DEFAULT(keynoteClass, "eventSimulator.windowClass.com.apple.iWork.Keynote", "libreoffice-impress",
                    "window classes (WM_CLASS class, space-separated) that count as the presentation application "
                    "com.apple.iWork.Keynote");
KX_PROTOCOL_DEFAULT(powerpointClass, "eventSimulator.windowClass.com.microsoft.Powerpoint", "wpp",
                    "window classes that count as com.microsoft.Powerpoint");
KX_PROTOCOL_DEFAULT(excelClass, "eventSimulator.windowClass.com.microsoft.Excel", "et libreoffice-calc",
                    "window classes that count as com.microsoft.Excel");
KX_PROTOCOL_DEFAULT(wordClass, "eventSimulator.windowClass.com.microsoft.Word", "wps libreoffice-writer",
                    "window classes that count as com.microsoft.Word");

constexpr const char* kKnownIdentifiers[] = {"com.apple.iWork.Keynote", "com.microsoft.Powerpoint",
                                             "com.microsoft.Excel", "com.microsoft.Word"};

// The Caps Lock state as our own presses left it.
std::atomic<bool> gCapsLock{false};

void post(const InputEvent& e) { kx::platform::eventInjector()->post(e); }

void mouse(InputEventType type, KXPoint p, int button, int64_t clickState = 1) {
  post(InputEvent::mouse(type, p.x, p.y, button, clickState));
}

void key(uint16_t code, bool down) { post(InputEvent::key(code, down, kx::platform::kEventFlagNonCoalesced)); }

bool activeIs(std::initializer_list<const char*> identifiers) {
  auto cls = kx::platform::eventInjector()->activeWindowClass();
  if (!cls) return false;
  const std::string id = KXEventSimulator::applicationIdentifierForWindowClass(*cls);
  for (const char* want : identifiers)
    if (id == want) return true;
  return false;
}

}  // namespace

void KXEventSimulator::mouseLeftButtonDownAtPoint(KXPoint p) { mouse(InputEventType::LeftMouseDown, p, 0); }
void KXEventSimulator::mouseLeftButtonUpAtPoint(KXPoint p) { mouse(InputEventType::LeftMouseUp, p, 0); }
void KXEventSimulator::mouseLeftButtonDraggedAtPoint(KXPoint p) { mouse(InputEventType::LeftMouseDragged, p, 0); }
void KXEventSimulator::mouseLeftButtonMovedAtPoint(KXPoint p) { mouse(InputEventType::MouseMoved, p, 0); }

void KXEventSimulator::mouseLeftButtonClickAtPoint(KXPoint p) {
  mouseLeftButtonDownAtPoint(p);
  kx::RunLoop::main().postAfter(0.1, [p] { mouseLeftButtonUpAtPoint(p); });
}

void KXEventSimulator::mouseLeftButtonDoubleClickAtPoing(KXPoint p) {
  mouse(InputEventType::LeftMouseDown, p, 0, 2);
  mouse(InputEventType::LeftMouseUp, p, 0, 2);
}

void KXEventSimulator::mouseRightButtonDownAtPoint(KXPoint p) { mouse(InputEventType::RightMouseDown, p, 1); }
void KXEventSimulator::mouseRightButtonUpAtPoint(KXPoint p) { mouse(InputEventType::RightMouseUp, p, 1); }
void KXEventSimulator::mouseRightButtonDraggedAtPoint(KXPoint p) { mouse(InputEventType::RightMouseDragged, p, 1); }

void KXEventSimulator::mouseRightButtonClickAtPoint(KXPoint p) {
  mouseRightButtonDownAtPoint(p);
  mouseRightButtonUpAtPoint(p);
}

void KXEventSimulator::mouseMotionAtPoint(KXPoint p, uint8_t mouseKey) {
  switch (mouseKey) {
    case 1: mouseLeftButtonDraggedAtPoint(p); break;
    case 4: mouseRightButtonDraggedAtPoint(p); break;
    case 2: break;
    default: mouseLeftButtonMovedAtPoint(p); break;
  }
}

void KXEventSimulator::mouseClickAtPoint(KXPoint p, uint8_t mouseKey, bool keyDown, bool isDouble) {
  if (mouseKey == 3) {
    keyDown ? mouseRightButtonDownAtPoint(p) : mouseRightButtonUpAtPoint(p);
  } else if (mouseKey == 1 && !isDouble) {
    keyDown ? mouseLeftButtonDownAtPoint(p) : mouseLeftButtonUpAtPoint(p);
  } else if (mouseKey == 1 && keyDown) {
    mouseLeftButtonDoubleClickAtPoing(p);
  }
}

void KXEventSimulator::mouseScrollUpPixel(uint32_t n) { post(InputEvent::scroll(ScrollUnit::Pixel, 1, int32_t(n))); }
void KXEventSimulator::mouseScrollDownPixel(uint32_t n) {
  post(InputEvent::scroll(ScrollUnit::Pixel, 1, -int32_t(n)));
}
void KXEventSimulator::mouseScrollRightPixel(uint32_t n) {
  post(InputEvent::scroll(ScrollUnit::Pixel, 2, 0, int32_t(n)));
}
void KXEventSimulator::mouseScrollLeftPixel(uint32_t n) {
  post(InputEvent::scroll(ScrollUnit::Pixel, 2, 0, -int32_t(n)));
}

void KXEventSimulator::mouseWheelScrollXPixel(int32_t x, int32_t y) {
  // 32-bit products: the extreme inputs wrap as the platform's deltas would,
  // computed without signed overflow.
  auto times3 = [](int32_t v) { return int32_t(uint32_t(v) * uint32_t(-3)); };
  if (y != 0) {
    post(InputEvent::scroll(ScrollUnit::Line, 1, times3(y)));
  } else if (x != 0) {
    post(InputEvent::scroll(ScrollUnit::Line, 2, 0, times3(x)));
  }
}

void KXEventSimulator::controlKeyDown() { key(59, true); }
void KXEventSimulator::controlKeyUp() { key(59, false); }
void KXEventSimulator::commandKeyDown() { key(55, true); }
void KXEventSimulator::commandKeyUp() { key(55, false); }
void KXEventSimulator::keyLDown() { key(37, true); }
void KXEventSimulator::keyLUp() { key(37, false); }
void KXEventSimulator::keyRDwon() { key(15, true); }
void KXEventSimulator::keyRUp() { key(15, false); }
void KXEventSimulator::keyHDown() { key(4, true); }
void KXEventSimulator::keyHUp() { key(4, false); }
void KXEventSimulator::keyPlusDown() { key(69, true); }
void KXEventSimulator::keyPlusUp() { key(69, false); }
void KXEventSimulator::keyMinusDown() { key(78, true); }
void KXEventSimulator::keyMinusUp() { key(78, false); }
// The arrow operations post the up- and down-arrow keys: presentation
// applications step back and forward with them.
void KXEventSimulator::keyLeftArrowDown() { key(126, true); }
void KXEventSimulator::keyLeftArrowUp() { key(126, false); }
void KXEventSimulator::keyRightArrowDown() { key(125, true); }
void KXEventSimulator::keyRightArrowUp() { key(125, false); }
void KXEventSimulator::keyEscapeDown() { key(53, true); }
void KXEventSimulator::keyEscapeUp() { key(53, false); }

void KXEventSimulator::zoomOut() {
  controlKeyDown();
  mouseScrollDownPixel(20);
  controlKeyUp();
}

void KXEventSimulator::zoomIn() {
  controlKeyDown();
  mouseScrollUpPixel(20);
  controlKeyUp();
}

void KXEventSimulator::commadAndH() {
  commandKeyDown();
  keyHDown();
  keyHUp();
  commandKeyUp();
}

void KXEventSimulator::rotateLeft() {
  commandKeyDown();
  keyLDown();
  keyLUp();
  commandKeyUp();
}

void KXEventSimulator::rotateRight() {
  commandKeyDown();
  keyRDwon();
  keyRUp();
  commandKeyUp();
}

void KXEventSimulator::zoomOut2() {
  InputEvent e;
  e.type = InputEventType::Magnify;
  post(e);
}

void KXEventSimulator::zoomIn2() { zoomOut2(); }

int KXEventSimulator::virtualKeyCodeForKey(int32_t k) {
  // Printable keys by their character.
  switch (k) {
    case 8: return 51;
    case 9: return 48;
    case 13: return 36;
    case 27: return 53;
    case 32: return 49;
    case 127: return 117;
    case '\'': return 39;
    case ',': return 43;
    case '-': return 27;
    case '.': return 47;
    case '/': return 44;
    case ';': return 41;
    case '=': return 24;
    case '[': return 33;
    case '\\': return 42;
    case ']': return 30;
    case '`': return 50;
    default: break;
  }
  static constexpr int kDigits[10] = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
  static constexpr int kLetters[26] = {0,  11, 8,  2,  14, 3,  5,  4,  34, 38, 40, 37, 46,
                                       45, 31, 35, 12, 15, 1,  17, 32, 9,  13, 7,  16, 6};
  if (k >= '0' && k <= '9') return kDigits[k - '0'];
  if (k >= 'a' && k <= 'z') return kLetters[k - 'a'];
  if ((k & 0x40000000) == 0) return -1;
  const int usage = k & ~0x40000000;
  // F1 to F12 (usages 0x3A to 0x45).
  static constexpr int kFunction[12] = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111};
  if (usage >= 0x3A && usage <= 0x45) return kFunction[usage - 0x3A];
  // Keypad 1 to 9 and 0 (usages 0x59 to 0x62).
  static constexpr int kKeypad[10] = {83, 84, 85, 86, 87, 88, 89, 91, 92, 82};
  if (usage >= 0x59 && usage <= 0x62) return kKeypad[usage - 0x59];
  switch (usage) {
    case 0x49: return 114;  // Insert → Help
    case 0x4A: return 115;  // Home
    case 0x4B: return 116;  // Page Up
    case 0x4D: return 119;  // End
    case 0x4E: return 121;  // Page Down
    case 0x4F: return 124;  // Right
    case 0x50: return 123;  // Left
    case 0x51: return 125;  // Down
    case 0x52: return 126;  // Up
    case 0x53: return 71;   // Clear (Num Lock)
    case 0x54: return 75;   // keypad divide
    case 0x55: return 67;   // keypad multiply
    case 0x56: return 78;   // keypad minus
    case 0x57: return 69;   // keypad plus
    case 0x58: return 76;   // keypad Enter
    case 0x63: return 65;   // keypad point
    case 0xE0: return 59;   // left Control
    case 0xE1: return 56;   // left Shift
    case 0xE2: return 55;   // left Alt → Command
    case 0xE3: return 58;   // left GUI → Option
    case 0xE4: return 62;   // right Control
    case 0xE5: return 60;   // right Shift
    case 0xE6: return 54;   // right Alt → right Command
    case 0xE7: return 61;   // right GUI → right Option
    default: return -1;
  }
}

bool KXEventSimulator::keyboardWithKey(int32_t k, bool keyDown, bool repeat) {
  (void)repeat;
  if (k == 0x40000039) {  // Caps Lock: a toggle, acted on at the press
    if (!keyDown) return false;
    const bool on = !gCapsLock.load();
    gCapsLock = on;
    post(InputEvent::key(57, on, 0));
    return true;
  }
  if (k == 0x40000065) {  // the Application key opens the context menu
    keyDown ? mouseRightButtonDownAtPoint({800, 500}) : mouseRightButtonUpAtPoint({800, 500});
    return true;
  }
  const int code = virtualKeyCodeForKey(k);
  if (code < 0) return false;
  post(InputEvent::key(uint16_t(code), keyDown, 0));
  return true;
}

void KXEventSimulator::resetCapsLockForTesting() { gCapsLock = false; }

std::string KXEventSimulator::applicationIdentifierForWindowClass(const std::string& windowClass) {
  for (const char* id : kKnownIdentifiers) {
    std::istringstream classes(kx::protocolSettingString(std::string("eventSimulator.windowClass.") + id));
    std::string c;
    while (classes >> c)
      if (c == windowClass) return id;
  }
  return {};
}

bool KXEventSimulator::isActivePPTOrKeynoteApp() {
  return activeIs({"com.apple.iWork.Keynote", "com.microsoft.Powerpoint"});
}

bool KXEventSimulator::isMicOfficeSoftWare() {
  return activeIs({"com.microsoft.Excel", "com.microsoft.Powerpoint", "com.microsoft.Word"});
}
