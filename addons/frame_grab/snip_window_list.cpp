/*
 * Lists the viewable windows of an X server front to back, each with its bounds in root
 * coordinates and a layer taken from its window-type and window-state properties. Every lookup is
 * a synchronous xcb request-and-reply pair, and each reply is allocated by xcb and owned by a
 * unique_ptr that passes it to std::free. Atoms are resolved once per call and the stacking order
 * is read from the root, or else from the tree; a window that makes it into the list then costs
 * four or five more round trips.
 */
#include "frame_grab/snip_window_list.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// With only_if_exists set, a name nobody has interned comes back as XCB_ATOM_NONE instead of being
// created, and a failed reply gives NONE too.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, uint16_t(std::strlen(name)), name), nullptr),
                                   &std::free);
  return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

std::vector<uint32_t> cardinals(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
  std::vector<uint32_t> out;
  if (prop == XCB_ATOM_NONE) return out;
  Reply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, type, 0, 1 << 16), nullptr), &std::free);
  // A missing property replies with type NONE, so it lands here as an empty list, like a property
  // of another type or format.
  if (!r || r->format != 32 || r->type != type) return out;
  auto* v = static_cast<uint32_t*>(xcb_get_property_value(r.get()));
  // The value length is in bytes, hence the division by four.
  out.assign(v, v + xcb_get_property_value_length(r.get()) / 4);
  return out;
}
}  // namespace

std::vector<SnipWindowInfo> snipQueryWindows(xcb_connection_t* c, xcb_window_t root) {
  std::vector<SnipWindowInfo> out;
  if (!c || xcb_connection_has_error(c)) return out;
  xcb_atom_t stacking = atom(c, "_NET_CLIENT_LIST_STACKING");
  xcb_atom_t wmType = atom(c, "_NET_WM_WINDOW_TYPE");
  xcb_atom_t typeDesktop = atom(c, "_NET_WM_WINDOW_TYPE_DESKTOP");
  xcb_atom_t typeDock = atom(c, "_NET_WM_WINDOW_TYPE_DOCK");
  xcb_atom_t wmState = atom(c, "_NET_WM_STATE");
  xcb_atom_t stateAbove = atom(c, "_NET_WM_STATE_ABOVE");

  std::vector<uint32_t> order = cardinals(c, root, stacking, XCB_ATOM_WINDOW);
  // The root's direct children stand in when there is no window manager or it keeps no stacking
  // list; unlike the stacking list, they include unmanaged windows.
  if (order.empty()) {
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr), &std::free);
    if (tree) {
      auto* kids = xcb_query_tree_children(tree.get());
      order.assign(kids, kids + xcb_query_tree_children_length(tree.get()));
    }
  }
  // Both lists run bottom to top; the caller wants front to back.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    xcb_window_t w = *it;
    Reply<xcb_get_window_attributes_reply_t> attr(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr), &std::free);
    // Viewable rules out unmapped windows and mapped ones with an unmapped ancestor; InputOnly
    // windows draw nothing.
    if (!attr || attr->map_state != XCB_MAP_STATE_VIEWABLE || attr->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
    Reply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr), &std::free);
    if (!geo) continue;
    // Geometry x and y are relative to the parent, which may be a frame window; translating the
    // window's own (0, 0) to the root gives its position on screen.
    Reply<xcb_translate_coordinates_reply_t> tr(
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, root, 0, 0), nullptr), &std::free);
    if (!tr) continue;
    SnipWindowInfo info;
    info.window = w;
    info.bounds = NSRect(tr->dst_x, tr->dst_y, geo->width, geo->height);
    // If the type list names both desktop and dock, whichever comes later wins.
    for (uint32_t t : cardinals(c, w, wmType, XCB_ATOM_ATOM)) {
      if (t == typeDesktop) info.layer = kSnipDesktopWindowLayer;
      if (t == typeDock) info.layer = kSnipDockWindowLayer;
    }
    // ABOVE is read only when no type set a layer, so a dock marked above keeps the dock layer.
    if (info.layer == 0) {
      for (uint32_t s : cardinals(c, w, wmState, XCB_ATOM_ATOM)) {
        if (s == stateAbove) info.layer = kSnipFloatingWindowLayer;
      }
    }
    out.push_back(info);
  }
  return out;
}
