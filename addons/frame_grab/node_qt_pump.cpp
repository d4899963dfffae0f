#include "frame_grab/node_qt_pump.h"

#include <glib.h>
#include <poll.h>
#include <uv.h>
#include <xcb/xcb.h>

#include <QAbstractEventDispatcher>
#include <QGuiApplication>

#include <algorithm>
#include <vector>

#include "frame_grab/qt_host.h"

namespace frame_grab {
namespace {

// Only for an event dispatcher the pump cannot ask what it waits on.
constexpr uint64_t kFallbackIntervalMs = 5;

// One descriptor Qt's event dispatcher would sleep on.
struct Pump;
struct Watch {
  uv_poll_t handle{};
  Pump* pump = nullptr;
  int fd = -1;
  int events = 0;
  bool seen = false;
};

struct Pump {
  uv_loop_t* loop = nullptr;
  // Qt's next due timer (or the fallback's tick).
  uv_timer_t timer{};
  // Runs each time the host's loop is about to sleep: it asks Qt what it
  // waits on and arms the timer and the watches for exactly that.
  uv_prepare_t prepare{};
  // The GLib context of Qt's dispatcher (Qt's default on Linux), null when
  // Qt runs another dispatcher.
  GMainContext* context = nullptr;
  std::vector<GPollFD> fds;
  std::vector<Watch*> watches;
  xcb_connection_t* x = nullptr;
  // Fallback: the X connection's descriptor and a fixed tick.
  uv_poll_t xpoll{};
  bool hasXPoll = false;
  bool running = false;
  bool holdsLoop = false;
  bool closed = false;
};
Pump* g_pump = nullptr;
uint64_t g_turns = 0;

void update(Pump* p);

void runQt(Pump* p) {
  g_turns++;
  QtHost::pumpOnce();
  update(p);
}

void onTick(uv_timer_t* t) { runQt(static_cast<Pump*>(t->data)); }
void onWatch(uv_poll_t* h, int, int) { runQt(static_cast<Watch*>(h->data)->pump); }
void onXPoll(uv_poll_t* h, int, int) { runQt(static_cast<Pump*>(h->data)); }

void setRef(uv_handle_t* h, bool ref) {
  if (ref) {
    uv_ref(h);
  } else {
    uv_unref(h);
  }
}

void applyRefs(Pump* p) {
  // Shown windows hold the host's loop; clipboard ownership alone does not.
  setRef(reinterpret_cast<uv_handle_t*>(&p->timer), p->holdsLoop);
  for (Watch* w : p->watches) setRef(reinterpret_cast<uv_handle_t*>(&w->handle), p->holdsLoop);
  if (p->hasXPoll) uv_unref(reinterpret_cast<uv_handle_t*>(&p->xpoll));
}

void closeWatch(Watch* w) {
  uv_poll_stop(&w->handle);
  uv_close(reinterpret_cast<uv_handle_t*>(&w->handle), [](uv_handle_t* h) { delete static_cast<Watch*>(h->data); });
}

void dropWatches(Pump* p) {
  for (Watch* w : p->watches) closeWatch(w);
  p->watches.clear();
}

// Asks Qt's GLib context what it would sleep on: the descriptors it polls
// (among them the dispatcher's wake-up descriptor, which Qt's X reader thread
// and every posted event signal) and the time to its next due timer. Returns
// that time in ms, -1 for none; false when the context is busy elsewhere.
bool queryQt(Pump* p, int* timeoutMs) {
  if (!g_main_context_acquire(p->context)) return false;
  gint priority = 0;
  g_main_context_prepare(p->context, &priority);
  gint timeout = -1;
  if (p->fds.empty()) p->fds.resize(8);
  int n;
  while ((n = g_main_context_query(p->context, priority, &timeout, p->fds.data(), int(p->fds.size()))) >
         int(p->fds.size())) {
    p->fds.resize(size_t(n));
  }
  g_main_context_release(p->context);
  p->fds.resize(size_t(n));
  *timeoutMs = timeout;
  return true;
}

void arm(Pump* p) {
  // Requests Qt queued from a call of the host's (not from its own events)
  // reach the server before the host sleeps.
  if (p->x) xcb_flush(p->x);
  int timeout = -1;
  if (!queryQt(p, &timeout)) {
    uv_timer_start(&p->timer, onTick, kFallbackIntervalMs, 0);
    return;
  }
  for (Watch* w : p->watches) w->seen = false;
  for (const GPollFD& f : p->fds) {
    int events = 0;
    if (f.events & (G_IO_IN | G_IO_PRI | G_IO_HUP | G_IO_ERR)) events |= UV_READABLE;
    if (f.events & G_IO_OUT) events |= UV_WRITABLE;
    if (!events) continue;
    auto it = std::find_if(p->watches.begin(), p->watches.end(), [&](Watch* w) { return w->fd == f.fd; });
    Watch* w = it == p->watches.end() ? nullptr : *it;
    if (w && w->seen) events |= w->events;  // the same descriptor twice
    if (!w) {
      w = new Watch;
      w->fd = f.fd;
      w->pump = p;
      w->handle.data = w;
      if (uv_poll_init(p->loop, &w->handle, f.fd) != 0) {
        // Not a descriptor epoll takes: look again after a short while.
        delete w;
        timeout = timeout < 0 ? int(kFallbackIntervalMs) : std::min(timeout, int(kFallbackIntervalMs));
        continue;
      }
      p->watches.push_back(w);
      setRef(reinterpret_cast<uv_handle_t*>(&w->handle), p->holdsLoop);
    }
    w->seen = true;
    if (events != w->events) {
      w->events = events;
      uv_poll_start(&w->handle, events, onWatch);
    }
  }
  // Descriptors Qt no longer polls.
  for (auto it = p->watches.begin(); it != p->watches.end();) {
    if ((*it)->seen) {
      ++it;
      continue;
    }
    closeWatch(*it);
    it = p->watches.erase(it);
  }
  if (timeout < 0) {
    uv_timer_stop(&p->timer);
  } else {
    uv_timer_start(&p->timer, onTick, uint64_t(timeout), 0);
  }
}

void onPrepare(uv_prepare_t* h) {
  auto* p = static_cast<Pump*>(h->data);
  if (p->closed || !p->running || !p->context) return;
  arm(p);
}

void start(Pump* p) {
  if (p->closed || p->running) return;
  p->running = true;
  if (p->context) {
    // One turn right away; the loop's next prepare arms for what follows.
    uv_timer_start(&p->timer, onTick, 0, 0);
  } else {
    uv_timer_start(&p->timer, onTick, kFallbackIntervalMs, kFallbackIntervalMs);
    if (p->hasXPoll) uv_poll_start(&p->xpoll, UV_READABLE, onXPoll);
  }
}

void stop(Pump* p) {
  if (!p->running) return;
  p->running = false;
  uv_timer_stop(&p->timer);
  if (p->hasXPoll) uv_poll_stop(&p->xpoll);
  // Their descriptors may close while Qt rests; the next start asks again.
  dropWatches(p);
}

void update(Pump* p) {
  if (p->closed) return;
  bool windows = QtHost::hasLiveWindows();
  bool clipboard = QtHost::ownsClipboard();
  if (!windows && !clipboard) {
    stop(p);
    return;
  }
  start(p);
  p->holdsLoop = windows;
  applyRefs(p);
}

void onClosed(uv_handle_t*) {}

void teardown(void*) {
  Pump* p = g_pump;
  if (!p) return;
  p->closed = true;
  QtHost::setWakeHandler(nullptr);
  uv_timer_stop(&p->timer);
  uv_close(reinterpret_cast<uv_handle_t*>(&p->timer), onClosed);
  uv_prepare_stop(&p->prepare);
  uv_close(reinterpret_cast<uv_handle_t*>(&p->prepare), onClosed);
  dropWatches(p);
  if (p->hasXPoll) {
    uv_poll_stop(&p->xpoll);
    uv_close(reinterpret_cast<uv_handle_t*>(&p->xpoll), onClosed);
  }
  QtHost::shutdown();
  // The handles are closed at the end of this loop turn; the block stays
  // allocated (a few bytes for the life of the process) since the close
  // callbacks may run after this hook returns.
  g_pump = nullptr;
}

// Qt on Linux runs its events on GLib's default context unless told not to
// (QT_NO_GLIB). Checked, not assumed: a wake-up of Qt's dispatcher must make
// one of the context's descriptors readable, or the pump would sleep through
// X input; without that the pump falls back to a fixed tick.
GMainContext* qtGlibContext() {
  QAbstractEventDispatcher* d = QCoreApplication::eventDispatcher();
  if (!d || !d->inherits("QEventDispatcherGlib")) return nullptr;
  GMainContext* c = g_main_context_default();
  if (!g_main_context_acquire(c)) return nullptr;
  gint priority = 0;
  g_main_context_prepare(c, &priority);
  gint timeout = -1;
  std::vector<GPollFD> fds(16);
  int n = g_main_context_query(c, G_MAXINT, &timeout, fds.data(), int(fds.size()));
  g_main_context_release(c);
  fds.resize(size_t(std::min(n, int(fds.size()))));
  d->wakeUp();
  std::vector<pollfd> pfds;
  for (const GPollFD& f : fds) pfds.push_back({f.fd, short(POLLIN), 0});
  bool woke = !pfds.empty() && ::poll(pfds.data(), nfds_t(pfds.size()), 0) > 0;
  // Takes the wake-up back.
  QtHost::pumpOnce();
  return woke ? c : nullptr;
}

}  // namespace

uint64_t pumpTurns() { return g_turns; }

bool attachQtToNode(v8::Isolate* isolate) {
  if (!QtHost::ensure()) return false;
  if (g_pump) return true;
  auto* p = new Pump;
  p->loop = node::GetCurrentEventLoop(isolate);
  uv_timer_init(p->loop, &p->timer);
  p->timer.data = p;
  uv_prepare_init(p->loop, &p->prepare);
  p->prepare.data = p;
  uv_prepare_start(&p->prepare, onPrepare);
  uv_unref(reinterpret_cast<uv_handle_t*>(&p->prepare));
  if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) p->x = x11->connection();
  p->context = qtGlibContext();
  if (!p->context && p->x) {
    int fd = xcb_get_file_descriptor(p->x);
    if (fd >= 0 && uv_poll_init(p->loop, &p->xpoll, fd) == 0) {
      p->hasXPoll = true;
      p->xpoll.data = p;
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
