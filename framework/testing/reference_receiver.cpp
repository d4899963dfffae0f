/*
 * Runs the Python receiver as a child through fork and execve. Its standard input is one end of a
 * Unix socket pair, and its standard output is a pipe drained by a reader thread. The reader
 * splits the output into lines, keeps each line that parses as JSON in events_, takes the port
 * from "listening" events and wakes waiters through cv_. start blocks until a port arrives, the
 * output ends or 20 seconds pass. The destructor sends SIGTERM, reaps the child, closes the socket
 * and then joins the reader, which ends at the pipe's end of file.
 */
#include "testing/reference_receiver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kx::testing {

ReferenceReceiver::ReferenceReceiver(std::vector<std::string> args) { start(std::move(args)); }

ReferenceReceiver::ReferenceReceiver(std::vector<std::string> args, const std::string& streamOut) {
  // The switch and its folder are appended after the caller's own switches.
  args.push_back("--stream-out");
  args.push_back(streamOut);
  start(std::move(args));
}

void ReferenceReceiver::start(std::vector<std::string> args) {
  // Standard input is a socket pair, so a write to a receiver that has gone
  // fails with an error (MSG_NOSIGNAL) instead of a SIGPIPE in the test.
  int in[2], out[2];
  // Either failure leaves pid_ at -1 and port_ at 0, so started() is false and the destructor has
  // no child to stop.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]), close(in[1]);
    return;
  }
  // PYTHONPATH pointing at this folder is how "-m" finds the receiver module.
  std::string receiverDir = std::string(KX_SOURCE_DIR) + "/tools/receiver";
  // Port 0 lets the receiver pick a free port, which it reports in its "listening" event.
  std::vector<std::string> argv = {"/usr/bin/python3", "-m", "corvex_receiver", "--port", "0", "--exit-with-stdin"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Everything the child needs is built before fork: only async-signal-safe
  // calls may run between fork and exec in a threaded process.
  std::vector<std::string> env = {"PYTHONPATH=" + receiverDir, "PYTHONDONTWRITEBYTECODE=1", "PYTHONUNBUFFERED=1"};
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Any inherited PYTHONPATH is dropped so that the receiver folder is the only entry. Other
    // variables pass through unchanged.
    if (kv.rfind("PYTHONPATH=", 0) != 0) env.push_back(kv);
  }
  std::vector<char*> cargv, cenv;
  // data() gives writable pointers into strings that stay alive in this frame past execve.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // In the child, the socket end becomes standard input and the pipe end becomes standard
    // output. The dup2 copies are not close-on-exec, while the original descriptors are, so execve
    // closes the originals.
    dup2(in[0], 0);
    dup2(out[1], 1);
    execve(cargv[0], cargv.data(), cenv.data());
    // Reached only when execve fails. The parent's reader then sees end of file.
    _exit(127);
  }
  // The parent closes the child's ends. The pipe can then reach end of file when the child exits,
  // and the child sees its input close once stdinFd_ is closed.
  close(in[0]);
  close(out[1]);
  stdinFd_ = in[1];
  if (pid_ < 0) {
    close(out[0]);
    return;
  }
  // The thread owns out[0] and closes it at end of file.
  reader_ = std::thread([this, fd = out[0]] { readLoop(fd); });
  std::unique_lock lock(mutex_);
  // Returns after 20 seconds even without a port, in which case started() reports false.
  cv_.wait_for(lock, std::chrono::seconds(20), [&] { return port_ != 0 || eof_; });
}

ReferenceReceiver::~ReferenceReceiver() {
  // The child is reaped before the socket is closed and the reader is joined.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
  if (stdinFd_ >= 0) close(stdinFd_);
  if (reader_.joinable()) reader_.join();
}

std::string ReferenceReceiver::streamOut() const {
  std::lock_guard lock(mutex_);
  for (auto& e : events_)
    if (e.value("event", "") == "listening") return e.value("stream_out", "");
  return {};
}

bool ReferenceReceiver::send(const std::string& line) {
  if (stdinFd_ < 0) return false;
  const std::string data = line + "\n";
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
    // Partial sends continue from done.
    ssize_t n = ::send(stdinFd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero result or any error other than EINTR fails the whole send.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void ReferenceReceiver::readLoop(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // End of file or a read error ends the loop.
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      // A partial line stays in pending until its newline arrives. Text after the last newline at
      // end of file is never parsed.
      pending.erase(0, nl + 1);
      auto j = nlohmann::json::parse(line, nullptr, false);
      // The non-throwing parse marks invalid input as discarded, so lines that are not JSON are
      // skipped.
      if (j.is_discarded()) continue;
      std::lock_guard lock(mutex_);
      // Each "listening" event overwrites port_, so a later event replaces an earlier port.
      if (j.value("event", "") == "listening") port_ = static_cast<uint16_t>(j.value("port", 0));
      events_.push_back(std::move(j));
      cv_.notify_all();
    }
  }
  close(fd);
  std::lock_guard lock(mutex_);
  // eof_ lets start and waitFor stop waiting once no more events can arrive.
  eof_ = true;
  cv_.notify_all();
}

std::vector<nlohmann::json> ReferenceReceiver::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<nlohmann::json> ReferenceReceiver::events(const std::string& name, const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<nlohmann::json> out;
  for (auto& e : events_)
    if (e.value("event", "") == name && (path.empty() || e.value("path", "") == path)) out.push_back(e);
  return out;
}

bool ReferenceReceiver::waitFor(const std::string& name, const std::string& path, size_t n,
                                std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    size_t c = 0;
    for (auto& e : events_)
      if (e.value("event", "") == name && (path.empty() || e.value("path", "") == path)) ++c;
    if (c >= n) return true;
    // Any wakeup loops back and recounts. After end of file or on timeout it returns false, since
    // the count was just checked. For example, waitFor("x", "", 2) with one x event followed by
    // end of file returns false.
    if (eof_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (std::chrono::steady_clock::now() >= deadline || eof_) return false;
    }
  }
}

}  // namespace kx::testing
