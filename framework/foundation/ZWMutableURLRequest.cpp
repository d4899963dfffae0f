/*
 * Builds every service request as a POST with fixed browser-like header fields, the caller's
 * time-out and the body; the method argument is discarded, so any value still yields a POST.
 */
#include "foundation/ZWMutableURLRequest.h"

kx::URLRequest ZWMutableURLRequest::requestWithURL(const std::string& URL, double timeOut, const std::string& method,
                                                   kx::Bytes bodyData) {
  (void)method;
  kx::URLRequest request;
  request.URL = URL;
  request.timeoutInterval = timeOut;
  request.setValue("*/*", "accept");
  request.setValue("Keep-Alive", "connection");
  request.setValue("Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1;SV1)", "user-agent");
  request.HTTPMethod = "POST";
  request.HTTPBody = std::move(bodyData);
  return request;
}
