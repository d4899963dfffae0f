// The IM-server lookup service's answer on arbitrary bytes: a server name, an
// empty one or an unreadable answer, never a crash.
#include <cstddef>
#include <cstdint>

#include "foundation/KXCastNetworkTool.h"
#include "log/ZWNLog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (ZWNLog::enableZWNLog(false), true);  // decoding failures would drown the output
  (void)quiet;
  auto server = KXCastNetworkTool::imServerInAnswer(kx::Bytes(data, data + size));
  if (server) (void)server->size();
  return 0;
}
