#pragma once
// Shared pieces of the reverse-control tests: frame builders, a loopback
// listener standing in for a receiver, and a list of callbacks to wait on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/value.h"

namespace reverse_test {

using kx::Bytes;

inline void putFloat(Bytes& b, float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(bits >> (8 * i)));
}

// One touch record: x, y (fractions), cmd, at, fid.
inline Bytes touch(float x, float y, int8_t cmd, int8_t at, int8_t fid = 0) {
  Bytes b;
  putFloat(b, x);
  putFloat(b, y);
  b.push_back(uint8_t(cmd));
  b.push_back(uint8_t(at));
  b.push_back(uint8_t(fid));
  return b;
}

inline Bytes frame(uint8_t kind, const Bytes& body) {
  Bytes b{0x7F, 0x7F, kind, uint8_t(body.size())};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

inline Bytes cat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes baseFrame(const std::vector<Bytes>& records) { return frame(0, cat(records)); }

inline Bytes zoomFrame(float scale, float x = 0.5f, float y = 0.5f) {
  Bytes body;
  putFloat(body, scale);
  putFloat(body, x);
  putFloat(body, y);
  return frame(1, body);
}

inline std::string hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// A point as the injected events' descriptions print it.
inline std::string point(double x, double y) { return kx::format("(%g,%g)", x, y); }

// A list of callbacks, waited on from the test's thread.
struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> list;
  void push(const std::string& e) {
    std::lock_guard l(m);
    list.push_back(e);
    cv.notify_all();
  }
  size_t count(const std::string& e) {
    std::lock_guard l(m);
    return size_t(std::count(list.begin(), list.end(), e));
  }
  bool waitFor(const std::string& e, size_t n = 1, std::chrono::milliseconds t = std::chrono::seconds(20)) {
    std::unique_lock l(m);
    return cv.wait_for(l, t, [&] { return size_t(std::count(list.begin(), list.end(), e)) >= n; });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard l(m);
    return list;
  }
};

// A loopback TCP listener on a free port.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(); }
  uint16_t port() const { return port_; }
  // The next connection (waits up to 20 s); -1 when none came.
  int accept() {
    timeval tv{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) {
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return c;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Whether a socket of this machine is still trying to connect to the
// loopback port (state SYN-SENT in /proc/net/tcp).
inline bool synSentTo(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    f >> slot >> local >> remote >> state;
    const auto colon = remote.find(':');
    if (colon == std::string::npos) continue;
    if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port && state == "02") return true;
  }
  return false;
}

// A loopback listener whose accept queue is full: the kernel drops the SYNs
// of a new connect, which then waits in SYN retries (the next one about a
// second later) until freeQueue() takes the queued connections.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Connects that complete are queued; the first one that does not shows
    // the queue is full.
    for (int i = 0; i < 16; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      pollfd p{c, POLLOUT, 0};
      int err = 0;
      socklen_t elen = sizeof err;
      if (::poll(&p, 1, 100) == 1 && ::getsockopt(c, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0) {
        fillers_.push_back(c);
        continue;
      }
      ::close(c);
      full_ = true;
      break;
    }
  }
  ~FullListener() {
    for (int c : fillers_) ::close(c);
    for (int c : accepted_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const { return port_; }
  bool full() const { return full_ && !fillers_.empty(); }
  // Takes the connections that filled the queue.
  void freeQueue() {
    for (size_t i = 0; i < fillers_.size(); ++i) acceptWithin(std::chrono::milliseconds(1000));
  }
  // The next connection within the time, else -1 (closed with the listener).
  int acceptWithin(std::chrono::milliseconds t) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(t.count())) != 1) return -1;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) accepted_.push_back(c);
    return c;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_, accepted_;
};

inline void sendAll(int fd, const Bytes& b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += size_t(n);
  }
}

}  // namespace reverse_test
