#pragma once
// Starts tools/receiver/http_stub.py on loopback for one test and stops it by
// pid. The stub records what it receives; records() reads them back.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/value.h"

namespace kx::testing {

class HttpStubProcess {
 public:
  // Extra command-line arguments for the stub ("--column-order", "12345670").
  explicit HttpStubProcess(std::vector<std::string> args = {});
  ~HttpStubProcess();
  HttpStubProcess(const HttpStubProcess&) = delete;
  HttpStubProcess& operator=(const HttpStubProcess&) = delete;

  bool running() const { return pid_ > 0 && port_ > 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https when started with a certificate; the
  // address given with "--host" in place of 127.0.0.1).
  std::string baseURL() const;
  // The CA bundle that the stub's own reads (records, control) trust when the
  // stub speaks TLS.
  void setCAFile(std::string path) { caFile_ = std::move(path); }

  // The stub's records (a JSON array parsed to Value); null on failure.
  Value records() const;
  // How many records there are (0 when they cannot be read).
  size_t recordCount() const;
  // Waits until at least count records are there (bounded; false on time-out).
  bool waitForRecords(size_t count, double seconds = 10.0) const;
  void reset() const;
  void control(const std::string& json) const;

  // A synchronous plain request to the stub, bypassing the code under test.
  static std::optional<std::string> fetch(const std::string& url, const std::string& postBody = "",
                                          bool post = false, const std::string& caFile = "");

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool tls_ = false;
  std::string host_ = "127.0.0.1";
  std::string caFile_;
};

}  // namespace kx::testing
