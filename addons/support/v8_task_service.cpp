#include "support/v8_task_service.h"

#include "support/environment_hook.h"

#include <node.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

namespace kx::addon {

// The task list record (the handle's `data`) together with the handle itself.
// Two owners: the V8TaskService object and libuv's close callback (or the
// failed-init path). The last one to let go frees the block.
struct V8TaskService::Core {
  uv_async_t handle{};
  std::list<Task> tasks;
  uint64_t count = 0;
  mutable std::recursive_mutex lock;
  bool closed = false;             // guarded by lock
  std::atomic<int> senders{0};     // posts between their append and their wake-up
  std::atomic<int> owners{2};
  EnvironmentHook hook;            // closes the queue if the host tears down first

  void Release() {
    if (owners.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  static void OnClosed(uv_handle_t* h) { static_cast<Core*>(h->data)->Release(); }

  // The host tears the environment down before the owner destroyed the queue.
  static void OnEnvironmentCleanup(void* arg) { static_cast<Core*>(arg)->CloseHandle(); }

  void CloseHandle() {
    std::list<Task> dropped;
    {
      std::lock_guard<std::recursive_mutex> guard(lock);
      if (closed) return;
      closed = true;
      dropped.swap(tasks);
      count = 0;
    }
    // New posts now see `closed`; wait for the ones already past the lock so
    // none wakes the handle after uv_close.
    while (senders.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    dropped.clear();  // releases what the tasks captured, outside the lock
    hook.Cancel();  // no context needed: this may run in a garbage-collector finaliser
    if (handle.loop != nullptr) {
      uv_close(reinterpret_cast<uv_handle_t*>(&handle), &Core::OnClosed);
    } else {
      Release();  // never registered: no close callback will come
    }
  }
};

V8TaskService::V8TaskService() : core_(new Core) {
  core_->handle.data = core_;
  // The loop of the environment being called from: the default loop on the
  // host's main thread, the worker's own loop in a worker.
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  uv_loop_t* loop = isolate != nullptr ? node::GetCurrentEventLoop(isolate) : nullptr;
  if (loop == nullptr) loop = uv_default_loop();
  if (uv_async_init(loop, &core_->handle, &V8TaskService::RunTasks) != 0) {
    // A queue that can never drain would only collect tasks: refuse them.
    core_->handle.loop = nullptr;
    core_->closed = true;
    core_->Release();
    return;
  }
  core_->hook.Arm(isolate, &Core::OnEnvironmentCleanup, core_);
}

V8TaskService::~V8TaskService() {
  Close();
  core_->Release();
}

void V8TaskService::Close() { core_->CloseHandle(); }

bool V8TaskService::IsClosed() const {
  std::lock_guard<std::recursive_mutex> guard(core_->lock);
  return core_->closed;
}

void V8TaskService::PostTask(Task task) {
  Core* core = core_;
  {
    std::lock_guard<std::recursive_mutex> guard(core->lock);
    if (!core->closed) {
      core->tasks.push_back(std::move(task));
      ++core->count;
      core->senders.fetch_add(1, std::memory_order_relaxed);
      task = nullptr;
    }
  }
  if (task) return;  // closed: the task (and what it holds) dies here
  uv_async_send(&core->handle);
  core->senders.fetch_sub(1, std::memory_order_release);
}

void V8TaskService::RunTasks(uv_async_t* handle) {
  auto* core = static_cast<Core*>(handle->data);
  std::list<Task> batch;
  {
    std::lock_guard<std::recursive_mutex> guard(core->lock);
    if (core->closed) return;
    batch.splice(batch.end(), core->tasks);
    core->count = 0;
  }
  // A closing task cannot free the block under us: the close callback that
  // releases it runs in a later phase of the loop, after this drain returns.
  while (!batch.empty()) {
    try {
      // Tasks make JavaScript values; each gets its own handle scope, since
      // a libuv callback runs outside any.
      std::optional<v8::HandleScope> scope;
      if (v8::Isolate* isolate = v8::Isolate::GetCurrent()) scope.emplace(isolate);
      Task& task = batch.front();
      if (!task) throw std::bad_function_call();
      task();
    } catch (...) {
      // A failed task ends only itself.
    }
    batch.pop_front();
    std::lock_guard<std::recursive_mutex> guard(core->lock);
    if (core->closed) break;  // the rest may refer to a destroyed owner
  }
}

}  // namespace kx::addon
