#pragma once
// ZWAnaPassthTool: the passthrough channel's frame format. A frame is a JSON
// head and a JSON body, each wrapped in "L[[[[[" ... "]]]]]L" markers. The
// class operations build heads, bodies and frames for the sender; an instance
// parses the frames a receiver pushes and hands each message, or an error, to
// its delegate on the calling thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "corvex/ZWCorvexPlayerItem.h"

enum ZWPassthManifestType : int32_t {
  ZWPassthManifestTypeError = -1,
  ZWPassthManifestTypePlayerInfo = 1,
  ZWPassthManifestTypeMediaAsset = 2,
  ZWPassthManifestTypeHarass = 3,
  ZWPassthManifestTypeConnect = 4,
  ZWPassthManifestTypeBarrageSetting = 5,
  ZWPassthManifestTypeUserInfo = 7,
  ZWPassthManifestTypeOfficeServiceInfo = 8,
  ZWPassthManifestTypeOfficeDeviceCastState = 9,
  ZWPassthManifestTypeOfficeRemoteDeviceList = 10,
  ZWPassthManifestTypeEventReverseControl = 11,
  ZWPassthManifestTypeInternalUse = 100,
  ZWPassthManifestTypeExternalUse = 10000,
};

struct ZWPassthHarassInfo {
  int64_t st = 0;
  int64_t std = 0;
};

class ZWAnaPassthToolDelegate {
 public:
  virtual ~ZWAnaPassthToolDelegate() = default;
  virtual void analysisPassthHarassInfo(ZWPassthHarassInfo) {}
  virtual void analysisPassthResponseError(const kx::Error&) {}
  virtual void analysisPassthReceivedDataError(const kx::Error&) {}
  virtual void analysisPassthInteralData(const kx::Value& /*data*/, int32_t /*handlerType*/) {}
  virtual void analysisPassthExternalData(const kx::Value& /*data*/, int32_t /*handlerType*/) {}
  virtual void analysisPassthOfficeDeviceCastStateSync(const kx::Value& /*data*/) {}
  virtual void analysisPassthOfficeRemoteDeviceList(const kx::Value& /*data*/) {}
  virtual void analysisPassthConnectBodyDic(const kx::Dictionary&) {}
  virtual void analysisPassthEventReverseControlBodyDic(const kx::Dictionary&) {}
};

class ZWAnaPassthTool {
 public:
  using Text = std::optional<std::string>;

  std::weak_ptr<ZWAnaPassthToolDelegate> delegate;

  // Builders: the JSON text, or none (a wrong kind or a missing required value
  // is logged at ERROR).
  static Text getPassthHeadWithManifestType(int32_t type, int64_t manifestVer, uint32_t handlerType,
                                            const Text& sessionId);
  static Text getPassthErrorCodeWithManifestType(int32_t type, int64_t errorCode, const Text& error,
                                                 int64_t manifestVer);
  static Text getPassthPlayInfoBodyWithManifestType(int32_t type, const std::optional<kx::Dictionary>& headerInfo,
                                                    int64_t manifestVer, const Text& uri,
                                                    const std::shared_ptr<ZWPlayerAesModel>& aesModel,
                                                    int64_t loopMode, const std::optional<kx::Value>& monitor);
  static Text getPassthMediaAssetBodyWithManifestType(int32_t type, int64_t manifestVer, const Text& uri,
                                                      const Text& sourceId, int64_t mediaType, const Text& name,
                                                      const Text& director, const Text& actor);
  static Text getPassthHarassBodyWithManifestType(int32_t type, int64_t manifestVer, int64_t st, int64_t std);
  static Text getPassthConnectBodyWithManifestType(int32_t type, int64_t manifestVer, const Text& sm);
  static Text getPassthTaRuInternalUseBodyWithManifestType(int32_t type, int64_t manifestVer,
                                                           const std::optional<kx::Dictionary>& data);
  static Text getPassthThirdPartyExternalUseBodyWithManifestType(int32_t type, int64_t manifestVer, const Text& appID,
                                                                 const std::optional<kx::Dictionary>& data);
  static Text getPassthIndependentSwchWithManifestType(int32_t type, int64_t manifestVer, bool swch);
  static Text getPassthUserInfoWithManifestType(int32_t type, int64_t manifestVer, const Text& uri, const Text& mac,
                                                const Text& jobNum, const Text& department);
  static Text getPassthOfficeServiceInfoWithManifestType(int32_t type, int64_t manifestVer,
                                                         const std::optional<kx::Array>& serviceInfo, int64_t msgType);
  static Text getPassthOfficeRemoteDeviceListWithManifestType(int32_t type, int64_t manifestVer, const Text& ip);
  static Text getPassthEventReverseControlWithManifestType(int32_t type, int64_t manifestVer, const Text& ip);
  static Text getCompletePackageWithHead(const Text& head, const Text& body);
  static Text getJsonStringWithBodyDict(const kx::Dictionary& dict);
  static kx::Error errorWithOnJsonSerialization(const std::string& writerError);

  // Parses one received frame and reports to the delegate.
  void analysisPassthData(std::string_view text);

 private:
  void responsePassthHarassInfoHeadDic(const kx::Dictionary& head, const kx::Dictionary& body);
  void responsePassthErrorHeadDic(const kx::Dictionary& head, const kx::Dictionary& body);
  void responsePassthTaRuInternalUseHeadDic(const kx::Dictionary& head, const kx::Dictionary& body);
  void responsePassthExternalUseHeadDic(const kx::Dictionary& head, const kx::Dictionary& body);
  void responsePassthOfficeDeviceCastStateHeadDic(const kx::Dictionary& head, const kx::Dictionary& body);
  void responsePassthOfficeRemoteDeviceListHeadDic(const kx::Dictionary& head, const kx::Dictionary& body);
  void responsePassthConnectDic(const kx::Dictionary& head, const kx::Dictionary& body);
  void responsePassthEventReverseControlDic(const kx::Dictionary& head, const kx::Dictionary& body);
  void errorNotSupporType(int64_t type);
  void errorAnalysisException(const std::optional<kx::Error>& error);
  void errorLackParam(const std::optional<std::string>& value);
  void errorAppIDError(const std::string& appID);
  // Decodes the JSON text of a "data" value; reports -5008 and answers none on failure.
  std::optional<kx::Value> decodeData(const std::string& text);
};

// The marked sections of a frame text, found by a linear scan (the marker
// letter in either case); exposed for the fuzz target and tests.
std::vector<std::string_view> ZWPassthMarkedSections(std::string_view text);
