/*
 * Lists, names and controls PulseAudio outputs (sinks) and inputs (sources), and records from a
 * source, all over one shared connection on a threaded main loop. PulseAudioSystem::connection
 * connects lazily and replaces a connection whose context is no longer ready. Each query runs
 * inside PulseConnection::locked, where an introspection request is started and then awaited for
 * at most five seconds. Device ids are the server index plus one, so 0 means none, with
 * kSourceFlag set for non-monitor sources. Sink and server events reach a Listeners object, which
 * runs callbacks on its own serial queue; capture streams post copied blocks to the caller's
 * queue.
 */
#include "platform/pulse_audio.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <utility>

#include "log/ZWNLog.h"

namespace kx::platform {

namespace {

constexpr const char* kAudioErrorDomain = "KXAudioErrorDomain";
// Five seconds in microseconds, the unit of PulseAudio's rttime events.
constexpr pa_usec_t kRequestTimeout = 5 * PA_USEC_PER_SEC;
// Captured blocks waiting for the capture queue; beyond this the newest is
// dropped so a stalled consumer cannot make memory grow without bound.
constexpr int kMaxPendingBlocks = 64;

// A snapshot of one sink from a list query. The per-channel volume is kept so a later set keeps
// the channel count.
struct SinkRecord {
  uint32_t index = 0;
  std::string name;
  std::string description;
  pa_cvolume volume{};
  bool muted = false;
  bool hardware = false;
};

struct SourceRecord {
  uint32_t index = 0;
  std::string name;
  std::string description;
  // PA_INVALID_INDEX for a real input; otherwise the index of the sink this source monitors.
  uint32_t monitorOfSink = PA_INVALID_INDEX;
};

}  // namespace

// Callbacks receive this object's raw address, so it must outlive every operation and stream that
// uses its context.
struct PulseConnection {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* ctx = nullptr;
  std::function<void()> onChange;

  ~PulseConnection() {
    // The loop thread is stopped before the context is disconnected, so no callback runs during
    // teardown. The loop is freed last because the context was built on its API.
    if (loop) pa_threaded_mainloop_stop(loop);
    if (ctx) {
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
    }
    if (loop) pa_threaded_mainloop_free(loop);
  }

  bool ready() {
    pa_threaded_mainloop_lock(loop);
    // Read under the loop's lock because the loop thread changes the state.
    bool ok = pa_context_get_state(ctx) == PA_CONTEXT_READY;
    pa_threaded_mainloop_unlock(loop);
    return ok;
  }

  // Under the loop's lock: waits for an operation, at most kRequestTimeout.
  bool await(pa_operation* op) {
    // A null operation means the request was not sent, which counts as failure.
    if (!op) return false;
    std::atomic<bool> timedOut{false};
    struct Ctx {
      pa_threaded_mainloop* loop;
      std::atomic<bool>* flag;
    } c{loop, &timedOut};
    // c lives on this stack frame; the event is freed before await returns, so its callback cannot
    // fire after c is gone. Reply callbacks also signal, so the loop re-checks after each reply.
    pa_time_event* te = pa_context_rttime_new(
        ctx, pa_rtclock_now() + kRequestTimeout,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* u) {
          auto* cc = static_cast<Ctx*>(u);
          cc->flag->store(true);
          pa_threaded_mainloop_signal(cc->loop, 0);
        },
        &c);
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && !timedOut) pa_threaded_mainloop_wait(loop);
    const bool ok = pa_operation_get_state(op) == PA_OPERATION_DONE;
    // A failed or timed-out operation is cancelled, so its callback, which points at the caller's
    // stack data, does not run later.
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (te) pa_threaded_mainloop_get_api(loop)->time_free(te);
    return ok;
  }

  template <class F>
  auto locked(F&& f) {
    pa_threaded_mainloop_lock(loop);
    struct Unlock {
      pa_threaded_mainloop* l;
      ~Unlock() { pa_threaded_mainloop_unlock(l); }
    } u{loop};
    return f();
  }

  // Wakes threads blocked in pa_threaded_mainloop_wait; 0 means the loop thread does not wait for
  // them to accept.
  static void signal(void* u) { pa_threaded_mainloop_signal(static_cast<PulseConnection*>(u)->loop, 0); }

  // Under the lock.
  bool sinks(std::vector<SinkRecord>& out) {
    // Cleared first so a retry does not append to earlier results. The callback runs once per sink
    // and a last time with eol set, which wakes await.
    out.clear();
    struct D {
      PulseConnection* c;
      std::vector<SinkRecord>* out;
    } d{this, &out};
    return await(pa_context_get_sink_info_list(
        ctx,
        [](pa_context*, const pa_sink_info* i, int eol, void* u) {
          auto* dd = static_cast<D*>(u);
          if (eol || !i) {
            signal(dd->c);
            return;
          }
          SinkRecord r;
          r.index = i->index;
          r.name = i->name ? i->name : "";
          r.description = i->description ? i->description : "";
          r.volume = i->volume;
          r.muted = i->mute != 0;
          r.hardware = (i->flags & PA_SINK_HARDWARE) != 0;
          dd->out->push_back(std::move(r));
        },
        &d));
  }

  bool sources(std::vector<SourceRecord>& out) {
    // Same pattern as sinks, for sources.
    out.clear();
    struct D {
      PulseConnection* c;
      std::vector<SourceRecord>* out;
    } d{this, &out};
    return await(pa_context_get_source_info_list(
        ctx,
        [](pa_context*, const pa_source_info* i, int eol, void* u) {
          auto* dd = static_cast<D*>(u);
          if (eol || !i) {
            signal(dd->c);
            return;
          }
          SourceRecord r;
          r.index = i->index;
          r.name = i->name ? i->name : "";
          r.description = i->description ? i->description : "";
          r.monitorOfSink = i->monitor_of_sink;
          dd->out->push_back(std::move(r));
        },
        &d));
  }

  // nullopt both on failure and when the server names no default sink.
  std::optional<std::string> defaultSinkName() {
    struct D {
      PulseConnection* c;
      std::optional<std::string> name;
    } d{this, std::nullopt};
    bool ok = await(pa_context_get_server_info(
        ctx,
        [](pa_context*, const pa_server_info* i, void* u) {
          auto* dd = static_cast<D*>(u);
          if (i && i->default_sink_name) dd->name = i->default_sink_name;
          signal(dd->c);
        },
        &d));
    if (!ok) return std::nullopt;
    return d.name;
  }

  // u must point at a pair of connection and flag. The flag becomes true only when the server
  // reports success, and stays false if the wait times out first.
  static void successCallback(pa_context*, int success, void* u) {
    auto* p = static_cast<std::pair<PulseConnection*, bool>*>(u);
    p->second = success != 0;
    signal(p->first);
  }
};

namespace {

// Prefers the readable description, falling back to the server's internal name.
std::string nameOf(const SinkRecord& s) { return s.description.empty() ? s.name : s.description; }
std::string nameOf(const SourceRecord& s) { return s.description.empty() ? s.name : s.description; }

// Uses the default server when server is empty, and never starts a daemon
// (PA_CONTEXT_NOAUTOSPAWN). Returns null on any failure; PulseConnection's destructor releases
// whatever was built.
std::shared_ptr<PulseConnection> connect(const std::string& server, std::function<void()> onChange) {
  auto c = std::make_shared<PulseConnection>();
  c->loop = pa_threaded_mainloop_new();
  if (!c->loop) return nullptr;
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "KXDeskbeamWork");
  c->ctx = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->loop), "KXDeskbeamWork", props);
  pa_proplist_free(props);
  if (!c->ctx) return nullptr;
  c->onChange = std::move(onChange);
  pa_context_set_state_callback(c->ctx, [](pa_context*, void* u) { PulseConnection::signal(u); }, c.get());
  if (pa_context_connect(c->ctx, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return nullptr;
  if (pa_threaded_mainloop_start(c->loop) < 0) return nullptr;
  pa_threaded_mainloop_lock(c->loop);
  // The lock is dropped during each 2 ms sleep so the loop thread can advance the state. The wait
  // ends when ready, when the state has failed or terminated, or after five seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  pa_context_state_t st;
  // The state callback signals; a periodic time event keeps the deadline honest.
  while (true) {
    st = pa_context_get_state(c->ctx);
    if (st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st)) break;
    if (std::chrono::steady_clock::now() > deadline) break;
    pa_threaded_mainloop_unlock(c->loop);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pa_threaded_mainloop_lock(c->loop);
  }
  bool ok = st == PA_CONTEXT_READY;
  if (ok) {
    pa_context_set_subscribe_callback(
        c->ctx,
        [](pa_context*, pa_subscription_event_type_t t, uint32_t, void* u) {
          // Only sink and server events pass, and a change of default sink arrives as a server
          // event. onChange runs on the loop thread.
          auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
          if (facility != PA_SUBSCRIPTION_EVENT_SINK && facility != PA_SUBSCRIPTION_EVENT_SERVER) return;
          auto* cc = static_cast<PulseConnection*>(u);
          if (cc->onChange) cc->onChange();
        },
        c.get());
    // The subscription request is not awaited; its operation reference is dropped at once.
    pa_operation* op = pa_context_subscribe(
        c->ctx, pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER), nullptr, nullptr);
    if (op) pa_operation_unref(op);
  }
  pa_threaded_mainloop_unlock(c->loop);
  if (!ok) return nullptr;
  return c;
}

// ---------------------------------------------------------------------------
// Capture from one source.

class PulseAudioInput final : public AudioInput {
 public:
  PulseAudioInput(std::shared_ptr<PulseConnection> conn, AudioCaptureDevice device)
      : conn_(std::move(conn)), device_(std::move(device)) {}
  // Disconnects the stream before conn_ can be released.
  ~PulseAudioInput() override { stopRunning(); }

  const AudioCaptureDevice& device() const override { return device_; }
  void setSampleHandler(SerialQueue* queue, SampleHandler handler) override {
    queue_ = queue;
    handler_ = std::move(handler);
  }

  // Returns true if already running. Otherwise it records 16-bit little-endian samples from the
  // source named by uniqueID, and waits up to five seconds for the stream, as connect does for the
  // context.
  bool startRunning() override {
    if (stream_) return true;
    return conn_->locked([&] {
      pa_sample_spec spec{PA_SAMPLE_S16LE, AudioSampleBuffer::kSampleRate, AudioSampleBuffer::kChannels};
      stream_ = pa_stream_new(conn_->ctx, "KXScreenRecorder", &spec, nullptr);
      if (!stream_) return false;
      pa_stream_set_state_callback(stream_, [](pa_stream*, void* u) { PulseConnection::signal(u); }, conn_.get());
      pa_stream_set_read_callback(
          stream_, [](pa_stream* s, size_t, void* u) { static_cast<PulseAudioInput*>(u)->readAvailable(s); }, this);
      pa_buffer_attr attr;
      // Every field becomes (uint32_t)-1, which lets the server choose, except fragsize below.
      std::memset(&attr, 0xff, sizeof attr);
      // About 10 ms per block keeps the encoder fed evenly.
      attr.fragsize = uint32_t(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &spec));
      if (pa_stream_connect_record(stream_, device_.uniqueID.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
        pa_stream_unref(stream_);
        stream_ = nullptr;
        return false;
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      pa_stream_state_t st;
      while (true) {
        st = pa_stream_get_state(stream_);
        if (st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st)) break;
        if (std::chrono::steady_clock::now() > deadline) break;
        pa_threaded_mainloop_unlock(conn_->loop);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        pa_threaded_mainloop_lock(conn_->loop);
      }
      if (st != PA_STREAM_READY) {
        // The read callback is cleared before disconnecting, so it cannot reach this object after
        // the stream is released.
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
        return false;
      }
      return true;
    });
  }

  void stopRunning() override {
    if (!stream_) return;
    {
      conn_->locked([&] {
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
        return 0;
      });
    }
    // On a serial queue, this empty synchronous task returns only after blocks already posted have
    // run.
    if (queue_) queue_->sync([] {});
  }

 private:
  // On the loop thread, under its lock.
  void readAvailable(pa_stream* s) {
    const void* data = nullptr;
    size_t bytes = 0;
    // Each peek yields one fragment, and pa_stream_drop must follow each successful peek, or the
    // next peek sees the same fragment.
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      // While kMaxPendingBlocks are queued, fragments are dropped unread. pending_ is shared with
      // the posted task, so the count stays valid if this input is destroyed first.
      if (data && queue_ && handler_ && pending_->load() < kMaxPendingBlocks) {
        auto block = std::make_shared<AudioSampleBuffer>();
        // An odd trailing byte is discarded by the integer division.
        block->samples.resize(bytes / sizeof(int16_t));
        std::memcpy(block->samples.data(), data, block->samples.size() * sizeof(int16_t));
        // Stamped in seconds from the steady clock at read time.
        block->presentationTime =
            std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        pending_->fetch_add(1);
        auto pending = pending_;
        auto handler = handler_;
        queue_->post([pending, handler, block] {
          pending->fetch_sub(1);
          handler(block);
        });
      }
      pa_stream_drop(s);  // a hole (no data) is dropped too
    }
  }

  std::shared_ptr<PulseConnection> conn_;
  AudioCaptureDevice device_;
  SerialQueue* queue_ = nullptr;
  SampleHandler handler_;
  pa_stream* stream_ = nullptr;
  std::shared_ptr<std::atomic<int>> pending_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace

// ---------------------------------------------------------------------------

struct PulseAudioSystem::Listeners {
  // The connection's change callback holds only a weak reference to this object, so an event after
  // the system is gone is ignored.
  std::mutex mutex;
  uint64_t next = 1;
  std::map<uint64_t, ChangeListener> map;
  SerialQueue queue{"PulseAudioChangeQueue"};
  void fire() {
    // Callbacks are copied under the mutex and run outside it, so a listener may add or remove
    // listeners. One removed before the copy is not called.
    queue.post([this] {
      std::vector<ChangeListener> copy;
      {
        std::lock_guard lock(mutex);
        for (auto& [k, l] : map) copy.push_back(l);
      }
      for (auto& l : copy) l();
    });
  }
};

PulseAudioSystem::PulseAudioSystem(std::string server)
    : server_(std::move(server)), listeners_(std::make_shared<Listeners>()) {}

PulseAudioSystem::~PulseAudioSystem() {
  // conn_ is released under the lock, so its loop thread has stopped when the destructor body
  // ends.
  std::lock_guard lock(mutex_);
  conn_.reset();
}

std::shared_ptr<PulseConnection> PulseAudioSystem::connection() {
  std::lock_guard lock(mutex_);
  // A context no longer ready is dropped and replaced. If the new attempt fails, conn_ stays null,
  // the error is logged, and the next call retries.
  if (conn_ && conn_->ready()) return conn_;
  conn_.reset();
  std::weak_ptr<Listeners> weak = listeners_;
  conn_ = connect(server_, [weak] {
    if (auto l = weak.lock()) l->fire();
  });
  if (!conn_) ZWNLOG_ERROR("%@", Error::make(kAudioErrorDomain, -1, "cannot connect to the PulseAudio server"));
  return conn_;
}

std::vector<uint32_t> PulseAudioSystem::deviceIDs() {
  auto c = connection();
  if (!c) return {};
  return c->locked([&] {
    std::vector<uint32_t> ids;
    std::vector<SinkRecord> sinks;
    std::vector<SourceRecord> sources;
    if (!c->sinks(sinks) || !c->sources(sources)) return ids;
    // Sinks come first, then non-monitor sources with kSourceFlag; for example, sink 0 gives 1 and
    // source 3 gives kSourceFlag|4. A failed query gives an empty list.
    for (auto& s : sinks) ids.push_back(s.index + 1);
    for (auto& s : sources)
      if (s.monitorOfSink == PA_INVALID_INDEX) ids.push_back(kSourceFlag | (s.index + 1));
    return ids;
  });
}

std::optional<uint32_t> PulseAudioSystem::outputStreamCount(uint32_t id) {
  auto c = connection();
  // Gives 1 for a known sink and 0 for a known non-monitor source. An id of 0, an unknown id, a
  // monitor source or a failed query gives nullopt.
  if (!c || id == 0) return std::nullopt;
  return c->locked([&]() -> std::optional<uint32_t> {
    if (id & kSourceFlag) {
      std::vector<SourceRecord> sources;
      if (!c->sources(sources)) return std::nullopt;
      for (auto& s : sources)
        if ((s.index + 1) == (id & ~kSourceFlag) && s.monitorOfSink == PA_INVALID_INDEX) return 0u;
      return std::nullopt;
    }
    std::vector<SinkRecord> sinks;
    if (!c->sinks(sinks)) return std::nullopt;
    for (auto& s : sinks)
      if (s.index + 1 == id) return 1u;
    return std::nullopt;
  });
}

std::optional<std::string> PulseAudioSystem::deviceName(uint32_t id) {
  auto c = connection();
  if (!c || id == 0) return std::nullopt;
  return c->locked([&]() -> std::optional<std::string> {
    // Unlike outputStreamCount, this also resolves a monitor source's id.
    if (id & kSourceFlag) {
      std::vector<SourceRecord> sources;
      if (!c->sources(sources)) return std::nullopt;
      for (auto& s : sources)
        if (s.index + 1 == (id & ~kSourceFlag)) return nameOf(s);
      return std::nullopt;
    }
    std::vector<SinkRecord> sinks;
    if (!c->sinks(sinks)) return std::nullopt;
    for (auto& s : sinks)
      if (s.index + 1 == id) return nameOf(s);
    return std::nullopt;
  });
}

std::optional<uint32_t> PulseAudioSystem::defaultOutputDevice() {
  auto c = connection();
  if (!c) return std::nullopt;
  return c->locked([&]() -> std::optional<uint32_t> {
    // Server info gives only the default sink's name, so it is matched against the list to find
    // the index for the id.
    auto name = c->defaultSinkName();
    std::vector<SinkRecord> sinks;
    if (!name || !c->sinks(sinks)) return std::nullopt;
    for (auto& s : sinks)
      if (s.name == *name) return s.index + 1;
    return std::nullopt;
  });
}

bool PulseAudioSystem::setDefaultOutputDevice(uint32_t id) {
  auto c = connection();
  // Source ids and 0 are refused. A sink id is turned back into the sink's name, which the server
  // call takes.
  if (!c || id == 0 || (id & kSourceFlag)) return false;
  return c->locked([&] {
    std::vector<SinkRecord> sinks;
    if (!c->sinks(sinks)) return false;
    auto it = std::find_if(sinks.begin(), sinks.end(), [&](auto& s) { return s.index + 1 == id; });
    if (it == sinks.end()) return false;
    // Filled by successCallback; the result is true only if the wait finished and the server
    // reported success.
    std::pair<PulseConnection*, bool> r{c.get(), false};
    bool done = c->await(pa_context_set_default_sink(c->ctx, it->name.c_str(), PulseConnection::successCallback, &r));
    return done && r.second;
  });
}

namespace {
// Runs f on the default sink. With no default, a failed query or no matching sink, it returns a
// value-initialised result (nullopt or false).
template <class F>
auto withDefaultSink(PulseConnection& c, F&& f) -> decltype(f(std::declval<SinkRecord&>())) {
  auto name = c.defaultSinkName();
  std::vector<SinkRecord> sinks;
  if (!name || !c.sinks(sinks)) return {};
  for (auto& s : sinks)
    if (s.name == *name) return f(s);
  return {};
}
}  // namespace

std::optional<double> PulseAudioSystem::outputVolume() {
  auto c = connection();
  if (!c) return std::nullopt;
  return c->locked([&] {
    return withDefaultSink(*c, [](SinkRecord& s) -> std::optional<double> {
      // Averages the channels so that PA_VOLUME_NORM is 1.0, capping amplified volumes at 1.0. An
      // average of half PA_VOLUME_NORM gives 0.5.
      return std::min(1.0, double(pa_cvolume_avg(&s.volume)) / PA_VOLUME_NORM);
    });
  });
}

bool PulseAudioSystem::setOutputVolume(double volume) {
  // NaN and infinities are rejected before any connection is made.
  if (!std::isfinite(volume)) return false;
  auto c = connection();
  if (!c) return false;
  return c->locked([&] {
    return withDefaultSink(*c, [&](SinkRecord& s) -> bool {
      pa_cvolume v = s.volume;
      // Every channel is set to the same clamped level; for example, 0.25 gives a quarter of
      // PA_VOLUME_NORM.
      pa_cvolume_set(&v, v.channels, pa_volume_t(std::clamp(volume, 0.0, 1.0) * PA_VOLUME_NORM));
      std::pair<PulseConnection*, bool> r{c.get(), false};
      return c->await(pa_context_set_sink_volume_by_index(c->ctx, s.index, &v, PulseConnection::successCallback,
                                                          &r)) &&
             r.second;
    });
  });
}

std::optional<bool> PulseAudioSystem::outputMuted() {
  auto c = connection();
  if (!c) return std::nullopt;
  return c->locked(
      [&] { return withDefaultSink(*c, [](SinkRecord& s) -> std::optional<bool> { return s.muted; }); });
}

bool PulseAudioSystem::setOutputMuted(bool muted) {
  auto c = connection();
  if (!c) return false;
  return c->locked([&] {
    return withDefaultSink(*c, [&](SinkRecord& s) -> bool {
      std::pair<PulseConnection*, bool> r{c.get(), false};
      return c->await(pa_context_set_sink_mute_by_index(c->ctx, s.index, muted ? 1 : 0,
                                                        PulseConnection::successCallback, &r)) &&
             r.second;
    });
  });
}

uint64_t PulseAudioSystem::addChangeListener(ChangeListener listener) {
  // A successful connection subscribes to change events. Tokens start at 1 and are not reused.
  connection();  // subscribes
  std::lock_guard lock(listeners_->mutex);
  uint64_t token = listeners_->next++;
  listeners_->map[token] = std::move(listener);
  return token;
}

void PulseAudioSystem::removeChangeListener(uint64_t token) {
  // An unknown token is ignored.
  std::lock_guard lock(listeners_->mutex);
  listeners_->map.erase(token);
}

std::vector<AudioCaptureDevice> PulseAudioSystem::captureDevices() {
  auto c = connection();
  if (!c) return {};
  return c->locked([&] {
    std::vector<AudioCaptureDevice> out;
    std::vector<SinkRecord> sinks;
    std::vector<SourceRecord> sources;
    if (!c->sinks(sinks) || !c->sources(sources)) return out;
    // Monitors are listed too. uniqueID is the source's server name, which the capture stream
    // later records from.
    for (auto& s : sources) {
      AudioCaptureDevice d;
      d.uniqueID = s.name;
      d.localizedName = nameOf(s);
      // A loopback device is one device that is both an output and an input:
      // a virtual sink whose monitor is recorded. A hardware sink's monitor is
      // not one (recording it would send whatever the speakers play), so it
      // keeps its own description and never matches an output's name.
      if (s.monitorOfSink != PA_INVALID_INDEX) {
        for (auto& k : sinks)
          if (k.index == s.monitorOfSink && !k.hardware) d.localizedName = nameOf(k);
      }
      out.push_back(std::move(d));
    }
    return out;
  });
}

Result<std::unique_ptr<AudioInput>> PulseAudioSystem::makeAudioInput(const AudioCaptureDevice& device) {
  // Only checks that a connection exists; the device is first used when startRunning connects the
  // stream.
  auto c = connection();
  if (!c) return Error::make(kAudioErrorDomain, -1, "cannot connect to the PulseAudio server");
  std::unique_ptr<AudioInput> input = std::make_unique<PulseAudioInput>(c, device);
  return input;
}

// ---------------------------------------------------------------------------

namespace {
std::mutex gAudioMutex;
std::shared_ptr<AudioSystem> gAudio;
}  // namespace

AudioSystem& audioSystem() {
  // Creates the default system on first use. The returned reference lasts until
  // setAudioSystemForTesting replaces it.
  std::lock_guard lock(gAudioMutex);
  if (!gAudio) gAudio = std::make_shared<PulseAudioSystem>();
  return *gAudio;
}

void setAudioSystemForTesting(std::shared_ptr<AudioSystem> system) {
  // The old system is released outside the lock: its teardown waits for its
  // own listener thread, which may be looking the system up at that moment.
  std::shared_ptr<AudioSystem> old;
  {
    std::lock_guard lock(gAudioMutex);
    old = std::exchange(gAudio, std::move(system));
  }
}

}  // namespace kx::platform
