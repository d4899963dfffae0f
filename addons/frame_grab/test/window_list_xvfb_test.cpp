// The window list under a real X server: order front to back and layers, with
// the window manager's stacking list and without one (the X tree's order).
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "frame_grab/snip_window_list.h"
#include "testing/xvfb_fixture.h"

namespace {

// only_if_exists is 0 here, so the atom is created if missing, letting the test set properties on
// a server without a window manager.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
  xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

// REPLACE overwrites any earlier value; flush only sends the request without waiting for the
// server.
void setAtoms(xcb_connection_t* c, xcb_window_t w, const char* prop, xcb_atom_t type, std::vector<uint32_t> values) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, prop), type, 32, uint32_t(values.size()), values.data());
  xcb_flush(c);
}

}  // namespace

// The windows are created as normal, dock, desktop, above, hidden, and each newer one lies on top
// of the older ones in the root's tree.
TEST(WindowList, OrderAndLayersWithAndWithoutStackingList) {
  std::string why;
  auto x = kx::testing::XvfbFixture::start(1280, 800, &why);
  if (!x) GTEST_SKIP() << why;
  auto client = kx::testing::XPatternClient::open(x->display(), &why);
  ASSERT_TRUE(client) << why;
  ASSERT_TRUE(client->showWindow(10, 20, 300, 200, 0xff0000, {}));
  uint32_t normal = client->lastWindow();
  ASSERT_TRUE(client->showWindow(0, 760, 1280, 40, 0x00ff00, {}));
  uint32_t dock = client->lastWindow();
  ASSERT_TRUE(client->showWindow(0, 0, 1280, 800, 0x0000ff, {}));
  uint32_t desktop = client->lastWindow();
  ASSERT_TRUE(client->showWindow(400, 300, 100, 50, 0xffff00, {}));
  uint32_t above = client->lastWindow();
  ASSERT_TRUE(client->showWindow(600, 300, 50, 50, 0x00ffff, {}));
  uint32_t hidden = client->lastWindow();

  xcb_connection_t* c = xcb_connect(x->display().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  setAtoms(c, dock, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, {atom(c, "_NET_WM_WINDOW_TYPE_DOCK")});
  setAtoms(c, desktop, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, {atom(c, "_NET_WM_WINDOW_TYPE_DESKTOP")});
  setAtoms(c, above, "_NET_WM_STATE", XCB_ATOM_ATOM, {atom(c, "_NET_WM_STATE_ABOVE")});
  xcb_unmap_window(c, hidden);

  // Waiting for this reply makes the server finish the property changes and the unmap sent before
  // it, so the query sees them.
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  // No window manager: the tree's order, newest on top, unmapped windows left out.
  auto list = snipQueryWindows(c, root);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].window, above);
  EXPECT_EQ(list[0].layer, kSnipFloatingWindowLayer);
  EXPECT_EQ(list[0].bounds, NSRect(400, 300, 100, 50));
  EXPECT_EQ(list[1].window, desktop);
  // The full-screen desktop window stays in the list above the older dock and normal windows; only
  // its negative layer marks it as lowest.
  EXPECT_LT(list[1].layer, 0);
  EXPECT_EQ(list[2].window, dock);
  EXPECT_EQ(list[2].layer, kSnipDockWindowLayer);
  EXPECT_EQ(list[3].window, normal);
  EXPECT_EQ(list[3].layer, 0);
  EXPECT_EQ(list[3].bounds, NSRect(10, 20, 300, 200));

  // A stacking list (bottom to top) wins over the tree and names only managed windows.
  setAtoms(c, root, "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW, {dock, above, normal});
  // The stacking list leaves out the desktop window, so it is absent although mapped.
  list = snipQueryWindows(c, root);
  ASSERT_EQ(list.size(), 3u);
  // Reversing dock, above, normal puts normal first, although in the tree it lies below the above
  // window.
  EXPECT_EQ(list[0].window, normal);
  EXPECT_EQ(list[1].window, above);
  EXPECT_EQ(list[2].window, dock);
  xcb_disconnect(c);
}
