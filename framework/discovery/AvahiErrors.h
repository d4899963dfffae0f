#pragma once
// Avahi's error codes as the DNS-SD codes our callers know, and the
// loopback interface on which local-only records live.
#include <cstdint>

namespace kx::avahi_support {

// -65548 for a collision, -65540 for invalid input, -65537 otherwise.
int64_t dnssdCodeForAvahiError(int error);
// The interface index of the loopback interface; -1 when there is none.
int loopbackInterfaceIndex();

}  // namespace kx::avahi_support
