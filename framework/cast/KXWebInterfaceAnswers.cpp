/*
 * Holds the network-free half of the cast-service client: escaping URL text, computing the signing
 * token, stripping secrets from URLs and answers before logging, and turning each decoded answer
 * plus transport error into an outcome struct. The three URLText methods all feed encodeInto, each
 * with a different extra set of escaped characters. loggableURL and loggableAnswer share
 * secretKey, so both hide the same two keys. Each evaluate function reads status through statusOf,
 * and most treat 200 without a transport error as success.
 */
#include "cast/KXWebInterfaceAnswers.h"

#include <string_view>

#include "base/digest.h"
#include "base/format.h"
#include "base/settings.h"
#include "base/value_codec.h"
#include "cast/KXServiceModel.h"
#include "log/ZWNLogReceived.h"

namespace kx {

// Registers the signing prefix default; signingToken reads the setting at each call, so a changed
// setting applies to the next lookup.
KX_PROTOCOL_DEFAULT(castServiceSigningPrefix, "castService.signingPrefix", Value("QUANDELKX"),
                    "cast-code lookup: the signing prefix shared with the cast service (nine upper-case letters); "
                    "the request's token is the MD5 of prefix_code_time");

namespace webinterface {

namespace {

// Punctuation that encodeInto keeps unless the caller's extra set names it; letters and digits are
// always kept.
constexpr std::string_view kQueryAllowedPunctuation = "!$&'()*+,-./:;=?@_~";
const char* kHex = "0123456789ABCDEF";

bool asciiAlnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Each byte outside the kept set becomes % plus two upper-case hex digits of its value. A space
// gives %20, and a three-byte UTF-8 character becomes three escapes.
void encodeInto(std::string& out, std::string_view text, std::string_view alsoEscaped) {
  for (char ch : text) {
    // Taken as unsigned so the shifts below give 0 to 15 for bytes above 127 as well.
    auto c = static_cast<unsigned char>(ch);
    bool allowed = asciiAlnum(c) || (kQueryAllowedPunctuation.find(ch) != std::string_view::npos &&
                                     alsoEscaped.find(ch) == std::string_view::npos);
    if (allowed) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// The service's "msg" goes into the errors made below only up to the log's
// bound ("log.maxReceivedBytes"): an error is logged wherever it travels, and
// an answer may be as large as the HTTP client's bound (megabytes).

// "status" as the answers carry it: a JSON number; anything else is missing.
std::optional<int64_t> statusOf(const Dictionary& answer) {
  const Value* v = answer.find("status");
  // Integer and real JSON numbers are both accepted. A string "200" counts as missing, so it never
  // matches a 200 check.
  if (!v || !(v->isInteger() || v->isReal())) return std::nullopt;
  return v->integerValue();
}

std::optional<std::string> textOf(const Value& container, std::string_view key) {
  const Value& v = container[key];
  if (!v.isString()) return std::nullopt;
  return v.stringValue();
}

std::optional<int64_t> numberOf(const Value& container, std::string_view key) {
  const Value& v = container[key];
  if (!(v.isInteger() || v.isReal())) return std::nullopt;
  return v.integerValue();
}

// Data that is not an object is replaced by the null value, so callers read fields only from an
// object.
const Value& dataOf(const Dictionary& answer) {
  const Value& v = answer.at("data");
  return v.isDictionary() ? v : Value::null();
}

bool secretKey(std::string_view key) { return key == "password" || key == "token"; }

// Drops every password and token key at any depth of objects, including inside arrays. Past
// kMaxValueDepth levels a subtree becomes an empty value, which bounds the recursion.
Value withoutSecrets(const Value& v, int depth) {
  if (depth > kMaxValueDepth) return Value();
  if (const Dictionary* d = v.asDictionary()) {
    Dictionary out;
    for (const auto& [key, item] : *d) {
      if (!secretKey(key)) out.set(key, withoutSecrets(item, depth + 1));
    }
    return Value(std::move(out));
  }
  if (const Array* a = v.asArray()) {
    Array out;
    out.reserve(a->size());
    for (const auto& item : *a) out.push_back(withoutSecrets(item, depth + 1));
    return Value(std::move(out));
  }
  return v;
}

bool nonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

URLText& URLText::literal(std::string_view text) {
  encodeInto(text_, text, "");
  return *this;
}

URLText& URLText::value(std::string_view text) {
  encodeInto(text_, text, "&=+");
  return *this;
}

URLText& URLText::host(std::string_view text) {
  encodeInto(text_, text, "!$&'()*+,/:;=?@");
  return *this;
}

URLText serviceBase(const std::string& address, int64_t port, bool https) {
  URLText url;
  url.literal(https ? "https" : "http").literal("://").host(address);
  // Port 0 adds no port part, so the scheme's default port applies.
  if (port != 0) url.literal(format(":%zd", port));
  return url;
}

std::string signingToken(const std::string& castCode, const std::string& timeText) {
  std::string prefix = protocolSettingString("castService.signingPrefix");
  // Example: code 123456 with time text 42 hashes <prefix>_123456_42; the request's t must carry
  // the same time text.
  return hexLower(md5(prefix + "_" + castCode + "_" + timeText));
}

std::string loggableURL(const std::string& url) {
  size_t q = url.find('?');
  if (q == std::string::npos) return loggableReceived(url);
  size_t end = url.find('#', q);
  // The query runs from just after '?' up to '#' or the end of the URL.
  std::string_view query(url.data() + q + 1, (end == std::string::npos ? url.size() : end) - q - 1);
  std::string out = url.substr(0, q + 1);
  size_t start = 0;
  // The <= lets an empty query, or one ending in '&', still produce its last, empty piece.
  // Example: a=1&password=x&b gives a=1&password=&b, and a piece without '=' is copied whole.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos && secretKey(piece.substr(0, eq))) out.append(piece.substr(0, eq + 1));
    else out.append(piece);
    if (amp == std::string_view::npos) break;
    out += '&';
    start = amp + 1;
  }
  // The fragment, if any, is appended unchanged.
  if (end != std::string::npos) out.append(url, end, std::string::npos);
  // A receiver's address from the service's answer is part of some URLs.
  return loggableReceived(out);
}

std::optional<Value> loggableAnswer(const std::optional<Dictionary>& answer) {
  if (!answer) return std::nullopt;
  return withoutSecrets(Value(*answer), 0);
}

std::optional<Dictionary> decodeAnswer(const std::optional<Bytes>& data) {
  if (!data || data->empty()) return std::nullopt;
  auto parsed = parseJSON(*data);
  if (!parsed || !parsed->isDictionary()) return std::nullopt;
  return *parsed->asDictionary();
}

Error frameworkError(int64_t code, const std::string& text) { return Error::make(NSCocoaErrorDomain, code, text); }

Error statusError(int64_t status, const std::optional<std::string>& msg) {
  // The status becomes the error code, and msg is cut as a received log text before it is stored.
  return Error::make(NSCocoaErrorDomain, status, format("%@", loggableReceived(msg)), "msg");
}

CastCodeOutcome evaluateCastCodeAnswer(const std::optional<Dictionary>& answer, const std::optional<Error>& transport,
                                       const std::string& castCode) {
  std::optional<int64_t> status = answer ? statusOf(*answer) : std::nullopt;
  if (!transport && answer && status == 200) {
    // Success reads the receiver from data and stamps it with the typed code. A complete receiver
    // needs a host name or an address plus nonzero taruPlayPort and raopPort; otherwise the result
    // is 222.
    auto model = KXServiceModel::getServiceModelWithBasisDataDic(dataOf(*answer));
    model->codeNumber = castCode;
    bool complete = (nonEmpty(model->hostName) || nonEmpty(model->ipAddress)) && model->taruPlayPort != 0 &&
                    model->raopPort != 0;
    return {complete ? 200 : 222, std::move(model), std::nullopt};
  }
  // From here on the lookup failed. No answer gives 400 with the transport error, status 201 maps
  // to 221, and a missing or zero status gives 400. Any other status is passed on as the result
  // with a 4046 error carrying msg or a default text.
  if (!answer) return {400, nullptr, transport};
  if (status == 201) return {221, nullptr, transport};
  if (!status || *status == 0) return {400, nullptr, transport};
  return {*status, nullptr,
          frameworkError(4046, loggableReceived(textOf(Value(*answer), "msg")).value_or("后台返回未知错误码"))};
}

SearchOutcome evaluateSearchAnswer(const std::optional<Dictionary>& answer, const std::optional<Error>& transport,
                                   int64_t page) {
  std::optional<int64_t> status = answer ? statusOf(*answer) : std::nullopt;
  if (!transport && answer && status == 200) {
    const Value& data = dataOf(*answer);
    // total and pages default to 0 when missing or not numbers.
    int64_t total = numberOf(data, "total").value_or(0);
    int64_t pages = numberOf(data, "pages").value_or(0);
    std::vector<std::shared_ptr<KXServiceModel>> models;
    if (const Array* rows = data["rows"].asArray()) {
      for (const Value& row : *rows) {
        // Rows that are not objects are skipped without an error.
        if (row.isDictionary()) models.push_back(KXServiceModel::getServiceModelWithBasisDataDic(row));
      }
    }
    // Rows win. With none, a page past the last known page gives 4103 (page 5 of 3 pages, for
    // example); with pages 0 or an in-range page, the search succeeds with total 0 and no list.
    if (!models.empty()) return {true, total, std::move(models), std::nullopt};
    if (pages != 0 && page > pages) return {false, total, std::nullopt, frameworkError(4103, "匹配设备页索引超出范围")};
    return {true, 0, std::nullopt, std::nullopt};
  }
  // A JSON answer with another status gives 4104 with the status (0 when missing) and msg; no
  // answer or a transport error gives 4044.
  if (!transport && answer) {
    return {false, 0, std::nullopt,
            frameworkError(4104, format("请求结果异常status:%ld,%@", status.value_or(0),
                                        loggableReceived(textOf(Value(*answer), "msg"))))};
  }
  return {false, 0, std::nullopt, frameworkError(4044, "向服务器请求失败")};
}

AuthOutcome evaluateAuthAnswer(const std::optional<Dictionary>& answer, const std::optional<Error>& transport) {
  std::optional<int64_t> status = answer ? statusOf(*answer) : std::nullopt;
  if (!transport && answer && status == 200) return {true, textOf(dataOf(*answer), "token"), std::nullopt};
  // Any non-200 answer relays its status and msg through statusError; without an answer, the
  // transport error is returned.
  if (!transport && answer) return {false, std::nullopt, statusError(status.value_or(0), textOf(Value(*answer), "msg"))};
  return {false, std::nullopt, transport};
}

ModeOutcome evaluateGuestModeAnswer(const std::optional<Dictionary>& answer, const std::optional<Error>& transport) {
  std::optional<int64_t> status = answer ? statusOf(*answer) : std::nullopt;
  if (!transport && answer && status == 200) return {true, std::nullopt, true};
  if (!transport && answer) return {false, statusError(status.value_or(0), textOf(Value(*answer), "msg")), true};
  return {false, transport, false};
}

ModeOutcome evaluateReceiverAnswer(const std::optional<Dictionary>& answer, const std::optional<Error>& transport) {
  // Any answer decides here, even one that arrives beside a transport error, and answered is then
  // true, which ends setNormalModeWithCastCode's port search.
  if (answer) {
    std::optional<int64_t> status = statusOf(*answer);
    if (status == 200) return {true, std::nullopt, true};
    return {false, statusError(status.value_or(0), textOf(Value(*answer), "msg")), true};
  }
  return {false, transport, false};
}

ReportOutcome evaluateReportAnswer(const std::optional<Dictionary>& answer, const std::optional<Error>& transport) {
  // Only the presence of the mac key counts; status is not read, and every other case gives 400
  // with the transport error.
  if (!transport && answer && answer->contains("mac")) return {200, std::nullopt};
  return {400, transport};
}

}  // namespace webinterface
}  // namespace kx
