#pragma once
// The list of what a cast can show: the main screen first, then every window
// the window server lets us share, front to back. Each entry is a dictionary
// with "windowAppName", "windowOriginPoint", "windowSize", "windowID",
// "windowLevel", "windowOrder" and, for windows, "originalData" (the window
// server's own description). The mirroring controller keeps the last list
// it built as its appWindowList and checks a chosen "windowID" against a
// fresh one.
#include "base/value.h"
#include "platform/window_server.h"

namespace kx {

// Appends the entry of one window description to the list, unless the
// window may not be shared.
void WindowListApplierFunction(const Dictionary& description, Array& list);

// Builds a new list from the window server (every window, on screen or not).
Array searchCanMirAllAppWindowInfo(platform::WindowServer& server);

}  // namespace kx
