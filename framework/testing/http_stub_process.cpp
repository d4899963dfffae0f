/*
 * Runs the HTTP stub as a child process for one test. The constructor starts python3 on the stub
 * script with the test's arguments and reads the port from the first line of its stdout. It also
 * notes whether the stub speaks TLS and on which host. fetch is a bare libcurl request, and
 * records, recordCount, waitForRecords, reset and control build on it through the stub's
 * /_records, /_reset and /_control paths under baseURL. The destructor stops the child by pid.
 */
#include "testing/http_stub_process.h"

#include <curl/curl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "base/value_codec.h"

extern char** environ;

namespace kx::testing {

HttpStubProcess::HttpStubProcess(std::vector<std::string> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    // Only these two options are read here; every argument is still passed to the stub unchanged.
    if (args[i] == "--cert") tls_ = true;
    if (args[i] == "--host" && i + 1 < args.size()) host_ = args[i + 1];
  }
  int fds[2];
  if (pipe(fds) != 0) return;
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(KX_SOURCE_DIR) + "/tools/receiver/http_stub.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end is closed so read reports end of file once the child exits,
  // instead of blocking until the deadline.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return;
  }
  pid_ = pid;

  // First line: "PORT <n>".
  std::string line;
  // Waits up to 15 seconds, in 200 ms polls, for a full line; a child that exits early ends the
  // loop with whatever was read.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[128];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  // "PORT 8123\n" gives port_ 8123, since atoi stops at the newline. Any other first line leaves
  // port_ at 0, so running() is false while the child may still be alive; the destructor still
  // stops that child.
  if (line.rfind("PORT ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
}

HttpStubProcess::~HttpStubProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Allows about one second (50 × 20 ms) for a clean exit after SIGTERM, then sends SIGKILL and
    // reaps with a blocking wait.
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
}

std::string HttpStubProcess::baseURL() const {
  return std::string(tls_ ? "https" : "http") + "://" + host_ + ":" + std::to_string(port_);
}

namespace {
// Returning the full byte count tells libcurl the data was taken; a smaller value would abort the
// transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}
}  // namespace

std::optional<std::string> HttpStubProcess::fetch(const std::string& url, const std::string& postBody, bool post,
                                                  const std::string& caFile) {
  CURL* easy = curl_easy_init();
  std::string out;
  if (!caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // CURLOPT_NOSIGNAL keeps libcurl from using signals for its timeouts, which matters in a
  // multi-threaded test binary; the whole request is capped at 10 seconds.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &out);
  if (post) {
    // The size is set before COPYPOSTFIELDS so libcurl copies exactly that many bytes rather than
    // stopping at a NUL.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(postBody.size()));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, postBody.c_str());
  }
  CURLcode rc = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  // Only transport failures give nullopt; an HTTP error status still returns its body.
  if (rc != CURLE_OK) return std::nullopt;
  return out;
}

Value HttpStubProcess::records() const {
  // A TLS stub's records are read with the CA bundle given by setCAFile.
  auto body = fetch(baseURL() + "/_records", "", false, caFile_);
  if (!body) return Value();
  auto parsed = parseJSON(*body);
  return parsed ? parsed.value() : Value();
}

size_t HttpStubProcess::recordCount() const {
  Value r = records();
  return r.isArray() ? r.asArray()->size() : 0;
}

bool HttpStubProcess::waitForRecords(size_t count, double seconds) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The deadline is checked before each query, so a non-positive timeout returns false without
  // asking the stub; each round is a full HTTP request followed by a 10 ms pause.
  while (std::chrono::steady_clock::now() < deadline) {
    Value r = records();
    if (r.isArray() && r.asArray()->size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The replies to reset and control are discarded.
void HttpStubProcess::reset() const { fetch(baseURL() + "/_reset", "", true, caFile_); }

void HttpStubProcess::control(const std::string& json) const { fetch(baseURL() + "/_control", json, true, caFile_); }

}  // namespace kx::testing
