/*
 * Recorder is the connect-socket delegate used by the socket tests. Each callback appends a name
 * to events under the mutex, wakes cv and then runs the matching optional hook, so a test can act
 * from inside a callback. waitFor lets the test thread block until an event has arrived enough
 * times. loop and onLoop run work synchronously on the main run loop.
 */
#pragma once
// Shared pieces of the Corvex socket tests: a delegate that records what it is
// told (and can act inside a callback), and helpers to wait for it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/run_loop.h"
#include "corvex/ZWCorvexConnectSocket.h"

namespace corvex_test {

struct Recorder : ZWCorvexConnectSocketConnectionDelegate {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::vector<kx::Error> errors;
  std::function<void(ZWCorvexBaseSocket&)> onConnected, onVerified, onConnectReply, onDisconnected;
  std::function<void(ZWCorvexBaseSocket&, const kx::Error&)> onError;

  // The notification is sent with the lock held, and hooks run after push returns, so a hook may
  // call count or snapshot without deadlocking.
  void push(const std::string& e) {
    std::lock_guard l(m);
    events.push_back(e);
    cv.notify_all();
  }
  void corvexBaseSocketConnectSucceedToHost(ZWCorvexBaseSocket& s, const std::string&, uint16_t) override {
    push("connected");
    if (onConnected) onConnected(s);
  }
  void corvexBaseSocketDisconnect(ZWCorvexBaseSocket& s) override {
    push("disconnected");
    if (onDisconnected) onDisconnected(s);
  }
  void corvexBaseSocketOnError(ZWCorvexBaseSocket& s, const kx::Error& e) override {
    {
      std::lock_guard l(m);
      errors.push_back(e);
    }
    push("error " + std::to_string(e.code));
    if (onError) onError(s, e);
  }
  void corvexBaseSocketVerifySecondReply(ZWCorvexBaseSocket& s) override {
    push("verified");
    if (onVerified) onVerified(s);
  }
  void corvexConnectSocketConnectSucceedReply(ZWCorvexConnectSocket& s) override {
    push("connectReply");
    if (onConnectReply) onConnectReply(s);
  }
  void corvexConnectSocketDisconnectReply(ZWCorvexConnectSocket&) override { push("disconnectReply"); }

  size_t count(const std::string& e) {
    std::lock_guard l(m);
    size_t c = 0;
    for (auto& x : events) c += x == e;
    return c;
  }
  // Counts all occurrences since the recorder was made, not new ones: n = 2 waits for the second
  // "connected" overall. Returns false on timeout.
  bool waitFor(const std::string& e, size_t n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock l(m);
    return cv.wait_for(l, timeout, [&] {
      size_t c = 0;
      for (auto& x : events) c += x == e;
      return c >= n;
    });
  }
  // Returns a copy, so the caller can read it while callbacks keep appending.
  std::vector<std::string> snapshot() {
    std::lock_guard l(m);
    return events;
  }
};

inline kx::RunLoop& loop() { return kx::RunLoop::main(); }

// Runs fn on the run loop and waits for it.
template <class F>
void onLoop(F&& fn) {
  loop().sync(std::forward<F>(fn));
}

}  // namespace corvex_test
