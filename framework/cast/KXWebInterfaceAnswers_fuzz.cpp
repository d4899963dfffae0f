// The cast service's and the receivers' answers, on arbitrary bytes: every
// operation's evaluation gives a result and never crashes, and the log form of
// an answer never keeps a "password" or "token" entry.
#include <cstddef>
#include <cstdint>

#include "cast/KXServiceModel.h"
#include "cast/KXWebInterfaceAnswers.h"

namespace {
bool holdsSecret(const kx::Value& v) {
  if (const kx::Dictionary* d = v.asDictionary()) {
    for (const auto& [key, item] : *d) {
      if (key == "password" || key == "token" || holdsSecret(item)) return true;
    }
  } else if (const kx::Array* a = v.asArray()) {
    for (const auto& item : *a) {
      if (holdsSecret(item)) return true;
    }
  }
  return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kx::webinterface;
  std::optional<kx::Bytes> bytes = kx::Bytes(data, data + size);
  auto answer = decodeAnswer(bytes);
  int64_t page = size ? static_cast<int8_t>(data[0]) : 1;
  auto lookup = evaluateCastCodeAnswer(answer, std::nullopt, "915246");
  if ((lookup.result == 200 || lookup.result == 222) && (!lookup.model || lookup.model->codeNumber != "915246"))
    __builtin_trap();
  (void)evaluateSearchAnswer(answer, std::nullopt, page);
  (void)evaluateAuthAnswer(answer, std::nullopt);
  (void)evaluateGuestModeAnswer(answer, std::nullopt);
  (void)evaluateReceiverAnswer(answer, std::nullopt);
  (void)evaluateReportAnswer(answer, std::nullopt);
  if (auto logged = loggableAnswer(answer)) {
    if (holdsSecret(*logged)) __builtin_trap();
    (void)logged->description();
  }
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)loggableURL(text);
  URLText url;
  url.literal(text).value(text);
  for (char c : url.str()) {
    if (static_cast<unsigned char>(c) >= 0x80 || c == ' ' || c == '"') __builtin_trap();
  }
  return 0;
}
