// Fuzz target: the cutting of received bytes into plain messages and
// encrypted frames, with arbitrary read boundaries and layout switches, and
// the readers applied to every message cut.
#include <cstddef>
#include <cstdint>

#include "corvex/ZWAnalysis.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // First byte: read size; second: after how many messages frames begin.
  size_t chunk = 1 + data[0] % 64;
  size_t switchAfter = data[1] % 8;
  data += 2, size -= 2;
  ZWCorvexMessageCutter cutter({4096, 65536});
  size_t messages = 0;
  for (size_t off = 0; off < size; off += chunk) {
    cutter.append(data + off, off + chunk <= size ? chunk : size - off);
    for (;;) {
      std::shared_ptr<ZWWriteSingleData> out;
      auto st = cutter.next(messages >= switchAfter, out);
      if (st == ZWCorvexMessageCutter::Status::Malformed) return 0;
      if (st == ZWCorvexMessageCutter::Status::NeedMore) break;
      ++messages;
      if (!out->hmacData) {
        ZWByteView v(out->data);
        if (auto head = ZWNSDataFactory::getHeadStrInHttpCompletePackage(v)) {
          (void)ZWNSDataFactory::getHttpHeadValueFromStr(*head, "Content-Type:");
          (void)ZWNSDataFactory::getHttpHeadValueFromStr(*head, "CSeq:");
        }
        (void)ZWNSDataFactory::getBodyObjInHttpCompletePackage(v);
      }
    }
  }
  return 0;
}
