// The play-control commands of the command socket and their two answers
// that carry something (play and play information).
#include "corvex/ZWAnalysis.h"
#include "corvex/ZWCorvexPositiveSocket.h"
#include "foundation/KXCastFoundationTool.h"
#include "log/ZWNLog.h"
#include "log/ZWNLogReceived.h"

namespace {

// Null values are left out rather than written, so a missing uuid produces no key at all.
void setIf(kx::Dictionary& d, const char* key, const kx::Value& v) {
  if (!v.isNull()) d.set(key, v);
}

}  // namespace

// Kinds 1 and 5 both map to music, and any unlisted value, including 0 and 4, falls to video.
std::string ZWCorvexPositiveSocket::mediaTypeText(uint64_t mediaType) {
  switch (mediaType) {
    case 1:
    case 5:
      return "music";
    case 2:
      return "image/url";
    case 3:
      return "image";
    default:  // 0, 4 and anything else
      return "video";
  }
}

// Null items are skipped, and an empty list still sends "items" as an empty array. Example: type
// 0, one item with a URL and startPosition 30, gives
// {"media-type":"video","items":[{"start-position":30,"uuid":...,"content-location":URL}]}. Kind 3
// sends bytes, "png" or "jpeg", and an MD5 asset key of the bytes.
kx::Value ZWCorvexPositiveSocket::playBody(const std::vector<std::shared_ptr<ZWCorvexPlayerItem>>& items,
                                           uint64_t type) const {
  kx::Array list;
  for (const auto& item : items) {
    if (!item) continue;
    kx::Dictionary d;
    if (type != 2 && type != 3) d.set("start-position", kx::Value(item->startPosition));
    setIf(d, "uuid", uuidValue());
    if (type == 3) {
      if (item->mediaData) d.set("data", kx::Value(*item->mediaData));
      d.set("type", kx::Value(item->mediaFormatType == 1 ? "png" : "jpeg"));
      if (item->mediaData) d.set("asset-key", kx::Value(KXCastFoundationTool::stringToMD5WithData(*item->mediaData)));
    } else if (item->mediaURLString) {
      d.set("content-location", kx::Value(*item->mediaURLString));
    }
    list.push_back(kx::Value(std::move(d)));
  }
  return kx::Value(kx::Dictionary{{"media-type", kx::Value(mediaTypeText(type))}, {"items", kx::Value(std::move(list))}});
}

void ZWCorvexPositiveSocket::corvexPlays(const std::vector<std::shared_ptr<ZWCorvexPlayerItem>>& items,
                                         uint64_t type) {
  // The type is stored so that corvexStop later names the same media type as the last play.
  mediaType = type;
  queueRequest("POST /corvex-play HTTP/1.1\r\n", playBody(items, type), 302);
  ZWNLOG_INFO("新Corvex正向--corvex-play data到队列 dataStrData.tag:%zd", int64_t{302});
}

void ZWCorvexPositiveSocket::corvexPlayInfo() {
  queueRequest("GET /corvex-playinfo HTTP/1.1\r\n", std::nullopt, 303);
  ZWNLOG_INFO("新Corvex正向--playinfo data到队列 dataStrData.tag:%zd", int64_t{303});
}

void ZWCorvexPositiveSocket::corvexPause() {
  kx::Dictionary d;
  setIf(d, "uuid", uuidValue());
  queueRequest("POST /corvex-Pause HTTP/1.1\r\n", kx::Value(std::move(d)), 304);
  ZWNLOG_INFO("新Corvex正向--Pause data到队列 dataStrData.tag:%zd", int64_t{304});
}

void ZWCorvexPositiveSocket::corvexResume() {
  kx::Dictionary d;
  setIf(d, "uuid", uuidValue());
  queueRequest("POST /corvex-resume HTTP/1.1\r\n", kx::Value(std::move(d)), 305);
  ZWNLOG_INFO("新Corvex正向--resume data到队列 dataStrData.tag:%zd", int64_t{305});
}

// The media type comes from the last corvexPlays; before any play it is 0, so "video" is sent.
void ZWCorvexPositiveSocket::corvexStop() {
  kx::Dictionary d;
  setIf(d, "uuid", uuidValue());
  d.set("media-type", kx::Value(mediaTypeText(mediaType)));
  const std::string head = queueRequest("POST /corvex-stop HTTP/1.1\r\n", kx::Value(std::move(d)), 306);
  ZWNLOG_INFO("新Corvex正向--stop data到队列dataStrData.tag:%zd headStr:\r\n%@", int64_t{306}, head);
}

void ZWCorvexPositiveSocket::corvexSeekToPosition(int64_t position) {
  kx::Dictionary d;
  setIf(d, "uuid", uuidValue());
  d.set("type", kx::Value("position"));
  d.set("seek-position", kx::Value(position));
  queueRequest("POST /corvex-seekto HTTP/1.1\r\n", kx::Value(std::move(d)), 307);
  ZWNLOG_INFO("新Corvex正向--seekto data到队列 dataStrData.tag:%zd", int64_t{307});
}

// Getting the volume uses tag 311 and setting it uses 310; corvexSetProperty shares 310. These
// replies are consumed without reaching a delegate.
void ZWCorvexPositiveSocket::corvexVolumeInfo() {
  queueRequest("POST /corvex-get-property HTTP/1.1\r\n", kx::Value(kx::Dictionary{{"prop-type", kx::Value("volume")}}),
               311);
  ZWNLOG_INFO("新Corvex正向--corvex-get-property volume data到队列 dataStrData.tag:%zd", int64_t{311});
}

void ZWCorvexPositiveSocket::corvexChangeVolume(int64_t volume) {
  queueRequest("POST /corvex-set-property HTTP/1.1\r\n",
               kx::Value(kx::Dictionary{{"prop-type", kx::Value("volume")}, {"value", kx::Value(volume)}}), 310);
  ZWNLOG_INFO("新Corvex正向--corvex-set-property volume data到队列 dataStrData.tag:%zd", int64_t{310});
}

// Increase and decrease share the path and differ only in the event text and their tags, 308 and
// 309.
void ZWCorvexPositiveSocket::corvexAddVolume() {
  queueRequest("POST /corvex-volume HTTP/1.1\r\n",
               kx::Value(kx::Dictionary{{"type", kx::Value("volume")}, {"event", kx::Value("increase")}}), 308);
  ZWNLOG_INFO("新Corvex正向--increase volume data到队列 dataStrData.tag:%zd", int64_t{308});
}

void ZWCorvexPositiveSocket::corvexReduceVolume() {
  queueRequest("POST /corvex-volume HTTP/1.1\r\n",
               kx::Value(kx::Dictionary{{"type", kx::Value("volume")}, {"event", kx::Value("decrease")}}), 309);
  ZWNLOG_INFO("新Corvex正向--decrease volume data到队列 dataStrData.tag:%zd", int64_t{309});
}

// The flag is sent as the integer 1 or 0.
void ZWCorvexPositiveSocket::corvexSetProperty(bool backgroundPlay) {
  queueRequest("POST /corvex-set-property HTTP/1.1\r\n",
               kx::Value(kx::Dictionary{{"prop-type", kx::Value("background-play")},
                                        {"value", kx::Value(int64_t{backgroundPlay ? 1 : 0})}}),
               310);
  ZWNLOG_INFO("新Corvex正向--set-property data到队列 dataStrData.tag:%zd", int64_t{310});
}

// The reply body is ignored; the control delegate only learns that play was answered.
void ZWCorvexPositiveSocket::responseCorvexPlaySingleData(const std::shared_ptr<ZWWriteSingleData>&) {
  withControlDelegate([&](auto& d) { d.corvexPositiveSocketPlayResponse(*this); });
  ZWNLOG_INFO("收到Corvex正向接收端play回复");
}

// Position and duration are copied only from a dictionary body with a non-null position. Example:
// {"position":12,"duration":300} gives 12 and 300. Otherwise the delegate still receives a
// progress object holding its default values.
void ZWCorvexPositiveSocket::responseCorvexPlayinfoSingleData(const std::shared_ptr<ZWWriteSingleData>& data) {
  auto body = replyBody(data);
  ZWNLOG_INFO("Playinfo bodyObj:%@", kx::loggableReceived(body));
  auto progress = std::make_shared<ZWCorvexProgressInfo>();
  if (body && body->isDictionary() && !(*body)["position"].isNull()) {
    progress->currentTime = (*body)["position"].integerValue();
    progress->duration = (*body)["duration"].integerValue();
  }
  withControlDelegate([&](auto& d) { d.corvexPositiveSocketProgress(*this, progress); });
  ZWNLOG_INFO("收到Corvex正向接收端Playinfo回复");
}
