#pragma once
// An Xvfb server of our own on a free display number, stopped by its pid.
// Parallel test runs pick different numbers: a number whose lock file or
// socket exists is skipped, and a server that loses the race for a number
// exits at once, after which the next one is tried. Losing is told by the
// number's lock file, never by the socket: the socket of the server that won
// is there too and takes connections, and a test that took it for its own
// would lose its screen as soon as the other test stopped that server.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/process_fixture.h"

namespace kx::testing {

class XvfbFixture {
 public:
  // Null (with the reason) when Xvfb cannot run here.
  static std::unique_ptr<XvfbFixture> start(int width, int height, std::string* whyNot = nullptr);
  // A server on display number n; null (with the reason) when it does not
  // come up there, as when another server holds the number.
  static std::unique_ptr<XvfbFixture> startOn(int n, int width, int height, std::string* whyNot = nullptr);
  ~XvfbFixture();

  const std::string& display() const { return display_; }  // ":N"
  pid_t pid() const { return pid_; }

  struct Monitor {
    std::string name;
    int x, y, width, height;
  };
  // Replaces RandR's monitors by these, in order (xrandr --setmonitor); the
  // first one is made primary.
  bool setMonitors(const std::vector<Monitor>& monitors, std::string* output = nullptr);

 private:
  XvfbFixture() = default;
  std::string display_;
  pid_t pid_ = -1;
  std::unique_ptr<TempDir> dir_;
};

// A small X client that draws known patterns: an override-redirect window
// filled with coloured rectangles, drawn once the server has mapped it.
class XPatternClient {
 public:
  struct Rect {
    int x, y, width, height;
    uint32_t rgb;  // 0xRRGGBB
  };
  static std::unique_ptr<XPatternClient> open(const std::string& display, std::string* whyNot = nullptr);
  ~XPatternClient();
  // A window at (x, y) of the given size with a background colour and rectangles inside it.
  bool showWindow(int x, int y, int width, int height, uint32_t backgroundRgb, const std::vector<Rect>& rects);
  // The number of the window shown last (0 before any).
  uint32_t lastWindow() const;
  // Closes a window shown by this client and waits until the server has done so.
  void closeWindow(uint32_t window);

 private:
  XPatternClient() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kx::testing
