#pragma once
// ReferenceReceiver: starts the Python reference receiver (tools/receiver) on
// a free loopback port for one test, follows the JSON events it prints, and
// stops it by pid when destroyed. The receiver also ends on its own when this
// process dies (its standard input closes). send() writes line commands to
// the running receiver (pause-video, resume-video, drop-video, report ...).
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace kx::testing {

class ReferenceReceiver {
 public:
  // args: the receiver's switches, e.g. {"--status", "/corvex-connect=453"}.
  explicit ReferenceReceiver(std::vector<std::string> args = {});
  // The same, with the mirror streams' stream.h264 and last.png written to
  // streamOut (which stays after the receiver ends); without it they go to a
  // temporary folder of the receiver's, removed when it ends.
  ReferenceReceiver(std::vector<std::string> args, const std::string& streamOut);
  ~ReferenceReceiver();
  ReferenceReceiver(const ReferenceReceiver&) = delete;
  ReferenceReceiver& operator=(const ReferenceReceiver&) = delete;

  bool started() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  // The folder of the mirror streams' files, as the receiver named it.
  std::string streamOut() const;

  // Writes line + "\n" to the receiver's standard input; false when the
  // receiver is gone.
  bool send(const std::string& line);

  std::vector<nlohmann::json> events() const;
  // Events whose "event" member is name (and whose "path" is path, when given).
  std::vector<nlohmann::json> events(const std::string& name, const std::string& path = "") const;
  size_t count(const std::string& name, const std::string& path = "") const {
    return events(name, path).size();
  }
  // Waits (real time) until at least n such events arrived.
  bool waitFor(const std::string& name, const std::string& path = "", size_t n = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void start(std::vector<std::string> args);
  void readLoop(int fd);

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  uint16_t port_ = 0;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<nlohmann::json> events_;
  bool eof_ = false;
};

}  // namespace kx::testing
