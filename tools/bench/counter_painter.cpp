// counter_painter: covers an X screen with moving content and a picture
// counter that survives H.264 at a modest bit rate, N pictures a second, and
// logs "counter monotonic_ns" per picture once the X server has it.
//
//   counter_painter --display :N --log drawn.log [--fps 30] [--seconds S | --frames N] [--start C]
//
// Counter layout (read back by tools/receiver/corvex_receiver/latency.py;
// keep both in step), for a screen of W x H pixels:
//   band height B = max(16, H / 12), cell width C = W / 22,
//   22 cells along the top, cell i covering x in [i*C, (i+1)*C), y in [0, B):
//   cell 0 white, cell 1 black (references), cells 2..17 the counter's bits
//   15..0 (white = 1), cells 18..21 the check nibble (XOR of the counter's
//   four nibbles, XOR 0xA), bits 3..0. The rest of the band is black.
//
// Each picture is drawn into a pixmap and copied onto a full-screen
// override-redirect window with one request, so a grab sees a whole picture;
// the time is read after a round trip, when the server has drawn it, and the
// line is in the file as soon as the picture is drawn.
#include <signal.h>
#include <time.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

constexpr int kCells = 22;

int bandHeight(int h) { return h / 12 > 16 ? h / 12 : 16; }

int checkNibble(unsigned c) {
  c &= 0xFFFF;
  return int((c ^ (c >> 4) ^ (c >> 8) ^ (c >> 12) ^ 0xA) & 0xF);
}

int64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint32_t rgb(int r, int g, int b) { return uint32_t((r & 255) << 16 | (g & 255) << 8 | (b & 255)); }

// A colour wheel position, for content that changes everywhere.
uint32_t hue(double t) {
  auto ch = [&](double phase) { return int(127.5 + 127.5 * std::sin(t + phase)); };
  return rgb(ch(0), ch(2.094), ch(4.189));
}

void usage() {
  std::fprintf(stderr,
               "usage: counter_painter [--display :N] --log FILE [--fps 30] [--seconds S | --frames N] [--start C]\n");
}

struct Painter {
  xcb_connection_t* c = nullptr;
  xcb_window_t win = 0;
  xcb_pixmap_t pix = 0;
  xcb_gcontext_t gc = 0;
  int w = 0, h = 0;

  void fill(uint32_t colour, int x, int y, int rw, int rh) {
    if (rw <= 0 || rh <= 0) return;
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
    xcb_rectangle_t r{int16_t(x), int16_t(y), uint16_t(rw), uint16_t(rh)};
    xcb_poly_fill_rectangle(c, pix, gc, 1, &r);
  }

  void drawContent(uint64_t k) {
    const int band = bandHeight(h);
    const double t = double(k) / 30.0;
    fill(hue(t * 0.7), 0, band, w, h - band);
    // Vertical stripes scrolling sideways across the whole height.
    const int stripe = w / 48 > 4 ? w / 48 : 4;
    for (int i = 0; i < 48; i += 2) {
      int x = int((i * stripe + k * 7) % uint64_t(w));
      fill(hue(t + i * 0.3), x, band, stripe, h - band);
    }
    // Blocks moving at different speeds and directions.
    const int bw = w / 10, bh = (h - band) / 8;
    for (int i = 0; i < 40; ++i) {
      int x = int((uint64_t(i) * 211 + k * uint64_t(3 + i % 11)) % uint64_t(w + bw)) - bw;
      int y = band + int((uint64_t(i) * 97 + k * uint64_t(1 + i % 5)) % uint64_t(h - band));
      fill(hue(t * 1.3 + i), x, y, bw, bh);
      fill(rgb(int(k * 5 + i * 40), 255 - int(k * 3), i * 6), x + bw / 4, y + bh / 4, bw / 2, bh / 2);
    }
  }

  void drawCounter(unsigned counter) {
    const int band = bandHeight(h), cell = w / kCells;
    fill(0x000000, 0, 0, w, band);
    std::vector<bool> white = {true, false};
    for (int i = 15; i >= 0; --i) white.push_back(counter >> i & 1);
    const int check = checkNibble(counter);
    for (int i = 3; i >= 0; --i) white.push_back(check >> i & 1);
    for (int i = 0; i < kCells; ++i)
      if (white[size_t(i)]) fill(0xFFFFFF, i * cell, 0, cell, band);
  }

  void present() {
    xcb_copy_area(c, pix, win, gc, 0, 0, 0, 0, uint16_t(w), uint16_t(h));
    xcb_flush(c);
    // A round trip (what xcb_aux_sync does): every request above is done.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string display, logPath;
  double fps = 30, seconds = 0;
  long long frames = 0;
  unsigned start = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--display") display = value();
    else if (a == "--log") logPath = value();
    else if (a == "--fps") fps = std::atof(value());
    else if (a == "--seconds") seconds = std::atof(value());
    else if (a == "--frames") frames = std::atoll(value());
    else if (a == "--start") start = unsigned(std::strtoul(value(), nullptr, 0));
    else {
      usage();
      return 2;
    }
  }
  if (logPath.empty() || !(fps > 0 && fps <= 1000)) {
    usage();
    return 2;
  }
  FILE* log = std::fopen(logPath.c_str(), "w");
  if (!log) {
    std::fprintf(stderr, "counter_painter: cannot write %s: %s\n", logPath.c_str(), std::strerror(errno));
    return 1;
  }
  // Each drawing's line reaches the file at once: the log is read while the
  // painter still runs, and a picture decoded from a drawing still held in a
  // buffer would find no drawing to match.
  setvbuf(log, nullptr, _IOLBF, 0);
  Painter p;
  p.c = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
  if (!p.c || xcb_connection_has_error(p.c)) {
    std::fprintf(stderr, "counter_painter: cannot connect to display %s\n", display.c_str());
    return 1;
  }
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(p.c)).data;
  if (s->root_depth != 24 && s->root_depth != 32)
    std::fprintf(stderr, "counter_painter: root depth %d; colours assume 0xRRGGBB pixels\n", s->root_depth);
  p.w = s->width_in_pixels;
  p.h = s->height_in_pixels;
  p.win = xcb_generate_id(p.c);
  const uint32_t values[] = {0x000000, 1, XCB_EVENT_MASK_EXPOSURE};
  xcb_create_window(p.c, XCB_COPY_FROM_PARENT, p.win, s->root, 0, 0, uint16_t(p.w), uint16_t(p.h), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(p.c, p.win);
  const uint32_t above = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(p.c, p.win, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  xcb_flush(p.c);
  for (int i = 0; i < 2000; ++i) {
    bool exposed = false;
    while (xcb_generic_event_t* e = xcb_poll_for_event(p.c)) {
      if ((e->response_type & 0x7f) == XCB_EXPOSE) exposed = true;
      free(e);
    }
    if (exposed) break;
    timespec d{0, 1000000};
    nanosleep(&d, nullptr);
  }
  p.pix = xcb_generate_id(p.c);
  xcb_create_pixmap(p.c, s->root_depth, p.pix, p.win, uint16_t(p.w), uint16_t(p.h));
  p.gc = xcb_generate_id(p.c);
  const uint32_t gcValues[] = {0, 0};  // no graphics-exposure events from the copies
  xcb_create_gc(p.c, p.gc, p.pix, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, gcValues);

  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  const int64_t period = int64_t(1e9 / fps);
  int64_t next = monotonicNs();
  const int64_t end = seconds > 0 ? next + int64_t(seconds * 1e9) : 0;
  long long drawn = 0, late = 0;
  for (uint64_t k = 0; !gStop; ++k) {
    if (frames > 0 && drawn >= frames) break;
    if (end && next >= end) break;
    const unsigned counter = (start + unsigned(k)) & 0xFFFF;
    p.drawContent(k);
    p.drawCounter(counter);
    p.present();
    if (xcb_connection_has_error(p.c)) {
      std::fprintf(stderr, "counter_painter: the X connection broke\n");
      break;
    }
    std::fprintf(log, "%u %lld\n", counter, (long long)monotonicNs());
    ++drawn;
    next += period;
    const int64_t now = monotonicNs();
    if (now > next + period) {
      // Far behind: start afresh from now instead of drawing a burst.
      late += (now - next) / period;
      next = now;
      continue;
    }
    timespec ts{time_t(next / 1000000000), long(next % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR && !gStop) {
    }
  }
  std::fclose(log);
  std::fprintf(stderr, "counter_painter: %lld pictures drawn at %dx%d, %lld periods missed\n", drawn, p.w, p.h, late);
  xcb_disconnect(p.c);
  return 0;
}
