#pragma once
// An outside monitoring address to register for a media item: the media
// player sends it with the item, and the service client registers it with the
// cast service ("Monitor3rd"). A plain value holder without behaviour.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/NSObject.h"

class ZWMonitorAction : public NSObject {
 public:
  ZWMonitorAction() = default;
  ZWMonitorAction(uint64_t type, std::optional<std::string> monitorURLString)
      : type(type), monitorURLString(std::move(monitorURLString)) {}

  static std::shared_ptr<ZWMonitorAction> monitorActionWithType(uint64_t type,
                                                                std::optional<std::string> URLString) {
    return std::make_shared<ZWMonitorAction>(type, std::move(URLString));
  }

  uint64_t type = 0;  // kind of monitoring event, sent as "sn"
  std::optional<std::string> monitorURLString;
  std::string className() const override { return "ZWMonitorAction"; }
};
