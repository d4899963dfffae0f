/*
 * Keeps the one registered facade in a process-wide slot. setShared and shared() both lock one
 * mutex, so they may be called together from any thread.
 */
#include "cast/KXCastServiceFacade.h"

#include <mutex>

namespace kx {

namespace {
std::mutex g_mutex;
std::shared_ptr<KXCastServiceFacade>& registered() {
  // Allocated once and never freed, so the slot outlives static destruction.
  static auto* facade = new std::shared_ptr<KXCastServiceFacade>();
  return *facade;
}
}  // namespace

void KXCastServiceFacade::setShared(std::shared_ptr<KXCastServiceFacade> facade) {
  std::lock_guard lock(g_mutex);
  registered() = std::move(facade);
}

std::shared_ptr<KXCastServiceFacade> KXCastServiceFacade::shared() {
  std::lock_guard lock(g_mutex);
  return registered();
}

}  // namespace kx
