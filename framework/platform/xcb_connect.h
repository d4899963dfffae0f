#pragma once
// Every X connection of ours is opened here. xcb_connect looks up the X
// authority file through libXau, which builds the file's name in a static
// buffer: two threads connecting at the same moment can read each other's
// half-written name and fail to authenticate. Connections are therefore
// opened one at a time (they are opened rarely; the lock is never held while
// a connection is used).
#include <xcb/xcb.h>

#include <mutex>
#include <string>

namespace kx::platform {

// The environment's DISPLAY when display is empty. Check the result with
// xcb_connection_has_error, as for xcb_connect.
xcb_connection_t* connectToDisplay(const std::string& display, int* screen = nullptr);

// Held while a connection is opened some other way (Xlib's XOpenDisplay
// reads the same authority file through libXau).
std::unique_lock<std::mutex> lockDisplayConnections();

}  // namespace kx::platform
