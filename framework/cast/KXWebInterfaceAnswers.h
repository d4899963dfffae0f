#pragma once
// The pieces of the cast-service client that need no network: URL text
// building and encoding, the signing token, the redaction of secrets for log
// lines, and the evaluation of each operation's answer. Kept apart from the
// requests so that tables of cases and the fuzz target reach them directly.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace kx {

class KXServiceModel;

namespace webinterface {

// URL text built piece by piece and encoded once: fixed parts with the URL
// query character set (letters, digits and !$&'()*+,-./:;=?@_~ stay, every
// other byte becomes a %XX escape, non-ASCII as its UTF-8 bytes), values placed
// in a query the same way except that "&", "=" and "+" are escaped too, so a
// value can never end itself or read as a space.
// A host name or address (from the configuration, a service's receiver row or
// a cast code) keeps only letters, digits and "-._~"; anything else is escaped,
// so that no host text can add a port, user, path or query of its own (such a
// URL then fails as a bad URL instead of reaching another path).
class URLText {
 public:
  URLText& literal(std::string_view text);
  URLText& value(std::string_view text);
  URLText& host(std::string_view text);
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

// "scheme://address[:port]" of the cast service (no port part for port 0).
URLText serviceBase(const std::string& address, int64_t port, bool https);

// Lower-case hex MD5 of "<prefix>_<code>_<time>", the prefix being the
// documented setting castService.signingPrefix.
std::string signingToken(const std::string& castCode, const std::string& timeText);

// The URL with the values of "password" and "token" left out, for log lines,
// and cut at "log.maxReceivedBytes" (a receiver's address given by the
// service's answer is part of some URLs).
std::string loggableURL(const std::string& url);
// The answer with every "password" and "token" entry left out, for log lines.
std::optional<Value> loggableAnswer(const std::optional<Dictionary>& answer);

// The answer as the operations read it: a JSON object, else none.
std::optional<Dictionary> decodeAnswer(const std::optional<Bytes>& data);

// Framework-raised errors carry their text under "errorInfo".
Error frameworkError(int64_t code, const std::string& text);
// A relayed non-200 status: the status as code, the server's "msg" under "msg"
// (up to "log.maxReceivedBytes", then cut as a log line cuts a received text).
Error statusError(int64_t status, const std::optional<std::string>& msg);

struct CastCodeOutcome {
  int64_t result = 400;
  std::shared_ptr<KXServiceModel> model;
  std::optional<Error> error;
};
CastCodeOutcome evaluateCastCodeAnswer(const std::optional<Dictionary>& answer, const std::optional<Error>& transport,
                                       const std::string& castCode);

struct SearchOutcome {
  bool ok = false;
  int64_t total = 0;
  std::optional<std::vector<std::shared_ptr<KXServiceModel>>> models;
  std::optional<Error> error;
};
SearchOutcome evaluateSearchAnswer(const std::optional<Dictionary>& answer, const std::optional<Error>& transport,
                                   int64_t page);

struct AuthOutcome {
  bool ok = false;
  std::optional<std::string> token;
  std::optional<Error> error;
};
AuthOutcome evaluateAuthAnswer(const std::optional<Dictionary>& answer, const std::optional<Error>& transport);

struct ModeOutcome {
  bool ok = false;
  std::optional<Error> error;
  bool answered = false;  // a JSON answer came (the receiver was found)
};
// Guest mode through the cast service: 200 → YES; another status → its error;
// otherwise the transport error.
ModeOutcome evaluateGuestModeAnswer(const std::optional<Dictionary>& answer, const std::optional<Error>& transport);
// A receiver's answer to the guest-mode switch (both direct ways).
ModeOutcome evaluateReceiverAnswer(const std::optional<Dictionary>& answer, const std::optional<Error>& transport);

struct ReportOutcome {
  int64_t result = 400;
  std::optional<Error> error;
};
ReportOutcome evaluateReportAnswer(const std::optional<Dictionary>& answer, const std::optional<Error>& transport);

}  // namespace webinterface
}  // namespace kx
