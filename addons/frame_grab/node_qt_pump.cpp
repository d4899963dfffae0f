#include "frame_grab/node_qt_pump.h"

#include <uv.h>
#include <xcb/xcb.h>

#include <QGuiApplication>

#include "frame_grab/qt_host.h"

namespace frame_grab {
namespace {

constexpr uint64_t kPumpIntervalMs = 5;

struct Pump {
  uv_loop_t* loop = nullptr;
  uv_timer_t timer{};
  uv_poll_t poll{};
  bool hasPoll = false;
  bool running = false;
  bool closed = false;
};
Pump* g_pump = nullptr;

void update(Pump* p);

void onTick(uv_timer_t* t) {
  QtHost::pumpOnce();
  update(static_cast<Pump*>(t->data));
}

void onPoll(uv_poll_t* h, int, int) {
  QtHost::pumpOnce();
  update(static_cast<Pump*>(h->data));
}

void start(Pump* p) {
  if (p->closed || p->running) return;
  p->running = true;
  uv_timer_start(&p->timer, onTick, kPumpIntervalMs, kPumpIntervalMs);
  if (p->hasPoll) uv_poll_start(&p->poll, UV_READABLE, onPoll);
}

void update(Pump* p) {
  if (p->closed) return;
  bool windows = QtHost::hasLiveWindows();
  bool clipboard = QtHost::ownsClipboard();
  if (!windows && !clipboard) {
    if (p->running) {
      uv_timer_stop(&p->timer);
      if (p->hasPoll) uv_poll_stop(&p->poll);
      p->running = false;
    }
    return;
  }
  start(p);
  if (windows) {
    uv_ref(reinterpret_cast<uv_handle_t*>(&p->timer));
  } else {
    uv_unref(reinterpret_cast<uv_handle_t*>(&p->timer));
  }
  // The poll never holds the loop by itself: the timer decides.
  if (p->hasPoll) uv_unref(reinterpret_cast<uv_handle_t*>(&p->poll));
}

void onClosed(uv_handle_t*) {}

void teardown(void*) {
  Pump* p = g_pump;
  if (!p) return;
  p->closed = true;
  QtHost::setWakeHandler(nullptr);
  uv_timer_stop(&p->timer);
  uv_close(reinterpret_cast<uv_handle_t*>(&p->timer), onClosed);
  if (p->hasPoll) {
    uv_poll_stop(&p->poll);
    uv_close(reinterpret_cast<uv_handle_t*>(&p->poll), onClosed);
  }
  QtHost::shutdown();
  // The handles are closed at the end of this loop turn; the block stays
  // allocated (a few bytes for the life of the process) since the close
  // callbacks may run after this hook returns.
  g_pump = nullptr;
}

}  // namespace

bool attachQtToNode(v8::Isolate* isolate) {
  if (!QtHost::ensure()) return false;
  if (g_pump) return true;
  auto* p = new Pump;
  p->loop = node::GetCurrentEventLoop(isolate);
  uv_timer_init(p->loop, &p->timer);
  p->timer.data = p;
  if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
    int fd = x11->connection() ? xcb_get_file_descriptor(x11->connection()) : -1;
    if (fd >= 0 && uv_poll_init(p->loop, &p->poll, fd) == 0) {
      p->hasPoll = true;
      p->poll.data = p;
    }
  }
  g_pump = p;
  QtHost::setWakeHandler([] {
    if (g_pump) update(g_pump);
  });
  node::AddEnvironmentCleanupHook(isolate, teardown, nullptr);
  return true;
}

}  // namespace frame_grab
