#pragma once
// The factory of the POST requests sent to the cast services' load-balancing
// and report endpoints: fixed header fields of a desktop browser, the given
// time-out and body. The method argument is not consulted: every request it
// makes is a POST (its one caller passes "POST").
#include <string>

#include "base/value.h"
#include "platform/http_client.h"

struct ZWMutableURLRequest {
  static kx::URLRequest requestWithURL(const std::string& URL, double timeOut, const std::string& method,
                                       kx::Bytes bodyData);
};
