#pragma once
// The URL session of the platform layer: HTTP and HTTPS over libcurl.
//
// - Certificate and host-name checks are always on for https; there is no
//   switch to turn them off. Tests that speak TLS to a loopback server name
//   their own CA bundle as the trusted set instead (setCAFileForTesting).
// - Only http and https are spoken, on the first request and on redirects.
// - Requests never block the caller or the run loop: one worker thread of the
//   session runs a curl multi handle; completions are posted to the session's
//   completion loop (the framework's main run loop by default).
// - The request's timeoutInterval bounds the whole exchange (connect, send,
//   answer); answers larger than maxResponseBytes end with an error, so a
//   misbehaving server cannot make us hold unbounded memory.
// - Errors carry the platform's URL error codes and a failing URL without its
//   query, so tokens passed in a query never reach an error text or a log.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/run_loop.h"
#include "base/value.h"

namespace kx {

inline constexpr const char* NSURLErrorDomain = "NSURLErrorDomain";
// The platform's URL error codes we produce.
enum : int64_t {
  NSURLErrorUnknown = -1,
  NSURLErrorCancelled = -999,
  NSURLErrorBadURL = -1000,
  NSURLErrorTimedOut = -1001,
  NSURLErrorUnsupportedURL = -1002,
  NSURLErrorCannotFindHost = -1003,
  NSURLErrorCannotConnectToHost = -1004,
  NSURLErrorNetworkConnectionLost = -1005,
  NSURLErrorHTTPTooManyRedirects = -1007,
  NSURLErrorBadServerResponse = -1011,
  NSURLErrorDataLengthExceedsMaximum = -1103,
  NSURLErrorSecureConnectionFailed = -1200,
  NSURLErrorServerCertificateUntrusted = -1202,
};

struct URLRequest {
  std::string URL;
  std::string HTTPMethod = "GET";
  double timeoutInterval = 60.0;  // the platform's default
  std::vector<std::pair<std::string, std::string>> allHTTPHeaderFields;
  std::optional<Bytes> HTTPBody;

  // Replaces a field of the same name (names compare without case) or adds it.
  void setValue(const std::string& value, const std::string& field);
  std::optional<std::string> valueForHTTPHeaderField(const std::string& field) const;
};

struct URLResponse {
  std::string URL;  // the final URL, after redirects
  long statusCode = 0;
  std::vector<std::pair<std::string, std::string>> allHeaderFields;
};

// Called once per task on the completion loop: the body (present on success,
// possibly empty), the response (present when an HTTP answer arrived), the error.
using URLCompletion =
    std::function<void(std::optional<Bytes> data, std::optional<URLResponse> response, std::optional<Error> error)>;

class URLSession {
 public:
  static constexpr size_t kDefaultMaxResponseBytes = 16u << 20;

  // The process-wide session (never destroyed), completing on RunLoop::main().
  static URLSession& sharedSession();

  explicit URLSession(RunLoop* completionLoop = nullptr);
  // Cancels what is still running: those completions get NSURLErrorCancelled.
  ~URLSession();
  URLSession(const URLSession&) = delete;
  URLSession& operator=(const URLSession&) = delete;

  // Starts the request at once; returns without waiting.
  void dataTaskWithRequest(URLRequest request, URLCompletion completion);
  // A GET for the URL with no fields or body of its own.
  void dataTaskWithURL(const std::string& URL, URLCompletion completion);

  void setMaxResponseBytes(size_t bytes) { maxResponseBytes_.store(bytes); }
  // Trusts this CA bundle in place of the system's (tests with a loopback TLS
  // server). Verification of the peer and its host name stays on.
  void setCAFileForTesting(std::optional<std::filesystem::path> file);
  // The same for every session that names no bundle of its own, including
  // those made later (the cast-service client opens one per request).
  static void setDefaultCAFileForTesting(std::optional<std::filesystem::path> file);

  // Tasks started since creation (tests check that nothing was sent).
  uint64_t tasksStarted() const { return tasksStarted_.load(); }
  size_t tasksInFlight() const;

  struct Task;

 private:
  void run();
  void finish(Task* task, int curlCode);

  RunLoop* loop_;
  void* multi_ = nullptr;  // CURLM*
  mutable std::mutex mutex_;
  std::deque<std::unique_ptr<Task>> pending_;
  std::vector<std::unique_ptr<Task>> active_;
  std::optional<std::filesystem::path> extraCA_;
  std::atomic<size_t> maxResponseBytes_{kDefaultMaxResponseBytes};
  std::atomic<uint64_t> tasksStarted_{0};
  std::atomic<size_t> inFlight_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The URL without user info, query or fragment: what errors and logs may show.
std::string redactedURL(const std::string& URL);

}  // namespace kx
