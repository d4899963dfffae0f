#pragma once
// KXServiceModel: the framework's public description of one receiver (a
// meeting-room TV or box): name, address, the ports of its services, version,
// features, MAC address, cast code, location, remote-receiver state and the
// two DNS-SD TXT records under which system casting publishes it locally.
//
// A plain value holder: it does no input or output and starts no work. Texts
// are values (copied on assignment) and may be missing (std::nullopt prints
// as "(null)"); the TXT maps, the decoded "extendStr", the original row and
// the resolved network service are shared between copies of the pointer, as
// the platform shares its mutable containers. Models are built and read on
// the thread of their producer; no locking.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/value.h"
#include "foundation/NSObject.h"

namespace kx {

class KXServiceModel : public NSObject {
 public:
  using Text = std::optional<std::string>;
  using Map = std::shared_ptr<Dictionary>;

  // init: the defaults of initParam in place.
  KXServiceModel();
  static std::shared_ptr<KXServiceModel> init() { return std::make_shared<KXServiceModel>(); }
  // Puts the defaults in place: fresh copies of the ten-entry video and the
  // nineteen-entry RAOP TXT records, the default name, stateReason -1.
  void initParam();

  // Keyed coding. The archive is a dictionary of the eighteen archived keys
  // ("_name", "_ipAddress", ...), in the order both operations handle them;
  // a missing text or map is left out. Decoding does NOT put the defaults in
  // place: the model holds only what the archive gives (stateReason 0).
  static std::shared_ptr<KXServiceModel> initWithCoder(const Dictionary& coder);
  void encodeWithCoder(Dictionary& coder) const;
  // The archive as binary property-list bytes, and back (an unreadable
  // archive or one whose root is not a dictionary gives an error).
  Bytes archivedData() const;
  static Result<std::shared_ptr<KXServiceModel>> unarchiveWithData(const Bytes& data);

  // One row of the cast service (a JSON object) as a new model; never fails:
  // missing keys, a non-object row or wrong types leave the defaults.
  static std::shared_ptr<KXServiceModel> getServiceModelWithBasisDataDic(const Value& row);

  // The default TXT records every model starts from (fresh copies).
  static Dictionary defaultTaruPlayTxt();
  static Dictionary defaultTaruRaopTxt();
  static constexpr const char* kDefaultName = "智能会议室";

  std::string className() const override { return "KXServiceModel"; }
  std::string description() const override;

  // Properties, in declared order.
  std::shared_ptr<void> service;  // the resolved DNS-SD service (discovery only); compared by identity
  Text name;
  Text ipAddress;
  int64_t port = 0;
  int64_t remotePort = 0;
  int64_t taruPlayPort = 0;  // video (mirroring) service port
  int64_t corvexPort = 0;    // Corvex protocol port; 0: raopPort serves instead
  int64_t raopPort = 0;
  int64_t mirrorPort = 0;
  int64_t agentPort = 0;
  Text version;
  int64_t feature = 0;
  Text channel;
  Text deviceMac;
  Map taruPlayTxt;
  Map taruRaopTxt;
  Text hostName;
  Map extendDic;
  Text codeNumber;
  int64_t reCorvexPort = 0;
  int64_t reTouchPort = 0;
  bool isSelect = false;
  Text deviceName;
  int64_t deviceState = 0;
  int64_t stateReason = 0;
  Text areaName;
  Text cityName;
  Map originalDataDic;

 private:
  struct NoDefaults {};
  explicit KXServiceModel(NoDefaults) {}
};

}  // namespace kx

using kx::KXServiceModel;
