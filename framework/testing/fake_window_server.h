#pragma once
// A scripted window server: windows and the screen are solid images a test
// sets and changes at any time; every shot is counted.
#include <atomic>
#include <map>
#include <mutex>

#include "platform/window_server.h"

namespace kx::testing {

// A solid, opaque image of w × h in the colour 0xRRGGBB placed at (x, y).
platform::BGRAImage solidImage(int width, int height, uint32_t rgb, double x = 0, double y = 0);

class FakeWindowServer final : public platform::WindowServer {
 public:
  // None: the window gives no image (closed, unmapped).
  void setWindow(uint32_t number, std::optional<platform::BGRAImage> image);
  void setScreen(platform::BGRAImage image);

  bool isAvailable() override { return true; }
  std::vector<platform::WindowDescription> windowList(bool onscreenOnly) override;
  std::optional<platform::BGRAImage> windowImage(uint32_t number) override;
  std::optional<platform::BGRAImage> screenImage(const platform::WindowRect& rect) override;
  std::optional<platform::CursorImage> cursorImage() override { return std::nullopt; }
  std::optional<platform::WindowRect> mainScreenFrame() override { return platform::WindowRect{0, 0, 1920, 1080}; }

  // Shots asked of each window, and of the screen.
  uint64_t windowShots(uint32_t number) const;
  uint64_t screenShots() const { return screenShots_.load(); }

 private:
  mutable std::mutex mutex_;
  std::map<uint32_t, platform::BGRAImage> windows_;
  std::map<uint32_t, uint64_t> windowShots_;
  platform::BGRAImage screen_ = solidImage(64, 48, 0x000000);
  std::atomic<uint64_t> screenShots_{0};
};

}  // namespace kx::testing
