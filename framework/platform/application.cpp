/*
 * Posts the will-terminate notification at most once per process, either directly or from an
 * at-exit hook installed once.
 */
#include "platform/application.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "base/notification_center.h"

namespace kx::platform {

void postApplicationWillTerminate() {
  static std::atomic<bool> posted{false};
  // exchange lets only the first caller, on any thread, post.
  if (posted.exchange(true)) return;
  NotificationCenter::defaultCenter().post(kApplicationWillTerminateNotification);
}

void watchApplicationTermination() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit([] { postApplicationWillTerminate(); }); });
}

}  // namespace kx::platform
