/*
 * Starts a private Xvfb server and gives tests a client that paints known rectangles on it. start
 * draws random display numbers and hands each free-looking one to startOn. startOn spawns Xvfb and
 * polls the number's lock file, its socket and a trial connection until the server is its own and
 * accepting. The fixture then owns that pid, stops it on destruction, and changes RandR monitors
 * through the xrandr command. XPatternClient keeps one XCB connection and the windows it has
 * drawn, drawing each only after its first Expose.
 */
#include "testing/xvfb_fixture.h"
#include "platform/xcb_connect.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

namespace kx::testing {

namespace {

// The pid that display number n's lock file names; 0 while there is none.
pid_t lockHolder(int n) {
  // The lock file holds the server's pid as text; a missing or unreadable file makes the
  // extraction fail, so 0 is returned.
  std::ifstream in("/tmp/.X" + std::to_string(n) + "-lock");
  long pid = 0;
  if (!(in >> pid)) return 0;
  return pid_t(pid);
}

}  // namespace

std::unique_ptr<XvfbFixture> XvfbFixture::start(int width, int height, std::string* whyNot) {
  if (!haveProgram("Xvfb")) {
    if (whyNot) *whyNot = "Xvfb is not installed";
    return nullptr;
  }
  // Numbers are drawn at random from 100 to 899, so parallel runs seldom try the same one; at most
  // 40 are tried.
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 40; ++attempt) {
    const int n = 100 + int(rng() % 800);
    // The error_code overloads keep a missing /tmp/.X11-unix from throwing; exists then reports
    // false.
    std::error_code ec;
    if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock", ec) ||
        std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n), ec))
      continue;
    // When startOn returns null, as when another server holds the number, the loop moves on to a
    // fresh number.
    if (auto f = startOn(n, width, height)) return f;
  }
  if (whyNot) *whyNot = "no Xvfb display could be started";
  return nullptr;
}

std::unique_ptr<XvfbFixture> XvfbFixture::startOn(int n, int width, int height, std::string* whyNot) {
  std::unique_ptr<XvfbFixture> f(new XvfbFixture);
  f->dir_ = std::make_unique<TempDir>();
  const std::string display = ":" + std::to_string(n);
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // -noreset keeps the server from resetting when its last client leaves, such as the trial
  // connection below; the server's output goes to a log in the fixture's temporary folder.
  const pid_t pid = spawnProcess({"Xvfb", display, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, {},
                                 f->dir_->path() / "xvfb.log");
  if (pid < 0) {
    if (whyNot) *whyNot = "Xvfb could not be started";
    return nullptr;
  }
  // The server takes the lock before it makes its socket, and keeps it: once
  // the lock names our server, the socket is its own. A lock naming another
  // pid means another server holds the number and ours is on its way out.
  const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 10 ms for up to 10 s, and stops early if the Xvfb process has died.
  while (std::chrono::steady_clock::now() < deadline && processAlive(pid)) {
    const pid_t holder = lockHolder(n);
    if (holder != 0 && holder != pid) break;
    std::error_code ec;
    if (holder == pid && std::filesystem::exists(socket, ec)) {
      // The socket exists before the server accepts; wait until a client connects.
      xcb_connection_t* c = kx::platform::connectToDisplay(display);
      // The connection is closed whether or not it had an error; only one without an error means
      // the server accepts clients.
      const bool ok = c && !xcb_connection_has_error(c);
      if (c) xcb_disconnect(c);
      if (ok) {
        f->display_ = display;
        f->pid_ = pid;
        return f;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A timeout, a dead process or a lock naming another pid all end here, and the spawned process
  // is stopped.
  stopProcess(pid);
  if (whyNot) *whyNot = "Xvfb did not come up on display " + display;
  return nullptr;
}

XvfbFixture::~XvfbFixture() { stopProcess(pid_); }

bool XvfbFixture::setMonitors(const std::vector<Monitor>& monitors, std::string* output) {
  for (size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    // Size in pixels / millimetres (about 96 dpi), then the position.
    const std::string geometry = std::to_string(m.width) + "/" + std::to_string(m.width * 254 / 960) + "x" +
                                 std::to_string(m.height) + "/" + std::to_string(m.height * 254 / 960) + "+" +
                                 std::to_string(m.x) + "+" + std::to_string(m.y);
    // A leading "*" on the name makes xrandr mark that monitor primary; the first monitor is tied
    // to the output named screen and the rest to none. The first failing command ends the loop,
    // and the monitors set before it stay in place.
    auto r = runCommand({"xrandr", "--display", display_, "--setmonitor", (i == 0 ? "*" : "") + m.name, geometry,
                         i == 0 ? "screen" : "none"});
    if (output) *output += r.output;
    if (r.status != 0) return false;
  }
  return true;
}

struct XPatternClient::Impl {
  xcb_connection_t* conn = nullptr;
  xcb_screen_t* screen = nullptr;
  std::vector<xcb_window_t> windows;
};

std::unique_ptr<XPatternClient> XPatternClient::open(const std::string& display, std::string* whyNot) {
  std::unique_ptr<XPatternClient> c(new XPatternClient);
  c->impl_ = std::make_unique<Impl>();
  c->impl_->conn = kx::platform::connectToDisplay(display);
  // Returning null drops the client, whose destructor still disconnects a non-null connection.
  if (!c->impl_->conn || xcb_connection_has_error(c->impl_->conn)) {
    if (whyNot) *whyNot = "cannot connect to " + display;
    return nullptr;
  }
  // Only the display's first screen is used.
  c->impl_->screen = xcb_setup_roots_iterator(xcb_get_setup(c->impl_->conn)).data;
  return c;
}

XPatternClient::~XPatternClient() {
  if (impl_ && impl_->conn) xcb_disconnect(impl_->conn);
}

bool XPatternClient::showWindow(int x, int y, int width, int height, uint32_t backgroundRgb,
                                const std::vector<Rect>& rects) {
  auto* conn = impl_->conn;
  auto* s = impl_->screen;
  xcb_window_t win = xcb_generate_id(conn);
  // XCB takes the values in ascending order of their mask bits: background pixel,
  // override-redirect, event mask. The RGB value serves as the pixel as it is, which matches a
  // 24-bit TrueColor visual.
  const uint32_t values[] = {backgroundRgb, 1, XCB_EVENT_MASK_EXPOSURE};
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, win, s->root, int16_t(x), int16_t(y), uint16_t(width),
                    uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(conn, win);
  xcb_flush(conn);
  // Draw after the first expose, so the drawing lands on the mapped window.
  bool exposed = false;
  // Waits for the Expose over about 500 polls 2 ms apart; the 0x7f mask drops the sent-event bit
  // from the event type.
  for (int i = 0; i < 500 && !exposed; ++i) {
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn)) {
      if ((e->response_type & 0x7f) == XCB_EXPOSE) exposed = true;
      free(e);
    }
    if (!exposed) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!exposed) return false;
  xcb_gcontext_t gc = xcb_generate_id(conn);
  // One graphics context serves all rectangles: its foreground changes before each one, and it is
  // freed afterwards.
  xcb_create_gc(conn, gc, win, 0, nullptr);
  for (auto& r : rects) {
    const uint32_t fg = r.rgb;
    xcb_change_gc(conn, gc, XCB_GC_FOREGROUND, &fg);
    xcb_rectangle_t rect{int16_t(r.x), int16_t(r.y), uint16_t(r.width), uint16_t(r.height)};
    xcb_poly_fill_rectangle(conn, win, gc, 1, &rect);
  }
  xcb_free_gc(conn, gc);
  // A round trip makes sure the server has drawn everything.
  free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  // Only a drawn window is recorded, so lastWindow names the window of the latest successful
  // showWindow.
  impl_->windows.push_back(win);
  return true;
}

uint32_t XPatternClient::lastWindow() const { return impl_->windows.empty() ? 0 : impl_->windows.back(); }

void XPatternClient::closeWindow(uint32_t window) {
  auto& w = impl_->windows;
  w.erase(std::remove(w.begin(), w.end(), window), w.end());
  // Removing a window that is not in the list changes nothing; the round trip after the destroy
  // returns once the server has processed it.
  xcb_destroy_window(impl_->conn, window);
  free(xcb_get_input_focus_reply(impl_->conn, xcb_get_input_focus(impl_->conn), nullptr));
}

}  // namespace kx::testing
