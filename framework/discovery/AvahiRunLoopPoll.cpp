// Asio recycles handler memory between translation units on one thread; it
// must allocate and free it the same way everywhere. Whether it uses
// aligned_alloc depends on which header came first, and the run loop's own
// unit includes Asio before any standard header (plain new and delete):
// this unit does the same whatever its include order.
#ifndef ASIO_DISABLE_STD_ALIGNED_ALLOC
#define ASIO_DISABLE_STD_ALIGNED_ALLOC 1
#endif
#include "discovery/AvahiRunLoopPoll.h"

#include <poll.h>
#include <sys/time.h>

#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>

#include "base/run_loop.h"

// Avahi's opaque handles, defined here.
struct AvahiWatch {
  struct State {
    explicit State(asio::io_context& io, int fd) : descriptor(io, fd) {}
    asio::posix::stream_descriptor descriptor;
    int fd = -1;
    AvahiWatchEvent events = AvahiWatchEvent(0);
    AvahiWatchEvent revents = AvahiWatchEvent(0);
    AvahiWatchCallback callback = nullptr;
    void* userdata = nullptr;
    bool alive = true;
    uint64_t generation = 0;
  };
  std::shared_ptr<State> state;
};

struct AvahiTimeout {
  struct State {
    explicit State(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
    AvahiTimeoutCallback callback = nullptr;
    void* userdata = nullptr;
    bool alive = true;
    uint64_t generation = 0;
  };
  std::shared_ptr<State> state;
};

namespace kx {
namespace {

RunLoop& loopOf(const AvahiPoll* api) { return static_cast<AvahiRunLoopPoll*>(api->userdata)->loop(); }

void armWatch(AvahiWatch* w);
void armDirection(AvahiWatch* w, AvahiWatchEvent event);

bool readyNow(int fd, AvahiWatchEvent event) {
  struct pollfd p = {fd, short(event == AVAHI_WATCH_OUT ? POLLOUT : POLLIN), 0};
  return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

void fire(AvahiWatch* w, const std::shared_ptr<AvahiWatch::State>& state, uint64_t generation, AvahiWatchEvent event) {
  if (!state->alive || state->generation != generation) return;
  state->revents = event;
  state->callback(w, state->fd, event, state->userdata);
  // The callback may have freed or updated the watch: only an unchanged,
  // living watch is armed again for this direction.
  if (!state->alive || state->generation != generation) return;
  state->revents = AvahiWatchEvent(0);
  if (state->events & event) armDirection(w, event);
}

// The reactor reports edges: data left unread by a callback would never be
// reported again, so readiness is checked before waiting, and once more after
// the wait is queued (an edge between the two checks would be lost otherwise).
void armDirection(AvahiWatch* w, AvahiWatchEvent event) {
  auto state = w->state;
  const uint64_t generation = state->generation;
  auto io = state->descriptor.get_executor();
  if (readyNow(state->fd, event)) {
    asio::post(io, [w, state, generation, event] { fire(w, state, generation, event); });
    return;
  }
  auto fired = std::make_shared<bool>(false);
  const auto type = event == AVAHI_WATCH_OUT ? asio::posix::stream_descriptor::wait_write
                    : event == AVAHI_WATCH_ERR ? asio::posix::stream_descriptor::wait_error
                                                : asio::posix::stream_descriptor::wait_read;
  state->descriptor.async_wait(type, [w, state, generation, event, fired](const std::error_code& ec) {
    if (ec || *fired) return;
    *fired = true;
    fire(w, state, generation, event);
  });
  if (event != AVAHI_WATCH_ERR && readyNow(state->fd, event)) {
    asio::post(io, [w, state, generation, event, fired] {
      if (*fired) return;
      *fired = true;
      fire(w, state, generation, event);
    });
  }
}

void armWatch(AvahiWatch* w) {
  auto& s = *w->state;
  ++s.generation;
  std::error_code ignored;
  s.descriptor.cancel(ignored);
  if (s.events & AVAHI_WATCH_IN) armDirection(w, AVAHI_WATCH_IN);
  if (s.events & AVAHI_WATCH_OUT) armDirection(w, AVAHI_WATCH_OUT);
  // Errors and hang-ups show as readiness to read, which is how the D-Bus
  // glue notices them.
  if (!(s.events & (AVAHI_WATCH_IN | AVAHI_WATCH_OUT)) && (s.events & (AVAHI_WATCH_ERR | AVAHI_WATCH_HUP)))
    armDirection(w, AVAHI_WATCH_ERR);
}

AvahiWatch* watchNew(const AvahiPoll* api, int fd, AvahiWatchEvent event, AvahiWatchCallback callback,
                     void* userdata) {
  auto* w = new AvahiWatch;
  w->state = std::make_shared<AvahiWatch::State>(loopOf(api).io(), fd);
  w->state->fd = fd;
  w->state->events = event;
  w->state->callback = callback;
  w->state->userdata = userdata;
  armWatch(w);
  return w;
}

void watchUpdate(AvahiWatch* w, AvahiWatchEvent event) {
  w->state->events = event;
  armWatch(w);
}

AvahiWatchEvent watchGetEvents(AvahiWatch* w) { return w->state->revents; }

void watchFree(AvahiWatch* w) {
  auto& s = *w->state;
  s.alive = false;
  std::error_code ignored;
  s.descriptor.cancel(ignored);
  // The descriptor belongs to Avahi: never close it here.
  (void)s.descriptor.release();
  delete w;
}

void armTimeout(AvahiTimeout* t, const struct timeval* tv) {
  auto state = t->state;
  const uint64_t generation = ++state->generation;
  state->timer.cancel();
  if (!tv) return;
  struct timeval now;
  gettimeofday(&now, nullptr);
  int64_t delayUs = (int64_t(tv->tv_sec) - now.tv_sec) * 1000000 + (int64_t(tv->tv_usec) - now.tv_usec);
  if (delayUs < 0) delayUs = 0;
  state->timer.expires_after(std::chrono::microseconds(delayUs));
  state->timer.async_wait([t, state, generation](const std::error_code& ec) {
    if (ec || !state->alive || state->generation != generation) return;
    // Fires once; Avahi re-arms it with an update when it wants more.
    ++state->generation;
    state->callback(t, state->userdata);
  });
}

AvahiTimeout* timeoutNew(const AvahiPoll* api, const struct timeval* tv, AvahiTimeoutCallback callback,
                         void* userdata) {
  auto* t = new AvahiTimeout;
  t->state = std::make_shared<AvahiTimeout::State>(loopOf(api).io());
  t->state->callback = callback;
  t->state->userdata = userdata;
  armTimeout(t, tv);
  return t;
}

void timeoutUpdate(AvahiTimeout* t, const struct timeval* tv) { armTimeout(t, tv); }

void timeoutFree(AvahiTimeout* t) {
  t->state->alive = false;
  t->state->timer.cancel();
  delete t;
}

}  // namespace

AvahiRunLoopPoll::AvahiRunLoopPoll(RunLoop& loop) : loop_(loop) {
  api_.userdata = this;
  api_.watch_new = watchNew;
  api_.watch_update = watchUpdate;
  api_.watch_get_events = watchGetEvents;
  api_.watch_free = watchFree;
  api_.timeout_new = timeoutNew;
  api_.timeout_update = timeoutUpdate;
  api_.timeout_free = timeoutFree;
}

AvahiRunLoopPoll::~AvahiRunLoopPoll() = default;

}  // namespace kx
