// kx_cast_demo: casts this computer's screen (and its sound, through the
// loopback device) to one receiver for a while, the way the application does:
// a connection session first, then the mirror session over it.
//
//   kx_cast_demo --host 127.0.0.1 --port P [--seconds 10] [--audio-model 0]
//                [--screen-id 0] [--summary FILE]
//
// Prints one JSON line per second (queued video packets) and a summary with
// this process's CPU time at the end; exits 0 when the cast ran and ended in
// order, 1 otherwise. SIGINT/SIGTERM end the cast early, in order (within a
// second).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/notification_center.h"
#include "base/run_loop.h"
#include "corvex/ZWInnerNewCorvexConnection.h"
#include "mirror/ZWInnerNewCorvexMirror.h"
#include "platform/application.h"

namespace {

// Set by the SIGINT and SIGTERM handlers and read by every wait below; nothing wakes the condition
// variable on a signal, so the cast loop notices it only at its next tick.
std::atomic<bool> interrupted{false};

// Records the connection session's callbacks in atomics so the driving thread can poll them
// through waitUntil; error keeps the latest code, and 0 is read as no error.
struct SessionEvents : ZWInnerNewCorvexConnectionDelegate {
  std::atomic<int> connected{0}, lost{0};
  std::atomic<int64_t> error{0};
  void innerNewCorvexConnectionOnError(ZWInnerNewCorvexConnection&, const kx::Error& e) override { error = e.code; }
  void innerNewCorvexConnectionDidConnectToDevice(ZWInnerNewCorvexConnection&,
                                                  const std::shared_ptr<ZWInnerCorvexDeviceModel>&) override {
    ++connected;
  }
  void innerNewCorvexConnectionDisConnectToDevice(ZWInnerNewCorvexConnection&,
                                                  const std::shared_ptr<ZWInnerCorvexDeviceModel>&) override {
    ++lost;
  }
};

// Same pattern for the mirror session, except that the end of a cast is also signalled through m
// and cv so the cast loop wakes at once instead of at the next tick.
struct MirrorEvents : ZWInnerNewCorvexMirrorDelegate {
  std::atomic<int> mirrored{0}, ended{0};
  std::atomic<int64_t> error{0};
  void innerNewCorvexMirrorOnError(ZWInnerNewCorvexMirror&, const kx::Error& e) override { error = e.code; }
  void innerNewCorvexMirrorDidMirrorToDevice(ZWInnerNewCorvexMirror&,
                                             const std::shared_ptr<ZWInnerCorvexDeviceModel>&) override {
    ++mirrored;
  }
  void innerNewCorvexMirrorDisMirrorToDevice(ZWInnerNewCorvexMirror&,
                                             const std::shared_ptr<ZWInnerCorvexDeviceModel>&) override {
    // Incrementing under the same mutex the cast loop waits with means the notify cannot fall
    // between that loop's predicate check and its wait.
    std::lock_guard lock(m);
    ++ended;
    cv.notify_all();
  }
  // Wakes the driver when the cast ends.
  std::mutex m;
  std::condition_variable cv;
};

// Polls every 10 ms; the final pred() after the deadline counts a condition that became true
// during the last sleep. With 20 seconds that is about 2000 checks.
template <class P>
bool waitUntil(P pred, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// User plus system time of this process; the summed microseconds may pass a million, which the
// division absorbs: 1 s 600000 us plus 2 s 700000 us gives 4.3.
double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Returns 2 so that main can return it directly.
int usage() {
  std::fprintf(stderr,
               "usage: kx_cast_demo --host ADDRESS --port PORT [--seconds S] [--audio-model N] "
               "[--screen-id ID] [--summary FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", summaryPath;
  long port = 0;
  double seconds = 10;
  int64_t audioModel = 0, screenId = 0;
  // Every option takes a value, so an option in last place is a usage error.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    char* end = nullptr;
    if (a == "--host") host = v;
    else if (a == "--port") port = std::strtol(v, &end, 10);
    else if (a == "--seconds") seconds = std::strtod(v, &end);
    else if (a == "--audio-model") audioModel = std::strtoll(v, &end, 10);
    else if (a == "--screen-id") screenId = std::strtoll(v, &end, 10);
    else if (a == "--summary") summaryPath = v;
    else return usage();
    // Only the numeric options set end, so "--port 80x" is rejected, while --host and --summary
    // leave it null.
    if (end && *end) return usage();
  }
  // Written as !(seconds > 0) so that a NaN duration is rejected too.
  if (port <= 0 || port > 65535 || !(seconds > 0)) return usage();
  // Captureless lambdas convert to the plain function pointers std::signal needs.
  std::signal(SIGINT, [](int) { interrupted = true; });
  std::signal(SIGTERM, [](int) { interrupted = true; });

  auto& loop = kx::RunLoop::main();
  auto sessionEvents = std::make_shared<SessionEvents>();
  auto mirrorEvents = std::make_shared<MirrorEvents>();
  std::shared_ptr<ZWInnerNewCorvexConnection> session;
  std::shared_ptr<ZWInnerNewCorvexMirror> mirror;
  auto device = std::make_shared<ZWInnerCorvexDeviceModel>();
  device->ipAddress = host;
  device->name = "receiver";
  device->apkModel = std::make_shared<ZWInnerCorvexServiceModel>();
  device->apkModel->corvexport = static_cast<int>(port);

  // Written by the notification observer with the integer carried by each notification, and
  // printed by each tick.
  std::atomic<int64_t> queued{0};
  auto& center = kx::NotificationCenter::defaultCenter();
  kx::ScopedObservation watch(center, center.addObserver(kKXDeskbeamVideoCacheFrameNumberNotification, nullptr,
                                                         [&](const kx::Notification& n) {
                                                           queued = n.objectValue.integerValue();
                                                         }));

  // Writes the summary to stdout and, when asked, to the file, then releases the mirror before the
  // session it was built on, and returns code so callers can write return finish(...).
  auto finish = [&](int code, const char* state) {
    double cpu = cpuSeconds();
    std::string line = kx::format(
        "{\"event\":\"summary\",\"state\":\"%s\",\"cpu_seconds\":%.3f,\"session_error\":%lld,\"mirror_error\":%lld}",
        state, cpu, static_cast<long long>(sessionEvents->error.load()),
        static_cast<long long>(mirrorEvents->error.load()));
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    if (!summaryPath.empty()) std::ofstream(summaryPath) << line << "\n";
    loop.sync([&] {
      mirror.reset();
      session.reset();
    });
    kx::platform::postApplicationWillTerminate();
    return code;
  };

  loop.sync([&] {
    session = std::make_shared<ZWInnerNewCorvexConnection>(nullptr, sessionEvents);
    session->connectWithInnerCorvexDeviceModel(device);
  });
  // Gives up after 20 seconds; an error, a loss or an interrupt also stops the wait early, and any
  // outcome other than a connection yields exit code 1.
  if (!waitUntil([&] {
        return sessionEvents->connected > 0 || sessionEvents->error != 0 || sessionEvents->lost > 0 || interrupted;
      }, 20) ||
      sessionEvents->connected == 0)
    return finish(1, "connection session did not come up");

  // Taken here so the cast figures leave out connection setup.
  double cpuAtStart = cpuSeconds();
  auto castStart = std::chrono::steady_clock::now();
  loop.sync([&] {
    mirror = ZWInnerNewCorvexMirror::initWithInnerCorvexConnection(session);
    mirror->delegate = mirrorEvents;
    mirror->infoDic().set("audioModel", kx::Value(audioModel));
    mirror->setMirrorScreenId(screenId);
    mirror->startMirror();
  });
  // Same rule as for the session: only a reported mirror counts as a start.
  if (!waitUntil([&] { return mirrorEvents->mirrored > 0 || mirrorEvents->error != 0 || interrupted; }, 20) ||
      mirrorEvents->mirrored == 0)
    return finish(1, "mirror did not start");
  std::printf("{\"event\":\"mirroring\"}\n");
  std::fflush(stdout);

  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  auto nextTick = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // Ends at the deadline, on a signal, or when the receiver ends the cast.
  while (std::chrono::steady_clock::now() < until && !interrupted && mirrorEvents->ended == 0) {
    // Wakes for the next tick, the end or an ended cast only (a signal is
    // seen at the next tick): the driver's own wake-ups are counted in the
    // process's CPU time, which benchmarks read.
    {
      // until carries a double duration; it is converted so that std::min can compare it with
      // nextTick's type.
      const auto end = std::chrono::time_point_cast<std::chrono::steady_clock::duration>(until);
      std::unique_lock lock(mirrorEvents->m);
      mirrorEvents->cv.wait_until(lock, std::min(nextTick, end), [&] { return mirrorEvents->ended > 0; });
    }
    // The wait may return early at the deadline or when the cast ends; a tick is printed only once
    // its second has come, and adding one second keeps ticks on a steady one-second grid.
    if (std::chrono::steady_clock::now() >= nextTick) {
      std::printf("{\"event\":\"tick\",\"queued_packets\":%lld}\n", static_cast<long long>(queued.load()));
      std::fflush(stdout);
      nextTick += std::chrono::seconds(1);
    }
  }
  // Read before stop, since stop itself raises ended.
  bool endedEarly = mirrorEvents->ended > 0;
  double castCpu = cpuSeconds() - cpuAtStart;
  double castWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - castStart).count();
  std::printf("{\"event\":\"cast\",\"cpu_seconds\":%.3f,\"wall_seconds\":%.3f}\n", castCpu, castWall);
  std::fflush(stdout);

  // Orderly teardown: stop the mirror and wait up to 10 seconds for its end, then disconnect and
  // wait up to 5 seconds for the loss, whose outcome is not checked.
  loop.sync([&] { mirror->stop(); });
  bool ended = waitUntil([&] { return mirrorEvents->ended > 0; }, 10);
  loop.sync([&] { session->disConnect(); });
  waitUntil([&] { return sessionEvents->lost > 0; }, 5);
  // A cast the receiver ended counts as a failure even though the later stop found it ended.
  if (endedEarly) return finish(1, "receiver ended the cast");
  return finish(ended ? 0 : 1, ended ? "ended" : "stop did not end the cast");
}
