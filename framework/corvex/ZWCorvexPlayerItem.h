#pragma once
// The media models the media player pushes to a receiver's own player: the
// item and its decryption parameters, plain value holders without behaviour.
// The outside monitoring addresses sent with an item (ZWMonitorAction) live in
// foundation/, beside the service client that registers them too.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/value.h"
#include "foundation/NSObject.h"
#include "foundation/ZWMonitorAction.h"

// Decryption parameters of an item, sent as "mode", "key" and "iv". The values
// come from the caller that builds the item; the key is a secret and is never
// part of the description.
class ZWPlayerAesModel : public NSObject {
 public:
  std::optional<std::string> model;  // cipher mode name
  std::optional<std::string> key;
  std::optional<std::string> iv;
  std::string className() const override { return "ZWPlayerAesModel"; }
};

class ZWCorvexPlayerItem : public NSObject {
 public:
  // 0 and 4 video, 1 and 5 music, 2 image by address, 3 image given as bytes.
  uint64_t mediaType = 0;
  std::optional<std::string> mediaURLString;
  int64_t startPosition = 0;  // not sent for kinds 2 and 3
  std::optional<kx::Bytes> mediaData;  // image bytes for kind 3
  uint64_t mediaFormatType = 0;  // kind 3: 1 PNG, anything else JPEG
  std::optional<kx::Dictionary> headerInfo;
  std::shared_ptr<ZWPlayerAesModel> aesModel;
  int64_t loopMode = 0;  // 0: none
  std::optional<std::string> mediaId;
  int32_t mediaAssetType = 0;  // 0: none
  std::optional<std::string> mediaName;
  std::optional<std::string> mediaDirector;
  std::optional<std::string> mediaActor;
  std::string className() const override { return "ZWCorvexPlayerItem"; }
};
