/*
 * Behaviour of the service model: setChannel stores the channel and derives attributeType from it,
 * equality compares same-type models field by field, and ownProperties flattens the fields into a
 * dictionary that leaves out absent texts but always writes numbers and flags.
 */
#include "corvex/ZWInnerCorvexServiceModel.h"

#include <typeinfo>

void ZWInnerCorvexServiceModel::setChannel(Text channel) {
  channel_ = std::move(channel);
  // Clearing the channel leaves attributeType at its previous value.
  if (!channel_) return;
  // Case-sensitive on purpose: "apk" in lower case is not the receiver app.
  if (channel_->find("APK") != std::string::npos) {
    // APK is tested first, so "APK_SDK" gives 2, and a channel with neither marker keeps the
    // earlier value.
    attributeType = 2;
  } else if (channel_->find("SDK") != std::string::npos) {
    attributeType = 1;
  }
}

bool ZWInnerCorvexServiceModel::isEqual(const NSObject* object) const {
  if (object && typeid(*object) == typeid(*this)) {
    return isEqualToInnerCorvexServiceModel(static_cast<const ZWInnerCorvexServiceModel*>(object));
  }
  return NSObject::isEqual(object);
}

bool ZWInnerCorvexServiceModel::isEqualToInnerCorvexServiceModel(const ZWInnerCorvexServiceModel* model) const {
  if (model == this) return true;
  if (!model) return false;
  // Only these fields count; channel, devicemac, packagename, the flags and the remaining texts do
  // not, so models that differ only there compare equal.
  return ZWModelTextEqual(name, model->name) && ZWModelTextEqual(ipAddress, model->ipAddress) &&
         port == model->port && remotePort == model->remotePort && corvexport == model->corvexport &&
         taruPlayPort == model->taruPlayPort && raopPort == model->raopPort && mirror == model->mirror &&
         ZWModelTextEqual(version, model->version) && ZWModelTextEqual(feature, model->feature) &&
         ZWModelTextEqual(u, model->u);
}

kx::Dictionary ZWInnerCorvexServiceModel::ownProperties() const {
  kx::Dictionary d;
  auto text = [&d](const char* key, const Text& value) {
    if (value) d.set(key, *value);
  };
  // A null service is left out rather than written as a null entry.
  if (!service.isNull()) d.set("service", service);
  text("name", name);
  text("ipAddress", ipAddress);
  d.set("port", port);
  d.set("remotePort", remotePort);
  d.set("taruPlayPort", taruPlayPort);
  d.set("corvexport", corvexport);
  d.set("raopPort", raopPort);
  d.set("mirror", mirror);
  text("version", version);
  text("feature", feature);
  text("channel", channel_);
  text("devicemac", devicemac);
  text("packagename", packagename);
  d.set("attributeType", attributeType);
  d.set("isScanGetService", isScanGetService);
  if (taruPlayTxt) d.set("taruPlayTxt", *taruPlayTxt);
  if (taruRaopTxt) d.set("taruRaopTxt", *taruRaopTxt);
  text("hostName", hostName);
  d.set("isSameNetwork", isSameNetwork);
  text("u", u);
  text("ver", ver);
  text("vv", vv);
  text("atv", atv);
  text("etv", etv);
  text("htv", htv);
  text("hmd", hmd);
  text("hstv", hstv);
  return d;
}
