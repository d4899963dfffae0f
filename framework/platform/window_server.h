#pragma once
// The window server as window capture, the castable-window list and the
// permission checks expect it: a list of window descriptions (front to back),
// an image of one window or of a screen rectangle, and the pointer's image.
// The X11 backend (x11_window_server.cpp) serves the process; tests may swap
// in another.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/value.h"

namespace kx::platform {

// A rectangle in global display coordinates (origin at the top left).
struct WindowRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool contains(const WindowRect& r) const {
    return r.x >= x && r.y >= y && r.x + r.width <= x + width && r.y + r.height <= y + height;
  }
  bool operator==(const WindowRect&) const = default;
};

// Window layers in the platform's numbering.
enum : int64_t {
  kWindowLayerNormal = 0,
  kWindowLayerFloating = 3,
  kWindowLayerDock = 20,
  kWindowLayerPopUpMenu = 101,
};

struct WindowDescription {
  uint32_t number = 0;
  std::optional<std::string> ownerName;
  std::optional<int64_t> ownerPID;
  std::optional<std::string> name;
  WindowRect bounds;
  int64_t layer = kWindowLayerNormal;
  // 0: may not be shared (cannot be imaged), 1: read-only.
  int64_t sharingState = 1;
  bool onscreen = false;
  // The description as a dictionary with the platform's keys ("kCGWindowNumber",
  // "kCGWindowOwnerName", "kCGWindowOwnerPID", "kCGWindowName", "kCGWindowBounds"
  // {"X","Y","Width","Height"}, "kCGWindowLayer", "kCGWindowSharingState",
  // "kCGWindowIsOnscreen"); absent values are left out.
  Dictionary dictionary() const;
};

// 32-bit pixels, bytes B, G, R, A (A = 255: opaque).
struct BGRAImage {
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per row
  std::vector<uint8_t> pixels;
  // Where the image's top-left pixel was on the display.
  double originX = 0, originY = 0;
  WindowRect frame() const { return {originX, originY, double(width), double(height)}; }
};

// The pointer's current image, premultiplied A, R, G, B words, and its hot spot
// at (x, y) in global coordinates.
struct CursorImage {
  int x = 0, y = 0;
  int xhot = 0, yhot = 0;
  int width = 0, height = 0;
  std::vector<uint32_t> argb;
  WindowRect frame() const { return {double(x - xhot), double(y - yhot), double(width), double(height)}; }
};

class WindowServer {
 public:
  virtual ~WindowServer() = default;
  // Whether the display can be reached.
  virtual bool isAvailable() = 0;
  // Descriptions of every window (or of the on-screen ones), front to back.
  virtual std::vector<WindowDescription> windowList(bool onscreenOnly) = 0;
  // The window's own contents (no frame), opaque; none when the window is
  // gone, not mapped or cannot be read.
  virtual std::optional<BGRAImage> windowImage(uint32_t number) = 0;
  // What the display shows within the rectangle (clipped to the display).
  virtual std::optional<BGRAImage> screenImage(const WindowRect& rect) = 0;
  virtual std::optional<CursorImage> cursorImage() = 0;
  // Frame of the main screen (the primary monitor), none without a display.
  virtual std::optional<WindowRect> mainScreenFrame() = 0;
};

// The process's window server: X11 unless a test replaced it.
WindowServer& windowServer();
void setWindowServerForTesting(std::shared_ptr<WindowServer> server);

// The X11 window server of a display (the environment's DISPLAY when empty).
std::shared_ptr<WindowServer> makeX11WindowServer(const std::string& displayName = {});

// Draws a cursor image into a picture whose top-left corner sits at
// (originX, originY) in global coordinates, blending by the cursor's alpha.
void drawCursor(BGRAImage& image, double originX, double originY, const CursorImage& cursor);

}  // namespace kx::platform
