// Fuzz target: the head, header-value, body and body-object readers on an
// arbitrary buffer, and the length rules of both layouts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvex/ZWAnalysis.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZWByteView v(data, size);
  ZWCorvexFramingLimits limits{4096, 65536};
  (void)ZWCorvexPlainMessageLength(v, limits);
  (void)ZWCorvexEncryptedFrameLength(v, limits);
  (void)ZWAnalysis::getBodyDataInHttpCompletePackage(v);
  (void)ZWAnalysis::getBodyObjInHttpCompletePackage(v);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const char* key : {"Content-Length:", "Content-Type:", "CSeq:", "c"}) {
    if (auto value = ZWAnalysis::getHttpHeadValueFromStr(text, key)) (void)ZWLeadingInteger(*value);
  }
  if (auto head = ZWAnalysis::getHeadStrInHttpCompletePackage(v))
    (void)ZWAnalysis::getHttpHeadValueFromStr(*head, "Content-Length:");
  return 0;
}
