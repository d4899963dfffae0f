// x_keys_down: prints the keys the X server of $DISPLAY holds down, one name
// per line (the keycode's first symbol), and exits 0; 2 when the display
// cannot be opened. The X tests run it after each scenario: a key the server
// still holds repeats into whatever comes next, so a test that leaves one
// down has a fault of its own, whatever it asserted.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <cstdio>

int main() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "x_keys_down: cannot open display\n");
    return 2;
  }
  char keys[32] = {};
  XQueryKeymap(d, keys);
  for (int code = 8; code < 256; ++code) {
    if (!(keys[code / 8] & (1 << (code % 8)))) continue;
    const KeySym sym = XkbKeycodeToKeysym(d, KeyCode(code), 0, 0);
    const char* name = sym != NoSymbol ? XKeysymToString(sym) : nullptr;
    if (name) {
      std::printf("%s\n", name);
    } else {
      std::printf("keycode-%d\n", code);
    }
  }
  XCloseDisplay(d);
  return 0;
}
