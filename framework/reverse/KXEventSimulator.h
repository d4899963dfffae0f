#pragma once
// KXEventSimulator: local input made from a receiver's reverse-control
// requests (mouse presses, clicks, drags, moves, scroll steps, single keys and
// key chords) and checks of which application is in front. Every event goes
// to the platform's event injector (XTest on the display); the operations are
// callable from any thread and keep no state but the Caps Lock flag.
//
// Points are global display coordinates (X root coordinates). Key codes are
// the platform's virtual key codes; the injector maps them onto the X
// keyboard (Command is Super, Option is Alt).
//
// The application checks read the class of the active window's WM_CLASS and
// compare the application identifier that the settings assign to it
// (`eventSimulator.windowClass.<identifier>`, docs/settings.md) exactly.
#include <cstdint>
#include <string>

struct KXPoint {
  double x = 0, y = 0;
  bool operator==(const KXPoint&) const = default;
};

class KXEventSimulator {
 public:
  // Mouse.
  static void mouseLeftButtonDownAtPoint(KXPoint p);
  static void mouseLeftButtonUpAtPoint(KXPoint p);
  static void mouseLeftButtonDraggedAtPoint(KXPoint p);
  static void mouseLeftButtonMovedAtPoint(KXPoint p);
  // The press now, the release 100 ms later on the main run loop.
  static void mouseLeftButtonClickAtPoint(KXPoint p);
  static void mouseLeftButtonDoubleClickAtPoing(KXPoint p);
  static void mouseRightButtonDownAtPoint(KXPoint p);
  static void mouseRightButtonUpAtPoint(KXPoint p);
  static void mouseRightButtonDraggedAtPoint(KXPoint p);
  static void mouseRightButtonClickAtPoint(KXPoint p);
  static void mouseMotionAtPoint(KXPoint p, uint8_t mouseKey);
  static void mouseClickAtPoint(KXPoint p, uint8_t mouseKey, bool keyDown, bool isDouble);

  // Scrolling.
  static void mouseScrollUpPixel(uint32_t n);
  static void mouseScrollDownPixel(uint32_t n);
  static void mouseScrollRightPixel(uint32_t n);
  static void mouseScrollLeftPixel(uint32_t n);
  static void mouseWheelScrollXPixel(int32_t x, int32_t y);

  // Single keys.
  static void controlKeyDown();
  static void controlKeyUp();
  static void commandKeyDown();
  static void commandKeyUp();
  static void keyLDown();
  static void keyLUp();
  static void keyRDwon();
  static void keyRUp();
  static void keyHDown();
  static void keyHUp();
  static void keyPlusDown();
  static void keyPlusUp();
  static void keyMinusDown();
  static void keyMinusUp();
  static void keyLeftArrowDown();
  static void keyLeftArrowUp();
  static void keyRightArrowDown();
  static void keyRightArrowUp();
  static void keyEscapeDown();
  static void keyEscapeUp();

  // Chords.
  static void zoomOut();
  static void zoomIn();
  static void commadAndH();
  static void rotateLeft();
  static void rotateRight();
  // The magnify gesture: X has none, so these are logged only.
  static void zoomOut2();
  static void zoomIn2();

  // Keyboard by key number (printable keys by their lower-case character,
  // others 0x40000000 + USB HID usage); YES when the key was handled.
  static bool keyboardWithKey(int32_t key, bool keyDown, bool repeat);

  // Application checks.
  static bool isActivePPTOrKeynoteApp();
  static bool isMicOfficeSoftWare();

  // The application identifier that the settings assign to a window class;
  // empty when none.
  static std::string applicationIdentifierForWindowClass(const std::string& windowClass);

  // The macOS virtual key code of a key number; -1 when the key is not handled
  // by a plain key event (Caps Lock, the Application key and unknown keys).
  static int virtualKeyCodeForKey(int32_t key);

  // Tests start from a known Caps Lock state.
  static void resetCapsLockForTesting();
};
