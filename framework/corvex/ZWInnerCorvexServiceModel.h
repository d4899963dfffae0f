#pragma once
// ZWInnerCorvexServiceModel: one receiver service as discovery and the cast
// service describe it (ports, version, capability texts). Plain value holder;
// the connection and mirror sessions read corvexport and version, the mirror
// cast connection stores the receiver's capability texts on it.
//
// Equality: a missing text never equals anything, not even another missing
// text, so equality is not reflexive field by field. Never use the model as a
// hash key; compare with isEqual / isEqualToInnerCorvexServiceModel.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/value.h"
#include "foundation/ZWBaseModel.h"

class ZWInnerCorvexServiceModel : public ZWBaseModel {
 public:
  using Text = std::optional<std::string>;

  kx::Value service;  // the network-service object discovery found it through; stored only
  Text name;
  Text ipAddress;
  int64_t port = 0;
  int64_t remotePort = 0;
  int64_t taruPlayPort = 0;
  int64_t corvexport = 0;  // Corvex control port (connect socket and command socket)
  int64_t raopPort = 0;
  int64_t mirror = 0;
  Text version;  // read as a decimal number and compared with 3
  Text feature;
  Text devicemac;
  Text packagename;
  int64_t attributeType = 0;  // 2 receiver app, 1 receiver SDK, 0 neither
  bool isScanGetService = false;
  std::optional<kx::Dictionary> taruPlayTxt;
  std::optional<kx::Dictionary> taruRaopTxt;
  Text hostName;
  bool isSameNetwork = false;
  Text u;
  Text ver;
  Text vv;
  Text atv;
  Text etv;
  Text htv;
  Text hmd;
  Text hstv;

  // channel has a setter of its own: it also classifies the service.
  const Text& channel() const { return channel_; }
  void setChannel(Text channel);

  bool isEqual(const NSObject* object) const override;
  bool isEqualToInnerCorvexServiceModel(const ZWInnerCorvexServiceModel* model) const;

  std::string className() const override { return "ZWInnerCorvexServiceModel"; }

 protected:
  kx::Dictionary ownProperties() const override;

 private:
  Text channel_;
};

// Text equality of the models: YES only when both texts are present and equal.
inline bool ZWModelTextEqual(const std::optional<std::string>& mine, const std::optional<std::string>& other) {
  return mine.has_value() && other.has_value() && *mine == *other;
}
