#pragma once
// AvahiRunLoopPoll: Avahi's event-loop abstraction (AvahiPoll) served by a
// RunLoop, so that the Avahi client's descriptor waits and timers run on that
// loop and every browser, resolver and entry-group callback arrives there. No
// thread of Avahi's own is started.
//
// Descriptor waits use the loop's reactor (level-triggered: a wait is armed
// again after each callback for as long as Avahi wants the event). Avahi's
// time-outs are absolute wall-clock times; they run on real time even when
// the loop's own timers are in virtual time, since they pace the D-Bus
// connection to the daemon and not our protocol.
//
// Create, use and destroy it on the loop's thread only; free every Avahi
// object that uses it first.
#include <avahi-common/watch.h>

#include <memory>

namespace kx {

class RunLoop;

class AvahiRunLoopPoll {
 public:
  explicit AvahiRunLoopPoll(RunLoop& loop);
  ~AvahiRunLoopPoll();
  AvahiRunLoopPoll(const AvahiRunLoopPoll&) = delete;
  AvahiRunLoopPoll& operator=(const AvahiRunLoopPoll&) = delete;

  const AvahiPoll* poll() const { return &api_; }
  RunLoop& loop() { return loop_; }

 private:
  RunLoop& loop_;
  AvahiPoll api_{};
};

}  // namespace kx
