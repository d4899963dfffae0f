/*
 * Backs the scripted window server. Tests fill windows_ and screen_ through setWindow and
 * setScreen, and the code under test reads them back through the WindowServer overrides, which
 * count each request. Every member takes mutex_, so a test thread may change images while a
 * capture thread reads them.
 */
#include "testing/fake_window_server.h"

namespace kx::testing {

// Pixels are written as B, G, R, A with no row padding, so for rgb 0x112233 each pixel is 33 22 11
// FF.
platform::BGRAImage solidImage(int width, int height, uint32_t rgb, double x, double y) {
  platform::BGRAImage img;
  img.width = width;
  img.height = height;
  img.stride = width * 4;
  img.originX = x;
  img.originY = y;
  img.pixels.resize(size_t(img.stride) * height);
  for (size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = uint8_t(rgb);
    img.pixels[i + 1] = uint8_t(rgb >> 8);
    img.pixels[i + 2] = uint8_t(rgb >> 16);
    img.pixels[i + 3] = 255;
  }
  return img;
}

void FakeWindowServer::setWindow(uint32_t number, std::optional<platform::BGRAImage> image) {
  std::lock_guard lock(mutex_);
  if (image)
    windows_[number] = std::move(*image);
  else
    windows_.erase(number);
}

void FakeWindowServer::setScreen(platform::BGRAImage image) {
  std::lock_guard lock(mutex_);
  screen_ = std::move(image);
}

// The onscreenOnly flag is ignored: every stored window is listed as onscreen, with bounds taken
// from its image.
std::vector<platform::WindowDescription> FakeWindowServer::windowList(bool) {
  std::lock_guard lock(mutex_);
  std::vector<platform::WindowDescription> out;
  for (auto& [n, img] : windows_) {
    platform::WindowDescription d;
    d.number = n;
    d.bounds = img.frame();
    d.onscreen = true;
    out.push_back(d);
  }
  return out;
}

std::optional<platform::BGRAImage> FakeWindowServer::windowImage(uint32_t number) {
  std::lock_guard lock(mutex_);
  // Counted before the lookup, so a request for an absent window still raises its count.
  windowShots_[number]++;
  auto it = windows_.find(number);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::optional<platform::BGRAImage> FakeWindowServer::screenImage(const platform::WindowRect& rect) {
  std::lock_guard lock(mutex_);
  screenShots_++;
  // The stored screen is copied whole and only its origin follows rect, so the size never depends
  // on the rectangle asked for.
  platform::BGRAImage img = screen_;
  img.originX = rect.x;
  img.originY = rect.y;
  return img;
}

uint64_t FakeWindowServer::windowShots(uint32_t number) const {
  std::lock_guard lock(mutex_);
  auto it = windowShots_.find(number);
  return it == windowShots_.end() ? 0 : it->second;
}

}  // namespace kx::testing
