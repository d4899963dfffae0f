#include "corvex/ZWWriteSingleData.h"

#include "base/format.h"

std::shared_ptr<ZWWriteSingleData> ZWWriteSingleData::writeSingleData(kx::Bytes data, int64_t tag) {
  auto r = std::make_shared<ZWWriteSingleData>();
  r->data = std::move(data);
  r->tag = tag;
  return r;
}

std::string ZWWriteSingleData::description() const {
  return kx::format("<ZWWriteSingleData tag:%lld length:%zu%@>", static_cast<long long>(tag), data.size(),
                    hmacData ? std::string(" encrypted") : std::string());
}
