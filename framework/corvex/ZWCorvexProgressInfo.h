#pragma once
// ZWCorvexProgressInfo: one playing position of the receiver's player, as the
// answer to a play-information request carries it.
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/value.h"
#include "foundation/NSObject.h"

class ZWCorvexProgressInfo : public NSObject {
 public:
  int64_t currentTime = 0;
  int64_t duration = 0;

  std::string className() const override { return "ZWCorvexProgressInfo"; }
  kx::Value dictionary() const {
    return kx::Value(kx::Dictionary{{"currentTime", kx::Value(currentTime)}, {"duration", kx::Value(duration)}});
  }
  std::string description() const override {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    return "<" + className() + ": " + address + ", " + dictionary().description() + ">";
  }
  std::string debugDescription() const override { return dictionary().description(); }
};
