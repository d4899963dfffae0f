// Fuzz target: a receiver's RTSP replies cut into messages with arbitrary read
// boundaries, and every message read as each reply of the set-up sequence
// (occupied or busy status, stream dictionary, display size, audio ports).
// The buffer must stay bounded and the ports must be port numbers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "log/ZWNLog.h"
#include "mirror/RaopSocketClient.h"

namespace {
constexpr size_t kMaxMessage = 8192;  // small, so the bound is reached often
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (ZWNLog::enableZWNLog(false), true);  // the refusals would drown the output
  (void)quiet;
  if (size < 1) return 0;
  const size_t chunk = 1 + data[0] % 97;
  data += 1, size -= 1;
  RaopMessageFramer framer("RTSP/", kMaxMessage);
  for (size_t off = 0; off < size && !framer.failed(); off += chunk) {
    const size_t n = off + chunk <= size ? chunk : size - off;
    framer.append(kx::Bytes(data + off, data + off + n));
    while (auto message = framer.next()) {
      if (message->size() > kMaxMessage) std::abort();
      (void)(message->find("RTSP/1.0 453") != std::string::npos);
      (void)RaopSocketClient::streamInfoOfReply(*message);
      (void)RaopSocketClient::displaySizeOfReply(*message);
      if (auto ports = RaopSocketClient::audioPortsOfReply(*message)) {
        for (const auto& [key, value] : *ports)
          if (!value.isInteger() || *value.asInteger() < 0 || *value.asInteger() > 65535) std::abort();
      }
    }
    if (!framer.failed() && framer.buffered() > kMaxMessage + chunk) std::abort();
  }
  return 0;
}
