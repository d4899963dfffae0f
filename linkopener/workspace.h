// The desktop's "open with the default application" service, over GIO.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "url.h"

namespace kx {

// Launch options, with the workspace's own values.
inline constexpr uint32_t kLaunchWithoutActivation = 0x200;
inline constexpr uint32_t kLaunchDefault = 0x10000;  // asynchronous: never waits for the application

// Hands each URL to the default application registered for it (its scheme's
// handler, for file URLs the handler of the file's type). The URL reaches the
// application as one argument vector entry or one D-Bus message, never through
// a shell, and a started application gets /dev/null as its standard streams,
// not the caller's. Waits only until each request has been delivered (a D-Bus-activated
// application answers the request; a spawned one has been started), so that
// the caller may exit at once.
//
// Returns true when every URL was handed over, otherwise false with the first
// failure's reason in *error (when error is not null). kLaunchWithoutActivation
// has no counterpart in GIO and changes nothing: whether a launched application
// takes the focus is the desktop's decision.
bool openURLs(const std::vector<URL>& urls, uint32_t launchOptions, std::string* error);

}  // namespace kx
