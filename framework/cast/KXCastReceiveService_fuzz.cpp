// The event server's recognition of a received chunk, on arbitrary bytes: an
// event or nothing, never a crash or a read past the end.
#include <cstddef>
#include <cstdint>

#include "cast/KXCastReceiveService.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kx::Bytes bytes(data, data + size);
  auto event = KXCastReceiveService::eventForPacket(bytes);
  auto figure = KXCastReceiveService::timeDelayForPacket(bytes);
  if (figure && (*figure > 9999 || *figure < -999)) __builtin_trap();
  (void)event;
  return 0;
}
