// Property-list (XML and binary) and JSON readers on arbitrary bytes: they
// must answer a value or an error, and what they answer must write back out.
#include <cstddef>
#include <cstdint>

#include "base/value_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto plist = kx::parsePropertyList(data, size);
  if (plist.ok()) {
    (void)kx::toXMLPropertyList(*plist);
    (void)plist->description();
  }
  auto json = kx::parseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (json.ok()) (void)kx::toJSON(*json);
  return 0;
}
