// The load-balancing service's answer to a monitor-action request, on
// arbitrary bytes: it must map to a delivery or to silence, never crash.
#include <cstddef>
#include <cstdint>

#include "foundation/KXCastNetworkTool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kx::Bytes bytes(data, data + size);
  auto result = KXCastNetworkTool::monitorActionResult(bytes, std::nullopt);
  if (result && *result) (void)(*result)->description();
  return 0;
}
