/*
 * Drives a Python pairing peer as a child process over two pipes. The constructor starts the
 * module with a PYTHONPATH pointing into the source tree, wiring one pipe to its stdin and the
 * other to its stdout. exchange then writes one frame and reads exactly one reply frame before
 * returning. Frames in both directions are a 4-byte big-endian length followed by the body.
 */
#include "testing/pairing_peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace kx::testing {

PairingPeerProcess::PairingPeerProcess(std::vector<std::string> args, double replyTimeoutSeconds)
    : timeout_(replyTimeoutSeconds) {
  signal(SIGPIPE, SIG_IGN);  // a peer that died must fail the write, not the test binary
  int in[2], out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child, while the dup2 copies onto stdin and
  // stdout stay open across exec. Without it the child would hold the write end of its own stdin
  // and never see end of input.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  std::vector<std::string> argv = {"/usr/bin/python3", "-m", "corvex_receiver.pairing_cli"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  std::vector<std::string> env;
  // Every inherited variable except PYTHONPATH is kept, and PYTHONPATH is replaced so the module
  // is found under tools/receiver.
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    if (s.rfind("PYTHONPATH=", 0) != 0) env.push_back(s);
  }
  env.push_back(std::string("PYTHONPATH=") + KX_SOURCE_DIR + "/tools/receiver");
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return;
  }
  pid_ = pid;
  toPeer_ = in[1];
  fromPeer_ = out[0];
}

PairingPeerProcess::~PairingPeerProcess() {
  if (toPeer_ >= 0) close(toPeer_);  // end of input: the driver exits on its own
  if (fromPeer_ >= 0) close(fromPeer_);
  if (pid_ > 0) {
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      // Gives the driver about one second (100 × 10 ms) to exit after seeing end of input, then
      // kills it outright; no SIGTERM is sent.
      if (waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
}

namespace {
bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    // With SIGPIPE ignored, writing to a dead peer returns -1 here instead of ending the process.
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
bool readAll(int fd, uint8_t* p, size_t n, std::chrono::steady_clock::time_point deadline) {
  while (n > 0) {
    // All reads share one deadline, so a reply that trickles in still has to finish within the
    // timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
}  // namespace

std::optional<kx::Bytes> PairingPeerProcess::exchange(const kx::Bytes& payload) {
  if (pid_ <= 0) return std::nullopt;
  // A 300-byte payload gets the header 00 00 01 2C.
  uint8_t head[4] = {uint8_t(payload.size() >> 24), uint8_t(payload.size() >> 16), uint8_t(payload.size() >> 8),
                     uint8_t(payload.size())};
  if (!writeAll(toPeer_, head, 4) || !writeAll(toPeer_, payload.data(), payload.size())) return std::nullopt;
  // The timeout starts after the write, so it bounds only the wait for the reply.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                         std::chrono::duration<double>(timeout_));
  if (!readAll(fromPeer_, head, 4, deadline)) return std::nullopt;
  size_t n = size_t(head[0]) << 24 | size_t(head[1]) << 16 | size_t(head[2]) << 8 | head[3];
  // Replies over 64 MiB (67108864 bytes) are refused before allocation; a zero length yields an
  // empty reply and reads nothing further.
  if (n > (64u << 20)) return std::nullopt;
  kx::Bytes reply(n);
  if (!readAll(fromPeer_, reply.data(), n, deadline)) return std::nullopt;
  return reply;
}

}  // namespace kx::testing
