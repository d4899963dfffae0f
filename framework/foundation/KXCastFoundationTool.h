#pragma once
// KXCastFoundationTool: the identifiers every layer sends to receivers and to
// the report and cast services (device UUID, cu, cu64, hid, session and media
// ids), the host's addresses and versions, and the hashing helpers they are
// built from. Stateless apart from the persisted settings; any thread.
#include <cstdint>
#include <optional>
#include <string>

#include "base/value.h"

inline constexpr const char* ZWSDK_VERSION = "30205";

class KXCastFoundationTool {
 public:
  static std::optional<std::string> getSystemVersion();
  static std::string getDeviceModel();
  static std::string getIphoneName() { return ""; }
  static std::optional<std::string> getMacAddress();
  static std::string getIphoneVersion() { return ""; }
  static std::string getDeviceIPAddress();
  static bool isValidatIP(const std::string& ip);
  static std::optional<kx::Dictionary> getIPAddresses();
  static std::string getUUID();
  static std::string getCU();
  static std::string getCU64();
  static std::string getIDFA();
  static std::string getLocal_stamp();
  static std::string getSessionID();
  static std::optional<std::string> getWifiName() { return std::nullopt; }
  static std::optional<std::string> getBssid();
  static std::string getHid();
  static std::string getMediaUuId(const std::string& first, const std::string& content);
  static std::optional<std::string> MD5For16Bate(const std::optional<std::string>& text);
  static std::optional<std::string> stringToMD5(const std::optional<std::string>& text);
  static std::string stringToMD5WithData(const kx::Bytes& data);
  static int32_t intFNVHash(const std::string& text);
  static std::optional<std::string> parseMd5L16ToLong(const std::optional<std::string>& text);
  static std::string getSDKVersion() { return ZWSDK_VERSION; }
  static std::string getAppVersion();
  static kx::Value getTuid();
  static std::optional<std::string> cylindricalDisplacementEncryptWithString(const std::optional<std::string>& text,
                                                                            const std::string& columnOrder);
};
