// Fuzz target: the stream.xml reply of the older mirror socket, cut into
// messages with arbitrary read boundaries and read as the stream dictionary;
// the whole input is read as one message too (no head end, stray bodies).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "log/ZWNLog.h"
#include "mirror/MirrorSockets.h"

namespace {
constexpr size_t kMaxMessage = 8192;  // small, so the bound is reached often
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (ZWNLog::enableZWNLog(false), true);  // decoding failures would drown the output
  (void)quiet;
  if (size < 1) return 0;
  const size_t chunk = 1 + data[0] % 97;
  data += 1, size -= 1;
  (void)MirrorVideoSocket::streamXmlAnswer(std::string(reinterpret_cast<const char*>(data), size));
  RaopMessageFramer framer("HTTP/1", kMaxMessage);
  for (size_t off = 0; off < size && !framer.failed(); off += chunk) {
    const size_t n = off + chunk <= size ? chunk : size - off;
    framer.append(kx::Bytes(data + off, data + off + n));
    while (auto message = framer.next()) {
      if (message->size() > kMaxMessage) std::abort();
      (void)MirrorVideoSocket::streamXmlAnswer(*message);
    }
    if (!framer.failed() && framer.buffered() > kMaxMessage + chunk) std::abort();
  }
  return 0;
}
