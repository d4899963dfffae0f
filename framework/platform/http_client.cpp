#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "base/thread_info.h"
#include "log/ZWNLogReceived.h"

namespace kx {

namespace {

bool sameFieldName(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string trim(std::string s) {
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  return s;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct ErrorText {
  int64_t code;
  const char* text;
};

ErrorText urlError(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return {NSURLErrorTimedOut, "The request timed out."};
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {NSURLErrorCannotFindHost, "A server with the specified hostname could not be found."};
    case CURLE_COULDNT_CONNECT: return {NSURLErrorCannotConnectToHost, "Could not connect to the server."};
    case CURLE_URL_MALFORMAT: return {NSURLErrorBadURL, "bad URL"};
    case CURLE_UNSUPPORTED_PROTOCOL: return {NSURLErrorUnsupportedURL, "unsupported URL"};
    case CURLE_TOO_MANY_REDIRECTS: return {NSURLErrorHTTPTooManyRedirects, "too many HTTP redirects"};
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return {NSURLErrorNetworkConnectionLost, "The network connection was lost."};
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
      return {NSURLErrorBadServerResponse, "The server returned a bad response."};
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return {NSURLErrorServerCertificateUntrusted, "The certificate for this server is invalid."};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
      return {NSURLErrorSecureConnectionFailed, "An SSL error has occurred and a secure connection to the server cannot be made."};
    default: return {NSURLErrorUnknown, "An unknown error occurred."};
  }
}

}  // namespace

void URLRequest::setValue(const std::string& value, const std::string& field) {
  for (auto& [name, v] : allHTTPHeaderFields) {
    if (sameFieldName(name, field)) {
      v = value;
      return;
    }
  }
  allHTTPHeaderFields.emplace_back(field, value);
}

std::optional<std::string> URLRequest::valueForHTTPHeaderField(const std::string& field) const {
  for (auto& [name, v] : allHTTPHeaderFields) {
    if (sameFieldName(name, field)) return v;
  }
  return std::nullopt;
}

std::string redactedURL(const std::string& URL) {
  std::string out = URL.substr(0, URL.find_first_of("?#"));
  // Drop user information ("scheme://user:secret@host").
  size_t scheme = out.find("://");
  size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
  size_t pathStart = out.find('/', authority);
  size_t at = out.rfind('@', pathStart == std::string::npos ? out.size() : pathStart);
  if (at != std::string::npos && at >= authority) out.erase(authority, at + 1 - authority);
  return out;
}

struct URLSession::Task {
  URLRequest request;
  URLCompletion completion;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  Bytes body;
  std::vector<std::pair<std::string, std::string>> responseHeaders;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  size_t cap = 0;
  bool tooLarge = false;

  ~Task() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

namespace {

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* task = static_cast<URLSession::Task*>(user);
  size_t n = size * count;
  if (task->body.size() + n > task->cap) {
    task->tooLarge = true;
    return 0;  // aborts the transfer with a write error
  }
  task->body.insert(task->body.end(), reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* task = static_cast<URLSession::Task*>(user);
  size_t n = size * count;
  std::string line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    task->responseHeaders.clear();  // a new answer after a redirect or 100-continue
  } else if (size_t colon = line.find(':'); colon != std::string::npos) {
    if (task->responseHeaders.size() < 256) {
      task->responseHeaders.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
  }
  return n;
}

}  // namespace

URLSession& URLSession::sharedSession() {
  static URLSession* session = new URLSession(&RunLoop::main());
  return *session;
}

URLSession::URLSession(RunLoop* completionLoop) : loop_(completionLoop ? completionLoop : &RunLoop::main()) {
  globalInit();
  multi_ = curl_multi_init();
  thread_ = std::thread([this] {
    setCurrentThreadName("URLSession");
    run();
  });
}

URLSession::~URLSession() {
  stop_.store(true);
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
  if (thread_.joinable()) thread_.join();
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void URLSession::setCAFileForTesting(std::optional<std::filesystem::path> file) {
  std::lock_guard lock(mutex_);
  extraCA_ = std::move(file);
}

namespace {
std::mutex g_defaultCAMutex;
std::optional<std::filesystem::path>& defaultCA() {
  static auto* path = new std::optional<std::filesystem::path>();
  return *path;
}
}  // namespace

void URLSession::setDefaultCAFileForTesting(std::optional<std::filesystem::path> file) {
  std::lock_guard lock(g_defaultCAMutex);
  defaultCA() = std::move(file);
}

size_t URLSession::tasksInFlight() const { return inFlight_.load(); }

void URLSession::dataTaskWithURL(const std::string& URL, URLCompletion completion) {
  URLRequest request;
  request.URL = URL;
  dataTaskWithRequest(std::move(request), std::move(completion));
}

void URLSession::dataTaskWithRequest(URLRequest request, URLCompletion completion) {
  auto task = std::make_unique<Task>();
  task->request = std::move(request);
  task->completion = std::move(completion);
  tasksStarted_.fetch_add(1);
  inFlight_.fetch_add(1);
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(task));
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void URLSession::run() {
  CURLM* multi = static_cast<CURLM*>(multi_);
  while (!stop_.load()) {
    std::deque<std::unique_ptr<Task>> incoming;
    std::optional<std::filesystem::path> ca;
    {
      std::lock_guard lock(mutex_);
      incoming.swap(pending_);
      ca = extraCA_;
    }
    if (!ca && !incoming.empty()) {
      std::lock_guard lock(g_defaultCAMutex);
      ca = defaultCA();
    }
    for (auto& task : incoming) {
      CURL* easy = curl_easy_init();
      task->easy = easy;
      task->cap = maxResponseBytes_.load();
      const URLRequest& r = task->request;
      curl_easy_setopt(easy, CURLOPT_URL, r.URL.c_str());
      curl_easy_setopt(easy, CURLOPT_PRIVATE, task.get());
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, task->errorBuffer);
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 16L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
      if (ca) curl_easy_setopt(easy, CURLOPT_CAINFO, ca->c_str());
      curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
      double seconds = r.timeoutInterval > 0 && std::isfinite(r.timeoutInterval) ? r.timeoutInterval : 60.0;
      long ms = static_cast<long>(std::min(seconds, 7.0 * 24 * 3600) * 1000.0);
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, std::max(ms, 1L));
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, task.get());
      curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
      curl_easy_setopt(easy, CURLOPT_HEADERDATA, task.get());

      std::string method = r.HTTPMethod.empty() ? "GET" : r.HTTPMethod;
      if (r.HTTPBody) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.HTTPBody->size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(r.HTTPBody->data()));
        if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
      } else if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
      } else if (method != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
      }
      for (auto& [name, value] : r.allHTTPHeaderFields) {
        // Header names and values are ours; a line end would split the field.
        if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) continue;
        task->headers = curl_slist_append(task->headers, (name + ": " + value).c_str());
      }
      task->headers = curl_slist_append(task->headers, "Expect:");
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, task->headers);

      if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        finish(task.get(), CURLE_FAILED_INIT);
        continue;
      }
      active_.push_back(std::move(task));
    }

    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Task* task = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&task));
      CURLcode result = msg->data.result;
      curl_multi_remove_handle(multi, msg->easy_handle);
      finish(task, result);
      active_.erase(std::remove_if(active_.begin(), active_.end(), [task](auto& t) { return t.get() == task; }),
                    active_.end());
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }

  // Stopping: everything still open ends as cancelled.
  for (auto& task : active_) {
    curl_multi_remove_handle(multi, task->easy);
    finish(task.get(), -1);
  }
  active_.clear();
  std::lock_guard lock(mutex_);
  for (auto& task : pending_) finish(task.get(), -1);
  pending_.clear();
}

void URLSession::finish(Task* task, int code) {
  std::optional<Bytes> data;
  std::optional<URLResponse> response;
  std::optional<Error> error;
  long status = 0;
  if (task->easy) curl_easy_getinfo(task->easy, CURLINFO_RESPONSE_CODE, &status);
  if (code == CURLE_OK) {
    URLResponse r;
    char* effective = nullptr;
    curl_easy_getinfo(task->easy, CURLINFO_EFFECTIVE_URL, &effective);
    r.URL = effective ? effective : task->request.URL;
    r.statusCode = status;
    r.allHeaderFields = std::move(task->responseHeaders);
    response = std::move(r);
    data = std::move(task->body);
  } else {
    ErrorText e = code < 0 ? ErrorText{NSURLErrorCancelled, "cancelled"}
                  : task->tooLarge ? ErrorText{NSURLErrorDataLengthExceedsMaximum, "resource exceeds maximum size"}
                                   : urlError(static_cast<CURLcode>(code));
    Dictionary info{{"NSLocalizedDescription", e.text},
                    // An address in the URL may be one a service's answer named
                    // (a receiver's, the IM host): quoted up to the log's bound.
                    {"NSErrorFailingURLStringKey", loggableReceived(redactedURL(task->request.URL))}};
    error = Error(NSURLErrorDomain, e.code, std::move(info));
  }
  inFlight_.fetch_sub(1);
  if (!task->completion) return;
  loop_->post([completion = std::move(task->completion), data = std::move(data), response = std::move(response),
               error = std::move(error)]() mutable { completion(std::move(data), std::move(response), std::move(error)); });
}

}  // namespace kx
