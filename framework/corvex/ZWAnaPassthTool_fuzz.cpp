// The passthrough frame parser on arbitrary text: every input ends in one
// delegate report or none, never a crash.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "corvex/ZWAnaPassthTool.h"
#include "log/ZWNLog.h"

namespace {
struct Sink : ZWAnaPassthToolDelegate {};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    ZWNLog::enableZWNLog(false);
    return true;
  }();
  (void)quiet;
  static auto sink = std::make_shared<Sink>();
  ZWAnaPassthTool tool;
  tool.delegate = sink;
  tool.analysisPassthData(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
