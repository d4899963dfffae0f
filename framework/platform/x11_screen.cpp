#include "platform/x11_screen.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <poll.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <libyuv/convert.h>
#include <libyuv/scale.h>

#include "base/settings.h"
#include "base/thread_info.h"
#include "log/ZWNLog.h"
#include "platform/capture_pacer.h"
#include "platform/xcb_connect.h"

KX_PROTOCOL_DEFAULT(unchangedInterval, "screenCapture.unchangedInterval", 1.0,
                    "Seconds between two pictures of an unchanged screen (a screen input that sees changes "
                    "takes a changed screen at once, within the frame rate).");

namespace kx::platform {

namespace {

constexpr const char* kScreenErrorDomain = "KXScreenErrorDomain";

Error screenError(int64_t code, std::string message) {
  return Error::make(kScreenErrorDomain, code, std::move(message));
}


double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Tells when the screen changed, through the Damage extension on the root
// window, so a picture is taken right after the screen changed and an
// unchanged screen is left alone. The pointer is not part of the screen's
// contents: when it is drawn into the pictures, its position is looked at
// while waiting, and a move counts as a change. Without the extension,
// changed() is always true and the capture runs at the frame rate.
class ScreenChanges {
 public:
  ScreenChanges(const std::string& display, bool watchPointer) : watchPointer_(watchPointer) {
    conn_ = connectToDisplay(display);
    if (!conn_ || xcb_connection_has_error(conn_)) return;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_, &xcb_damage_id);
    if (!ext || !ext->present) return;
    auto* version = xcb_damage_query_version_reply(
        conn_, xcb_damage_query_version(conn_, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION), nullptr);
    if (!version) return;
    free(version);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    damage_ = xcb_generate_id(conn_);
    xcb_void_cookie_t c = xcb_damage_create_checked(conn_, damage_, root_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    if (xcb_generic_error_t* e = xcb_request_check(conn_, c)) {
      free(e);
      damage_ = 0;
      return;
    }
    notifyType_ = ext->first_event + XCB_DAMAGE_NOTIFY;
    pointerMoved();  // the starting position
  }
  ~ScreenChanges() {
    if (conn_) xcb_disconnect(conn_);
  }
  bool available() const { return damage_ != 0; }
  bool changed() const { return !available() || changed_; }
  // Called right before a picture is taken: changes after this report again.
  void rearm() {
    if (!available()) return;
    drain();  // reports of what the picture about to be taken shows
    changed_ = false;
    xcb_damage_subtract(conn_, damage_, XCB_NONE, XCB_NONE);
    xcb_flush(conn_);
  }
  // Waits up to seconds for a change; only sleeps when a change is already
  // known or changes cannot be seen.
  void wait(double seconds) {
    if (available()) drain();
    if (!available() || changed_) {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      return;
    }
    pollfd fd{xcb_get_file_descriptor(conn_), POLLIN, 0};
    ::poll(&fd, 1, std::max(0, int(std::ceil(seconds * 1000))));
    drain();
    if (!changed_ && pointerMoved()) {
      changed_ = true;
      lastPointerMove_ = monotonicSeconds();
    }
  }
  // How long a wait may be: a pointer that moved lately is followed at the
  // frame rate; a resting one is looked at ten times a second, since each
  // wake-up costs a little even when nothing happened.
  double waitLimit(double period) const {
    if (!watchPointer_ || !available()) return 0.1;
    return monotonicSeconds() - lastPointerMove_ < 1.0 ? period : 0.1;
  }

 private:
  void drain() {
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
      if ((e->response_type & 0x7f) == notifyType_) changed_ = true;
      free(e);
    }
    // A broken connection must not leave the capture waiting for changes.
    if (xcb_connection_has_error(conn_)) damage_ = 0;
  }
  bool pointerMoved() {
    if (!watchPointer_) return false;
    auto* p = xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr);
    if (!p) return false;
    const bool moved = p->root_x != pointerX_ || p->root_y != pointerY_;
    pointerX_ = p->root_x;
    pointerY_ = p->root_y;
    free(p);
    return moved;
  }

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_damage_damage_t damage_ = 0;
  uint8_t notifyType_ = 0;
  bool changed_ = true;
  bool watchPointer_ = false;
  int pointerX_ = -1, pointerY_ = -1;
  double lastPointerMove_ = -1e9;
};

}  // namespace

// ---------------------------------------------------------------------------
// Screens

Result<std::vector<Screen>> x11Screens(const std::string& displayName) {
  xcb_connection_t* conn = connectToDisplay(displayName);
  if (!conn || xcb_connection_has_error(conn)) {
    if (conn) xcb_disconnect(conn);
    return screenError(-1, "cannot open the X display");
  }
  xcb_screen_t* xs = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  std::vector<Screen> result;
  auto* reply = xcb_randr_get_monitors_reply(conn, xcb_randr_get_monitors(conn, xs->root, 1), nullptr);
  if (reply) {
    std::vector<Screen> others;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem; xcb_randr_monitor_info_next(&it)) {
      const xcb_randr_monitor_info_t* m = it.data;
      Screen s;
      s.displayId = m->name;
      s.x = m->x;
      s.y = m->y;
      s.width = m->width;
      s.height = m->height;
      if (auto* nameReply = xcb_get_atom_name_reply(conn, xcb_get_atom_name(conn, m->name), nullptr)) {
        s.name.assign(xcb_get_atom_name_name(nameReply), xcb_get_atom_name_name_length(nameReply));
        free(nameReply);
      }
      if (m->primary && result.empty()) result.push_back(s);
      else others.push_back(s);
    }
    free(reply);
    result.insert(result.end(), others.begin(), others.end());
  }
  if (result.empty()) {
    // No RandR monitors: the root window is the one screen.
    Screen s;
    s.displayId = 0;
    s.width = xs->width_in_pixels;
    s.height = xs->height_in_pixels;
    s.name = "root";
    result.push_back(s);
  }
  xcb_disconnect(conn);
  return result;
}

std::vector<Screen> X11ScreenSystem::screens() {
  auto r = x11Screens(displayName_);
  if (!r) {
    ZWNLOG_ERROR("%@", r.error());
    return {};
  }
  return *r;
}

std::unique_ptr<ScreenInput> X11ScreenSystem::makeScreenInput(uint32_t displayId) {
  return std::make_unique<X11ScreenInput>(displayName_, displayId);
}

// ---------------------------------------------------------------------------
// Grabber

Result<std::unique_ptr<X11ScreenGrabber>> X11ScreenGrabber::open(const std::string& displayName) {
  std::unique_ptr<X11ScreenGrabber> g(new X11ScreenGrabber);
  g->conn_ = connectToDisplay(displayName);
  if (!g->conn_ || xcb_connection_has_error(g->conn_)) return screenError(-1, "cannot open the X display");
  xcb_screen_t* xs = xcb_setup_roots_iterator(xcb_get_setup(g->conn_)).data;
  g->root_ = xs->root;
  if (xs->root_depth != 24 && xs->root_depth != 32) return screenError(-2, "unsupported root window depth");
  return g;
}

X11ScreenGrabber::~X11ScreenGrabber() {
  releaseSegment();
  if (conn_) xcb_disconnect(conn_);
}

void X11ScreenGrabber::releaseSegment() {
  if (!shmAddr_) return;
  xcb_shm_detach(conn_, shmSeg_);
  xcb_flush(conn_);
  shmdt(shmAddr_);
  shmAddr_ = nullptr;
  shmSize_ = 0;
}

bool X11ScreenGrabber::ensureSegment(size_t bytes) {
  if (shmAddr_ && shmSize_ >= bytes) return true;
  releaseSegment();
  auto* ext = xcb_get_extension_data(conn_, &xcb_shm_id);
  if (!ext || !ext->present) return false;
  int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return false;
  void* addr = shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return false;
  }
  uint32_t seg = xcb_generate_id(conn_);
  xcb_generic_error_t* err = xcb_request_check(conn_, xcb_shm_attach_checked(conn_, seg, id, 0));
  // Once the server holds the segment it can be marked for removal: it goes
  // away with the last detach, even when the process dies.
  shmctl(id, IPC_RMID, nullptr);
  if (err) {
    free(err);
    shmdt(addr);
    return false;
  }
  shmSeg_ = seg;
  shmAddr_ = static_cast<uint8_t*>(addr);
  shmSize_ = bytes;
  return true;
}

Result<X11ScreenGrabber::Picture> X11ScreenGrabber::grab(int x, int y, int width, int height) {
  if (width <= 0 || height <= 0) return screenError(-3, "empty capture rectangle");
  const size_t bytes = size_t(width) * height * 4;
  if (ensureSegment(bytes)) {
    auto* reply = xcb_shm_get_image_reply(
        conn_, xcb_shm_get_image(conn_, root_, int16_t(x), int16_t(y), uint16_t(width), uint16_t(height), ~0u,
                                 XCB_IMAGE_FORMAT_Z_PIXMAP, shmSeg_, 0),
        nullptr);
    if (!reply) return screenError(-4, "the X server refused the picture");
    free(reply);
    last_ = {shmAddr_, width * 4, width, height};
    return last_;
  }
  // Without shared memory the picture travels through the socket.
  auto* reply = xcb_get_image_reply(
      conn_, xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, int16_t(x), int16_t(y), uint16_t(width),
                           uint16_t(height), ~0u),
      nullptr);
  if (!reply) return screenError(-4, "the X server refused the picture");
  const size_t len = size_t(xcb_get_image_data_length(reply));
  if (len < bytes) {
    free(reply);
    return screenError(-5, "short picture from the X server");
  }
  fallback_.assign(xcb_get_image_data(reply), xcb_get_image_data(reply) + bytes);
  free(reply);
  last_ = {fallback_.data(), width * 4, width, height};
  return last_;
}

void X11ScreenGrabber::drawCursor(int originX, int originY) {
  if (!last_.pixels) return;
  auto* ext = xcb_get_extension_data(conn_, &xcb_xfixes_id);
  if (!ext || !ext->present) return;
  static thread_local bool versionAsked = false;
  if (!versionAsked) {
    free(xcb_xfixes_query_version_reply(conn_, xcb_xfixes_query_version(conn_, 4, 0), nullptr));
    versionAsked = true;
  }
  auto* reply = xcb_xfixes_get_cursor_image_reply(conn_, xcb_xfixes_get_cursor_image(conn_), nullptr);
  if (!reply) return;
  const uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(reply);
  const int left = reply->x - reply->xhot - originX;
  const int top = reply->y - reply->yhot - originY;
  auto* pixels = const_cast<uint8_t*>(last_.pixels);
  for (int cy = 0; cy < reply->height; ++cy) {
    const int py = top + cy;
    if (py < 0 || py >= last_.height) continue;
    for (int cx = 0; cx < reply->width; ++cx) {
      const int px = left + cx;
      if (px < 0 || px >= last_.width) continue;
      const uint32_t c = image[cy * reply->width + cx];  // premultiplied ARGB
      const uint32_t a = c >> 24;
      if (a == 0) continue;
      uint8_t* d = pixels + size_t(py) * last_.stride + size_t(px) * 4;
      const uint32_t inv = 255 - a;
      d[0] = uint8_t((c & 0xff) + d[0] * inv / 255);
      d[1] = uint8_t(((c >> 8) & 0xff) + d[1] * inv / 255);
      d[2] = uint8_t(((c >> 16) & 0xff) + d[2] * inv / 255);
    }
  }
  free(reply);
}

void convertBGRXToI420(const uint8_t* pixels, int stride, int width, int height, VideoFrame& out,
                       std::vector<uint8_t>& scratch) {
  if (out.width() == width && out.height() == height) {
    libyuv::ARGBToI420(pixels, stride, out.dataY(), out.strideY(), out.dataU(), out.strideU(), out.dataV(),
                       out.strideV(), width, height);
    return;
  }
  // Converting first and scaling the planes after moves 1.5 bytes a pixel
  // through the scaler instead of 4.
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  scratch.resize(size_t(width) * height + 2 * size_t(cw) * ch);
  uint8_t* y = scratch.data();
  uint8_t* u = y + size_t(width) * height;
  uint8_t* v = u + size_t(cw) * ch;
  libyuv::ARGBToI420(pixels, stride, y, width, u, cw, v, cw, width, height);
  libyuv::I420Scale(y, width, u, cw, v, cw, width, height, out.dataY(), out.strideY(), out.dataU(), out.strideU(),
                    out.dataV(), out.strideV(), out.width(), out.height(), libyuv::kFilterBilinear);
}

// ---------------------------------------------------------------------------
// Screen input

X11ScreenInput::X11ScreenInput(std::string displayName, uint32_t displayId)
    : displayName_(std::move(displayName)), displayId_(displayId) {}

X11ScreenInput::~X11ScreenInput() { stopRunning(); }

void X11ScreenInput::setMinFrameDuration(double seconds) {
  if (seconds > 0 && std::isfinite(seconds)) minFrameDuration_ = seconds;
}

void X11ScreenInput::setScaleFactor(double factor) {
  if (factor > 0 && std::isfinite(factor)) scaleFactor_ = factor;
}

void X11ScreenInput::setSampleHandler(SerialQueue* queue, SampleHandler handler) {
  delivery_.set(queue, std::move(handler));
}

bool X11ScreenInput::startRunning() {
  std::lock_guard lock(mutex_);
  if (running_) return true;
  running_ = true;
  delivery_.reopen();
  thread_ = std::thread([this] { run(); });
  return true;
}

void X11ScreenInput::stopRunning() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) {
    running_ = false;
    thread_.join();
  }
  running_ = false;
  delivery_.close();
}

void X11ScreenInput::run() {
  setCurrentThreadName("screen.input");
  auto grabber = X11ScreenGrabber::open(displayName_);
  if (!grabber) {
    ZWNLOG_ERROR("%@", grabber.error());
    return;
  }
  std::vector<uint8_t> scratch;
  uint64_t sequence = 0;
  ScreenChanges changes(displayName_, capturesCursor_.load());
  // Read once a start: a value stored while capturing applies to the next cast.
  double still = protocolSetting("screenCapture.unchangedInterval").doubleValue();
  if (!(still > 0) || !std::isfinite(still)) still = 1.0;
  CapturePacer pacer(minFrameDuration_.load(), still);
  double lookedUp = 0;
  Screen target;
  bool found = false;
  while (running_) {
    const double now = monotonicSeconds();
    pacer.setPeriod(minFrameDuration_.load());
    const double due = pacer.due(changes.changed());
    if (now < due) {
      // Bounded waits, so that a stop is seen soon and the pointer is looked
      // at often enough to follow it.
      changes.wait(std::min(due - now, changes.waitLimit(pacer.period())));
      continue;
    }
    pacer.took(now);
    changes.rearm();

    // The monitor's place may change while capturing (a mode switch); look it
    // up again once a second rather than on every picture.
    if (!found || now - lookedUp >= 1.0) {
      lookedUp = now;
      found = false;
      if (auto screens = x11Screens(displayName_)) {
        for (auto& s : *screens) {
          if (s.displayId == displayId_) {
            target = s;
            found = true;
            break;
          }
        }
        if (!found && displayId_ == 0 && !screens->empty()) {
          target = screens->front();
          found = true;
        }
      }
    }
    if (!found) continue;
    auto picture = (*grabber)->grab(int(target.x), int(target.y), int(target.width), int(target.height));
    if (!picture) continue;
    if (capturesCursor_) (*grabber)->drawCursor(int(target.x), int(target.y));
    const double f = scaleFactor_.load();
    const int w = std::max(1, int(std::trunc(picture->width * f)));
    const int h = std::max(1, int(std::trunc(picture->height * f)));
    auto frame = std::make_shared<VideoFrame>(w, h, VideoFrame::Uninitialized);
    convertBGRXToI420(picture->pixels, picture->stride, picture->width, picture->height, *frame, scratch);
    frame->setPresentationTime(now);
    frame->setSequence(++sequence);
    delivery_.deliver(std::move(frame));
  }
}

}  // namespace kx::platform
