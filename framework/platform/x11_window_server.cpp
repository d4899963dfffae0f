// X11 window server: the window manager's stacking list (or, without a
// window manager, the root window's children), window images through the
// Composite extension, and the pointer image through XFixes. Images come
// through a shared-memory segment when the server offers one: a full-screen
// image through the socket costs a fresh reply buffer per shot.
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "log/ZWNLog.h"
#include "platform/window_server.h"
#include "platform/xcb_connect.h"

namespace kx::platform {

// Builds the dictionary form under the kCGWindow key names. Owner PID, owner name and name appear
// only when known, and the bounds nest as Height, Width, X and Y.
Dictionary WindowDescription::dictionary() const {
  Dictionary d;
  d.set("kCGWindowLayer", Value(layer));
  d.set("kCGWindowBounds", Value(Dictionary{{"Height", Value(bounds.height)},
                                            {"Width", Value(bounds.width)},
                                            {"X", Value(bounds.x)},
                                            {"Y", Value(bounds.y)}}));
  d.set("kCGWindowNumber", Value(int64_t(number)));
  d.set("kCGWindowSharingState", Value(sharingState));
  if (ownerPID) d.set("kCGWindowOwnerPID", Value(*ownerPID));
  if (ownerName) d.set("kCGWindowOwnerName", Value(*ownerName));
  if (name) d.set("kCGWindowName", Value(*name));
  d.set("kCGWindowIsOnscreen", Value(onscreen));
  return d;
}

// Draws the pointer into an opaque image whose top-left sits at (originX, originY) in screen
// coordinates, with the hotspot landing on the pointer position. For example, pointer (260, 220),
// hotspot (1, 1) and origin (100, 100) put the cursor's top-left at (159, 119). Rows and columns
// outside the image are skipped, so a pointer partly outside draws only the part that overlaps.
void drawCursor(BGRAImage& image, double originX, double originY, const CursorImage& c) {
  const int left = int(c.x - c.xhot - originX);
  const int top = int(c.y - c.yhot - originY);
  for (int r = 0; r < c.height; ++r) {
    const int y = top + r;
    if (y < 0 || y >= image.height) continue;
    for (int col = 0; col < c.width; ++col) {
      const int x = left + col;
      if (x < 0 || x >= image.width) continue;
      const uint32_t p = c.argb[size_t(r) * c.width + col];
      const uint32_t a = p >> 24;
      // A fully transparent pixel leaves the destination as it is.
      if (a == 0) continue;
      uint8_t* d = image.pixels.data() + size_t(y) * image.stride + size_t(x) * 4;
      // Premultiplied source over opaque destination.
      const uint32_t src[3] = {p & 0xff, (p >> 8) & 0xff, (p >> 16) & 0xff};
      // The source channels are already scaled by alpha, so each result is src + dst × (255 − a) /
      // 255, capped at 255. For example, a = 128, src 64 and dst 200 give 64 + 99 = 163.
      for (int k = 0; k < 3; ++k) d[k] = uint8_t(std::min<uint32_t>(255, src[k] + d[k] * (255 - a) / 255));
      d[3] = 255;
    }
  }
}

namespace {

// Owns one reply that xcb allocated with malloc and frees it on scope exit. It is null when the
// request failed. Copying is deleted so a reply is never freed twice.
template <class T>
struct Reply {
  T* p = nullptr;
  explicit Reply(T* r) : p(r) {}
  ~Reply() { std::free(p); }
  Reply(const Reply&) = delete;
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// Keeps one xcb connection per display, opened on first use and reopened after an error. mutex_
// serialises every public call, because the connection, the atoms and the shared segment are all
// shared state.
class X11WindowServer final : public WindowServer {
 public:
  explicit X11WindowServer(std::string displayName) : displayName_(std::move(displayName)) {}
  // The segment goes first so its detach can still be sent over the open connection.
  ~X11WindowServer() override {
    releaseSegment();
    if (conn_) xcb_disconnect(conn_);
  }

  bool isAvailable() override {
    std::lock_guard lock(mutex_);
    return connect();
  }

  std::vector<WindowDescription> windowList(bool onscreenOnly) override {
    std::lock_guard lock(mutex_);
    std::vector<WindowDescription> out;
    if (!connect()) return out;
    std::vector<xcb_window_t> windows = stackingList();
    std::reverse(windows.begin(), windows.end());  // front to back
    for (xcb_window_t w : windows) {
      auto d = describe(w);
      // A window that disappeared between listing and describing gives no description and is
      // skipped.
      if (!d || (onscreenOnly && !d->onscreen)) continue;
      out.push_back(std::move(*d));
    }
    return out;
  }

  std::optional<BGRAImage> windowImage(uint32_t number) override {
    std::lock_guard lock(mutex_);
    // Window 0 is None in X and has no image.
    if (!connect() || number == 0) return std::nullopt;
    Reply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, number), nullptr));
    // Only viewable InputOutput windows have contents to read.
    if (!attrs || attrs->map_state != XCB_MAP_STATE_VIEWABLE || attrs->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT)
      return std::nullopt;
    // The coordinates request is sent before the geometry reply is awaited, so the two round trips
    // overlap.
    auto posCookie = xcb_translate_coordinates(conn_, number, screen_->root, 0, 0);
    Reply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, number), nullptr));
    Reply<xcb_translate_coordinates_reply_t> pos(xcb_translate_coordinates_reply(conn_, posCookie, nullptr));
    if (!geo || !pos || geo->width == 0 || geo->height == 0) return std::nullopt;
    // Stamps the window's top-left, in root coordinates, onto the image.
    auto placed = [&](std::optional<BGRAImage> image) {
      if (image) {
        image->originX = pos->dst_x;
        image->originY = pos->dst_y;
      }
      return image;
    };
    // A redirected window keeps its whole contents in its own pixmap, even
    // where other windows cover it; without one, read the window itself.
    if (composite_) {
      const xcb_pixmap_t pixmap = xcb_generate_id(conn_);
      // This fails, for example, when the window is not redirected, and the direct read below is
      // used instead.
      xcb_void_cookie_t ck = xcb_composite_name_window_pixmap_checked(conn_, number, pixmap);
      if (xcb_generic_error_t* e = xcb_request_check(conn_, ck)) {
        std::free(e);
      } else {
        auto image = readImage(pixmap, 0, 0, geo->width, geo->height, geo->depth);
        // The pixmap is freed after its one read, and each call names a new one.
        xcb_free_pixmap(conn_, pixmap);
        if (image) return placed(std::move(image));
      }
    }
    return placed(readImage(number, 0, 0, geo->width, geo->height, geo->depth));
  }

  std::optional<BGRAImage> screenImage(const WindowRect& rect) override {
    std::lock_guard lock(mutex_);
    if (!connect()) return std::nullopt;
    // Clips the rectangle to the root. On 1280 × 720, {1200, 700, 200, 200} gives x 1200–1280 and
    // y 700–720, an 80 × 20 image. A rectangle with no overlap gives nullopt.
    const int x0 = std::max(0, int(rect.x)), y0 = std::max(0, int(rect.y));
    const int x1 = std::min<int>(screen_->width_in_pixels, int(rect.x + rect.width));
    const int y1 = std::min<int>(screen_->height_in_pixels, int(rect.y + rect.height));
    if (x1 <= x0 || y1 <= y0) return std::nullopt;
    auto image = readImage(screen_->root, x0, y0, x1 - x0, y1 - y0, screen_->root_depth);
    if (image) {
      image->originX = x0;
      image->originY = y0;
    }
    return image;
  }

  std::optional<CursorImage> cursorImage() override {
    std::lock_guard lock(mutex_);
    // Needs XFixes, which connect() checks.
    if (!connect() || !xfixes_) return std::nullopt;
    Reply<xcb_xfixes_get_cursor_image_reply_t> r(
        xcb_xfixes_get_cursor_image_reply(conn_, xcb_xfixes_get_cursor_image(conn_), nullptr));
    if (!r) return std::nullopt;
    CursorImage c;
    c.x = r->x;
    c.y = r->y;
    c.xhot = r->xhot;
    c.yhot = r->yhot;
    c.width = r->width;
    c.height = r->height;
    const uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(r.p);
    const int n = xcb_xfixes_get_cursor_image_cursor_image_length(r.p);
    // The reply must hold width × height pixels before they are copied.
    if (n < c.width * c.height) return std::nullopt;
    c.argb.assign(px, px + size_t(c.width) * c.height);
    return c;
  }

  std::optional<WindowRect> mainScreenFrame() override {
    std::lock_guard lock(mutex_);
    if (!connect()) return std::nullopt;
    // Asks RandR for the active monitors. A primary monitor wins, then the first one listed, and
    // otherwise the whole root.
    Reply<xcb_randr_get_monitors_reply_t> m(
        xcb_randr_get_monitors_reply(conn_, xcb_randr_get_monitors(conn_, screen_->root, 1), nullptr));
    if (m) {
      std::optional<WindowRect> first;
      for (auto it = xcb_randr_get_monitors_monitors_iterator(m.p); it.rem; xcb_randr_monitor_info_next(&it)) {
        const WindowRect r{double(it.data->x), double(it.data->y), double(it.data->width), double(it.data->height)};
        if (it.data->primary) return r;
        if (!first) first = r;
      }
      if (first) return first;
    }
    return WindowRect{0, 0, double(screen_->width_in_pixels), double(screen_->height_in_pixels)};
  }

 private:
  // Returns true at once while the connection is healthy. Otherwise it drops the segment and the
  // old connection, reconnects, and rebuilds all per-connection state: root screen, atoms,
  // Composite redirection and XFixes. It also clears shmUnavailable_, so the new connection tries
  // shared memory again.
  bool connect() {
    if (conn_ && !xcb_connection_has_error(conn_)) return true;
    releaseSegment();
    shmUnavailable_ = false;
    if (conn_) xcb_disconnect(conn_);
    conn_ = connectToDisplay(displayName_);
    if (xcb_connection_has_error(conn_)) {
      xcb_disconnect(conn_);
      conn_ = nullptr;
      return false;
    }
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    atoms_.clear();
    // The atoms are interned in AtomIndex order, and AtomIndex is how atoms_ is read.
    for (const char* name :
         {"_NET_CLIENT_LIST_STACKING", "_NET_SUPPORTING_WM_CHECK", "_NET_WM_PID", "_NET_WM_NAME", "UTF8_STRING",
          "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_STATE", "_NET_WM_STATE_ABOVE"})
      atoms_.push_back(atom(name));
    composite_ = false;
    Reply<xcb_composite_query_version_reply_t> cv(
        xcb_composite_query_version_reply(conn_, xcb_composite_query_version(conn_, 0, 4), nullptr));
    // Redirection is set up only when the server answers with Composite 0.2 or later. composite_
    // then lets windowImage read window pixmaps.
    if (cv && (cv->major_version > 0 || cv->minor_version >= 2)) {
      // Automatic redirection keeps every top-level window's contents
      // off screen while the server still shows them as usual.
      xcb_composite_redirect_subwindows(conn_, screen_->root, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
      composite_ = true;
    }
    Reply<xcb_xfixes_query_version_reply_t> xv(
        xcb_xfixes_query_version_reply(conn_, xcb_xfixes_query_version(conn_, 4, 0), nullptr));
    // Any version reply counts as XFixes being present.
    xfixes_ = bool(xv);
    return true;
  }

  // These are positions in atoms_, in the order connect() interns them.
  enum AtomIndex { kStacking, kWmCheck, kPid, kNetName, kUtf8, kType, kTypeDock, kState, kStateAbove };

  xcb_atom_t atom(const char* name) {
    Reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, uint16_t(std::strlen(name)), name), nullptr));
    // Returns XCB_ATOM_NONE when the server gives no reply.
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  }

  // Reads up to 65 536 four-byte units of a property. The result is empty when the reply failed or
  // the property is missing. format is written only when a value came back.
  std::vector<uint8_t> property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, uint8_t* format = nullptr) {
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, prop, type, 0, 1 << 16), nullptr));
    if (!r || r->type == XCB_ATOM_NONE) return {};
    if (format) *format = r->format;
    const uint8_t* v = static_cast<const uint8_t*>(xcb_get_property_value(r.p));
    return std::vector<uint8_t>(v, v + xcb_get_property_value_length(r.p));
  }

  std::vector<uint32_t> words(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    uint8_t format = 0;
    auto b = property(w, prop, type, &format);
    // Only 32-bit properties are read as words, and any trailing partial word is dropped.
    if (format != 32) return {};
    std::vector<uint32_t> out(b.size() / 4);
    std::memcpy(out.data(), b.data(), out.size() * 4);
    return out;
  }

  // Bottom to top: the window manager's stacking list when one runs, else
  // the root's children as the server stacks them.
  std::vector<xcb_window_t> stackingList() {
    const auto check = words(screen_->root, atoms_[kWmCheck], XCB_ATOM_WINDOW);
    if (!check.empty() && check[0] != 0) {
      // The check window must still exist: a window manager that died leaves the property behind.
      Reply<xcb_get_window_attributes_reply_t> alive(
          xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, check[0]), nullptr));
      if (alive) {
        auto list = words(screen_->root, atoms_[kStacking], XCB_ATOM_WINDOW);
        // An empty stacking list falls through to the server's own order.
        if (!list.empty()) return {list.begin(), list.end()};
      }
    }
    // query_tree lists the root's children bottom to top, the same order as the manager's list.
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, screen_->root), nullptr));
    if (!tree) return {};
    const xcb_window_t* children = xcb_query_tree_children(tree.p);
    return {children, children + xcb_query_tree_children_length(tree.p)};
  }

  std::optional<std::string> text(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    auto b = property(w, prop, type);
    // An empty property counts as absent.
    if (b.empty()) return std::nullopt;
    return std::string(b.begin(), b.end());
  }

  // All three requests go out before any reply is read, so describing a window waits once instead
  // of three times. The position comes from translating (0, 0) to root coordinates. If that fails,
  // the geometry's x and y, which are relative to the parent, are used.
  std::optional<WindowDescription> describe(xcb_window_t w) {
    auto attrCookie = xcb_get_window_attributes(conn_, w);
    auto geoCookie = xcb_get_geometry(conn_, w);
    auto posCookie = xcb_translate_coordinates(conn_, w, screen_->root, 0, 0);
    Reply<xcb_get_window_attributes_reply_t> attrs(xcb_get_window_attributes_reply(conn_, attrCookie, nullptr));
    Reply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(conn_, geoCookie, nullptr));
    Reply<xcb_translate_coordinates_reply_t> pos(xcb_translate_coordinates_reply(conn_, posCookie, nullptr));
    if (!attrs || !geo) return std::nullopt;  // gone meanwhile
    WindowDescription d;
    d.number = w;
    d.onscreen = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    // InputOnly windows show nothing, so they are marked 0, and all others 1.
    d.sharingState = attrs->_class == XCB_WINDOW_CLASS_INPUT_ONLY ? 0 : 1;
    d.bounds = {double(pos ? pos->dst_x : geo->x), double(pos ? pos->dst_y : geo->y), double(geo->width),
                double(geo->height)};
    if (auto pid = words(w, atoms_[kPid], XCB_ATOM_CARDINAL); !pid.empty()) d.ownerPID = int64_t(pid[0]);
    // WM_CLASS holds instance and class name; the class names the application.
    if (auto cls = property(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING); !cls.empty()) {
      // The value is the instance, a NUL, the class and a NUL: "alpha\0Alpha\0" gives "Alpha" once
      // its trailing NUL is dropped. With an empty class the instance part is used, and with no
      // NUL at all the whole string.
      std::string s(cls.begin(), cls.end());
      const size_t nul = s.find('\0');
      std::string className = nul == std::string::npos ? "" : s.substr(nul + 1);
      if (!className.empty() && className.back() == '\0') className.pop_back();
      d.ownerName = className.empty() ? s.substr(0, nul) : className;
    }
    // Tries _NET_WM_NAME in UTF-8 first, then the older WM_NAME string.
    d.name = text(w, atoms_[kNetName], atoms_[kUtf8]);
    if (!d.name) d.name = text(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
    // Layer precedence works in three steps. Override-redirect marks a pop-up, and a dock type
    // replaces whatever was set. The above state raises a window to floating only while it is
    // still at the normal layer.
    if (attrs->override_redirect) d.layer = kWindowLayerPopUpMenu;
    for (uint32_t t : words(w, atoms_[kType], XCB_ATOM_ATOM))
      if (t == atoms_[kTypeDock]) d.layer = kWindowLayerDock;
    for (uint32_t s : words(w, atoms_[kState], XCB_ATOM_ATOM))
      if (s == atoms_[kStateAbove] && d.layer == kWindowLayerNormal) d.layer = kWindowLayerFloating;
    return d;
  }

  // Detaches on the server only over a working connection, and flushes so the request leaves
  // before the local mapping goes. The fields are reset either way, so the next ensureSegment
  // starts fresh.
  void releaseSegment() {
    if (shmAddr_) {
      if (conn_ && !xcb_connection_has_error(conn_)) {
        xcb_shm_detach(conn_, shmSeg_);
        xcb_flush(conn_);
      }
      shmdt(shmAddr_);
    }
    shmAddr_ = nullptr;
    shmSize_ = 0;
  }

  // A segment of at least `bytes` shared with the server; false when the
  // server cannot share memory with us (another machine, no MIT-SHM).
  bool ensureSegment(size_t bytes) {
    // A segment that is large enough is reused. A smaller one is replaced by one of exactly bytes.
    if (shmAddr_ && shmSize_ >= bytes) return true;
    // This flag stays set until the next reconnect.
    if (shmUnavailable_) return false;
    releaseSegment();
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_, &xcb_shm_id);
    // When the server lacks MIT-SHM, later calls stop trying.
    if (!ext || !ext->present) {
      shmUnavailable_ = true;
      return false;
    }
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    // A failed shmget or shmat does not set shmUnavailable_, so the next call tries again.
    if (id < 0) return false;
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return false;
    }
    const uint32_t seg = xcb_generate_id(conn_);
    // The checked attach waits for the server's answer, so the server has attached or refused
    // before the id is removed below.
    xcb_generic_error_t* err = xcb_request_check(conn_, xcb_shm_attach_checked(conn_, seg, id, 0));
    // Marked for removal at once: it goes with the last detach, even when the process dies.
    shmctl(id, IPC_RMID, nullptr);
    if (err) {
      std::free(err);
      shmdt(addr);
      // A refused attach, such as from a server on another machine, turns shared memory off for
      // this connection.
      shmUnavailable_ = true;
      return false;
    }
    shmSeg_ = seg;
    shmAddr_ = static_cast<uint8_t*>(addr);
    shmSize_ = bytes;
    return true;
  }

  static BGRAImage opaqueImage(const uint8_t* data, int w, int h) {
    // Copies exactly w × h × 4 bytes with a packed stride of w × 4.
    const size_t bytes = size_t(w) * h * 4;
    BGRAImage img;
    img.width = w;
    img.height = h;
    img.stride = w * 4;
    img.pixels.assign(data, data + bytes);
    // Window images are opaque whatever the window's own alpha says.
    for (size_t i = 3; i < bytes; i += 4) img.pixels[i] = 255;
    return img;
  }

  std::optional<BGRAImage> readImage(xcb_drawable_t drawable, int x, int y, int w, int h, uint8_t depth) {
    if (depth != 24 && depth != 32) return std::nullopt;  // only true-colour pixels of 32 bits
    // The segment grows to w × h × 4 bytes when needed. The plane mask ~0u takes every plane, and
    // the image lands at offset 0 of the segment.
    if (ensureSegment(size_t(w) * h * 4)) {
      xcb_generic_error_t* err = nullptr;
      Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(
          conn_,
          xcb_shm_get_image(conn_, drawable, int16_t(x), int16_t(y), uint16_t(w), uint16_t(h), ~0u,
                            XCB_IMAGE_FORMAT_Z_PIXMAP, shmSeg_, 0),
          &err));
      // Any error is freed here, and only a null reply decides the fallback.
      std::free(err);
      if (r) return opaqueImage(shmAddr_, w, h);
      // A drawable the server will not copy into the segment: try the socket.
    }
    Reply<xcb_get_image_reply_t> r(
        xcb_get_image_reply(conn_,
                            xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, int16_t(x), int16_t(y),
                                          uint16_t(w), uint16_t(h), ~0u),
                            nullptr));
    if (!r) return std::nullopt;
    const size_t bytes = size_t(w) * h * 4;
    // A reply shorter than the packed image is refused before any copy.
    if (size_t(xcb_get_image_data_length(r.p)) < bytes) return std::nullopt;
    return opaqueImage(xcb_get_image_data(r.p), w, h);
  }

  std::string displayName_;
  std::mutex mutex_;
  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  std::vector<xcb_atom_t> atoms_;
  bool composite_ = false;
  bool xfixes_ = false;
  // Server-side id of the attached segment, which is valid only while shmAddr_ is set.
  uint32_t shmSeg_ = 0;
  // The local mapping of the segment and its size in bytes.
  uint8_t* shmAddr_ = nullptr;
  size_t shmSize_ = 0;
  // Set once the server refuses shared memory, and cleared on reconnect.
  bool shmUnavailable_ = false;
};

// Process-wide window server, created on the first windowServer() call and replaceable through
// setWindowServerForTesting.
std::mutex gServerMutex;
std::shared_ptr<WindowServer> gServer;

}  // namespace

std::shared_ptr<WindowServer> makeX11WindowServer(const std::string& displayName) {
  return std::make_shared<X11WindowServer>(displayName);
}

WindowServer& windowServer() {
  std::lock_guard lock(gServerMutex);
  // The connection itself opens lazily, on the first call that needs it.
  if (!gServer) gServer = makeX11WindowServer();
  return *gServer;
}

void setWindowServerForTesting(std::shared_ptr<WindowServer> server) {
  std::lock_guard lock(gServerMutex);
  // Passing null makes the next windowServer() call build a fresh X11 server.
  gServer = std::move(server);
}

}  // namespace kx::platform
