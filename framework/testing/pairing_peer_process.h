#pragma once
// Runs the reference receiver's pairing side (tools/receiver, module
// corvex_receiver.pairing_cli) for one test and exchanges handshake bodies and
// encrypted messages with it over a pipe. The process is stopped by pid.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/value.h"

namespace kx::testing {

class PairingPeerProcess {
 public:
  // Arguments for the driver: "--variant", "ecdh" | "srp", "--code", "1234", "--fault", "wrong-echo".
  explicit PairingPeerProcess(std::vector<std::string> args, double replyTimeoutSeconds = 30.0);
  ~PairingPeerProcess();
  PairingPeerProcess(const PairingPeerProcess&) = delete;
  PairingPeerProcess& operator=(const PairingPeerProcess&) = delete;

  bool running() const { return pid_ > 0; }
  // Sends one frame and returns the reply frame (empty: the receiver refused);
  // none when the process died or did not answer in time.
  std::optional<kx::Bytes> exchange(const kx::Bytes& payload);

 private:
  pid_t pid_ = -1;
  int toPeer_ = -1;
  int fromPeer_ = -1;
  double timeout_;
};

}  // namespace kx::testing
