#pragma once
// V8TaskService: the one road from any native thread to the JavaScript thread.
//
// Framework threads never touch V8. They hand a task (a callable owning copies
// of what it needs) to PostTask; the host's loop thread later runs the tasks
// one by one, in the order their posts took the lock, and only there are
// JavaScript values made and callbacks called.
//
// Lifetime rules, which the add-ons rely on:
// - Construction, Close and destruction happen on the loop thread; PostTask
//   may be called from any thread, the loop thread included.
// - The uv_async_t lives in a heap block that is freed only after libuv's close
//   callback has run (libuv touches a closing handle until then) and after this
//   object is gone, whichever comes last.
// - Close (called by the destructor, or by the environment clean-up hook when
//   the host tears the environment down first) drops the pending tasks without
//   running them; posts that arrive afterwards are dropped too, so a framework
//   thread that still holds the queue never reaches a dead loop. Close waits for
//   posts that are between their append and their wake-up, so the handle is
//   never woken after it was closed.
// - A task that closes the queue (directly or by destroying the object that
//   owns it) stops the running drain: the tasks behind it are dropped.
// - The handle stays referenced while open: an open queue keeps the host's loop
//   alive, so its owner closes it when done.
#include <uv.h>

#include <functional>

namespace kx::addon {

class V8TaskService {
 public:
  using Task = std::function<void()>;

  V8TaskService();
  ~V8TaskService();
  V8TaskService(const V8TaskService&) = delete;
  V8TaskService& operator=(const V8TaskService&) = delete;

  // Appends the task and wakes the loop; never runs the task itself. A task
  // posted after Close is destroyed at once.
  void PostTask(Task task);

  // Closes the handle and drops what is pending. Idempotent; loop thread only.
  void Close();
  bool IsClosed() const;

  // The handle's callback: runs everything pending when it starts, oldest
  // first, outside the lock. A task that throws ends only itself.
  static void RunTasks(uv_async_t* handle);

 private:
  struct Core;
  Core* core_;
};

}  // namespace kx::addon

// The add-ons name the queue without a namespace, as their classes do.
using kx::addon::V8TaskService;
