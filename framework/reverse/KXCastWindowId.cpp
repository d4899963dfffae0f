#include "reverse/KXCastWindowId.h"

#include <mutex>

namespace kx::reverse {

namespace {
std::mutex gMutex;
CastWindowIdSource gSource;
}  // namespace

void setCastWindowIdSource(CastWindowIdSource source) {
  std::lock_guard lock(gMutex);
  gSource = std::move(source);
}

int64_t currentCastWindowId() {
  CastWindowIdSource source;
  {
    std::lock_guard lock(gMutex);
    source = gSource;
  }
  return source ? source() : 0;
}

}  // namespace kx::reverse
