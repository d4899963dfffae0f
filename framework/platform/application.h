#pragma once
// The application's end as the framework sees it: a notification posted once
// when the process is about to end, by the embedding application (the add-on
// host or a program of ours) or, failing that, by an at-exit hook.
namespace kx::platform {

inline constexpr const char* kApplicationWillTerminateNotification = "KXApplicationWillTerminateNotification";

// Posts the notification on the calling thread; only the first call posts.
void postApplicationWillTerminate();
// Installs the at-exit hook that posts the notification (once per process).
// Call it after the services the observers need at exit were first used, so
// they are still alive when the hook runs.
void watchApplicationTermination();

}  // namespace kx::platform
