#pragma once
// ZWInnerCorvexDeviceModel: a receiver as the Corvex protocol layer sees it —
// the connection target (ipAddress), its names and the service models of what
// runs on it. The mirroring controller builds one per cast; the connection
// session connects to ipAddress and apkModel->corvexport.
//
// Equality compares ipAddress, name and cname; a missing text never equals
// anything (two models without a cname are different receivers). Never use the
// model as a hash key.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "corvex/ZWInnerCorvexServiceModel.h"
#include "foundation/NSObject.h"

class ZWInnerCorvexDeviceModel : public NSObject {
 public:
  using Text = std::optional<std::string>;

  bool fromeQRCode = false;
  bool isFromeQRCode() const { return fromeQRCode; }
  Text ipAddress;
  Text name;
  Text devicemac;
  bool isSupportMusicCast = false;
  bool isSupportBarrageCast = false;
  bool isHistoryConnect = false;
  int64_t conState = 0;
  bool isSelectd = false;
  Text receiverSdkVersion;
  Text receiverSdkChannel;
  Text packageName;
  bool hasNewVersion = false;
  std::shared_ptr<ZWInnerCorvexServiceModel> sdkModel;  // receiver SDK service
  std::shared_ptr<ZWInnerCorvexServiceModel> apkModel;  // receiver app service; needed to connect
  bool isScanInternetTV = false;
  Text cname;
  bool isSameNetwork = false;
  Text tvSsid;
  Text ver;
  bool usual = false;
  bool online = false;
  Text alias;
  bool isUploaded = false;

  bool isEqual(const NSObject* object) const override;

  // Why no connection to this receiver can start (reported as -2100 with
  // this text by every connection that checks it), or none.
  static std::optional<std::string> connectRefusal(const std::shared_ptr<ZWInnerCorvexDeviceModel>& model) {
    if (!model) return "deviceModel is nil!";
    if (!model->apkModel && !model->sdkModel) return "corvex service is nil!";
    return std::nullopt;
  }
  bool isEqualToInnerCorvexDeviceModel(const ZWInnerCorvexDeviceModel* model) const;

  std::string className() const override { return "ZWInnerCorvexDeviceModel"; }
};
