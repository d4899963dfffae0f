#pragma once
// The on-screen windows of an X server, front to back, with a layer each,
// as the hover choice needs them. The window manager's stacking list
// (_NET_CLIENT_LIST_STACKING, bottom to top) is used when there is one; without
// a window manager the root's children in tree order (also bottom to top) are.
// Desktop windows get a negative layer, docks and windows kept above others a
// raised one, everything else 0; unmapped windows are left out.
#include <xcb/xcb.h>

#include <cstdint>
#include <vector>

#include "frame_grab/snip_geometry.h"

inline constexpr int32_t kSnipDesktopWindowLayer = -2147483628;  // below everything
inline constexpr int32_t kSnipFloatingWindowLayer = 3;
inline constexpr int32_t kSnipDockWindowLayer = 20;

struct SnipWindowInfo {
  NSRect bounds;  // display coordinates: top-left origin of the root, y down
  int32_t layer = 0;
  uint32_t window = 0;
};

std::vector<SnipWindowInfo> snipQueryWindows(xcb_connection_t* c, xcb_window_t root);
