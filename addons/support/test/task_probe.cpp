// Test-only add-on that drives V8TaskService from native threads.
//
//   const { TaskProbe, released } = require(process.env.KX_ADDON_TASK_PROBE);
//   const probe = new TaskProbe((thread, seq) => { ... });
//
// Every task owns a token whose destruction is counted by released(), so the
// tests can tell that dropped tasks let go of what they captured.
#include <nan.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/js_callback.h"
#include "support/v8_task_service.h"

namespace {

std::atomic<uint64_t> g_released{0};

// A queue and a callback held by statics, as a process-wide add-on holds them:
// their destructors run after the environment is gone and must not touch it.
std::unique_ptr<V8TaskService> g_staticQueue;
kx::addon::JsCallback g_staticCallback;

struct Token {
  ~Token() { g_released.fetch_add(1); }
};

class TaskProbe : public Nan::ObjectWrap {
 public:
  static NAN_MODULE_INIT(Init) {
    v8::Local<v8::FunctionTemplate> tpl = Nan::New<v8::FunctionTemplate>(New);
    tpl->SetClassName(Nan::New("TaskProbe").ToLocalChecked());
    tpl->InstanceTemplate()->SetInternalFieldCount(1);
    Nan::SetPrototypeMethod(tpl, "postFromThreads", PostFromThreads);
    Nan::SetPrototypeMethod(tpl, "postChain", PostChain);
    Nan::SetPrototypeMethod(tpl, "postEmpty", PostEmpty);
    Nan::SetPrototypeMethod(tpl, "closeWhilePosting", CloseWhilePosting);
    Nan::SetPrototypeMethod(tpl, "close", Close);
    Nan::SetPrototypeMethod(tpl, "postAfterClose", PostAfterClose);
    Nan::Set(target, Nan::New("TaskProbe").ToLocalChecked(),
             Nan::GetFunction(tpl).ToLocalChecked());
    Nan::SetMethod(target, "released", Released);
    Nan::SetMethod(target, "holdStaticQueue", HoldStaticQueue);
  }

 private:
  TaskProbe() : service_(std::make_unique<V8TaskService>()) {}
  ~TaskProbe() override { service_.reset(); }

  // Runs on the loop thread: report (thread, seq) to JavaScript.
  void Report(int thread, int seq) {
    v8::Local<v8::Value> argv[] = {Nan::New(thread), Nan::New(seq)};
    callback_.Call(2, argv);
  }

  // A task that reports, or throws when `fail` is set.
  V8TaskService::Task MakeTask(int thread, int seq, bool fail) {
    auto token = std::make_shared<Token>();
    return [this, token, thread, seq, fail] {
      if (fail) throw std::runtime_error("task failure");
      Report(thread, seq);
    };
  }

  static TaskProbe* Self(Nan::NAN_METHOD_ARGS_TYPE info) {
    return Nan::ObjectWrap::Unwrap<TaskProbe>(info.Holder());
  }

  static NAN_METHOD(New) {
    if (!info.IsConstructCall() || !info[0]->IsFunction()) {
      return Nan::ThrowTypeError("new TaskProbe(callback)");
    }
    auto* probe = new TaskProbe();
    probe->callback_.Set(info[0].As<v8::Function>(), "kx:TaskProbe");
    probe->Wrap(info.This());
    info.GetReturnValue().Set(info.This());
  }

  // postFromThreads(threads, perThread, throwEvery = 0): every thread posts
  // perThread tasks with seq 0.. ; with throwEvery n, each n-th task throws.
  // All threads are joined before the call returns, so everything is pending
  // before the loop can wake.
  static NAN_METHOD(PostFromThreads) {
    TaskProbe* self = Self(info);
    int threads = Nan::To<int32_t>(info[0]).FromMaybe(1);
    int perThread = Nan::To<int32_t>(info[1]).FromMaybe(1);
    int throwEvery = Nan::To<int32_t>(info[2]).FromMaybe(0);
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([self, t, perThread, throwEvery, &go] {
        while (!go.load()) std::this_thread::yield();
        for (int s = 0; s < perThread; ++s) {
          bool fail = throwEvery > 0 && (s % throwEvery) == throwEvery - 1;
          self->service_->PostTask(self->MakeTask(t, s, fail));
        }
      });
    }
    go.store(true);
    for (auto& th : pool) th.join();
  }

  // Task A (seq 0) posts task C (seq 2) when it runs; task B (seq 1) is posted
  // right after A. C must come after B.
  static NAN_METHOD(PostChain) {
    TaskProbe* self = Self(info);
    self->service_->PostTask([self] {
      self->Report(-1, 0);
      self->service_->PostTask([self] { self->Report(-1, 2); });
    });
    self->service_->PostTask([self] { self->Report(-1, 1); });
  }

  // An empty callable counts as a failed task; the one behind it still runs.
  static NAN_METHOD(PostEmpty) {
    TaskProbe* self = Self(info);
    self->service_->PostTask(V8TaskService::Task{});
    self->service_->PostTask(self->MakeTask(-2, 0, false));
  }

  // Threads keep posting while the queue is closed under them; the call
  // returns after they stopped. Returns how many posts were made.
  static NAN_METHOD(CloseWhilePosting) {
    TaskProbe* self = Self(info);
    int threads = Nan::To<int32_t>(info[0]).FromMaybe(3);
    std::atomic<bool> stop{false};
    std::atomic<int> posted{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([self, t, &stop, &posted] {
        for (int s = 0; !stop.load(); ++s) {
          self->service_->PostTask(self->MakeTask(t, s, false));
          posted.fetch_add(1);
        }
      });
    }
    while (posted.load() < 1000 * threads) std::this_thread::yield();
    self->service_->Close();
    int atClose = posted.load();
    while (posted.load() < atClose + 100 * threads) std::this_thread::yield();
    stop.store(true);
    for (auto& th : pool) th.join();
    info.GetReturnValue().Set(Nan::New(posted.load()));
  }

  static NAN_METHOD(Close) { Self(info)->service_->Close(); }

  static NAN_METHOD(PostAfterClose) {
    TaskProbe* self = Self(info);
    self->service_->PostTask(self->MakeTask(-3, 0, false));
  }

  // holdStaticQueue(callback): a static queue with pending tasks that would
  // call the static callback, never closed by JavaScript.
  static NAN_METHOD(HoldStaticQueue) {
    if (!info[0]->IsFunction()) return Nan::ThrowTypeError("holdStaticQueue(callback)");
    g_staticCallback.Set(info[0].As<v8::Function>());
    g_staticQueue = std::make_unique<V8TaskService>();
    for (int i = 0; i < 10; ++i) {
      g_staticQueue->PostTask([i] {
        v8::Local<v8::Value> argv[] = {Nan::New(i)};
        g_staticCallback.Call(1, argv);
      });
    }
  }

  static NAN_METHOD(Released) {
    info.GetReturnValue().Set(Nan::New(static_cast<double>(g_released.load())));
  }

  std::unique_ptr<V8TaskService> service_;
  kx::addon::JsCallback callback_;
};

}  // namespace

// Worker-enabled, unlike the product add-ons, so that a test can tear down a
// worker's environment while a queue is still open.
NAN_MODULE_WORKER_ENABLED(task_probe, TaskProbe::Init)
