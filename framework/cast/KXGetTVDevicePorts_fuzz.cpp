// Fuzz target: the framing and parsing of receiver control replies, with
// arbitrary read boundaries. First byte: the read size. A request whose reply
// was decided is followed by a fresh one on the same client, as the shared
// client does; every request gets at most one callback.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cast/KXGetTVDevicePorts.h"
#include "log/ZWNLog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (ZWNLog::enableZWNLog(false), true);
  (void)quiet;
  if (size < 1) return 0;
  size_t chunk = 1 + data[0] % 97;
  data += 1, size -= 1;
  auto client = std::make_shared<KXGetTVDevicePorts>();
  int calls = 0;
  auto arm = [&] {
    calls = 0;
    client->callback = [&](const std::optional<kx::Dictionary>& reply, int64_t state) {
      if (++calls > 1) std::abort();
      if (state != 1 && state != 3 && state != 5) std::abort();
      if (reply && state != 1) std::abort();
    };
  };
  arm();
  for (size_t off = 0; off < size; off += chunk) {
    size_t n = off + chunk <= size ? chunk : size - off;
    client->takeApartForPacketFromData(kx::Bytes(data + off, data + off + n));
    if (!client->callback) arm();
  }
  return 0;
}
