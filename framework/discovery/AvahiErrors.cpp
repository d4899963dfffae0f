/*
 * Maps Avahi error numbers onto DNS-SD error codes, and finds the interface index of an active
 * loopback interface.
 */
#include "discovery/AvahiErrors.h"

#include <avahi-common/error.h>
#include <ifaddrs.h>
#include <net/if.h>

#include "discovery/KXDNSSDRegistration.h"

namespace kx::avahi_support {

// A collision maps to a name conflict, and each of the listed invalid-input errors maps to a bad
// parameter. Any other value, including 0, maps to the unknown error.
int64_t dnssdCodeForAvahiError(int error) {
  switch (error) {
    case AVAHI_ERR_COLLISION:
      return kDNSServiceErr_NameConflict;
    case AVAHI_ERR_INVALID_HOST_NAME:
    case AVAHI_ERR_INVALID_DOMAIN_NAME:
    case AVAHI_ERR_INVALID_TTL:
    case AVAHI_ERR_IS_PATTERN:
    case AVAHI_ERR_INVALID_RECORD:
    case AVAHI_ERR_INVALID_SERVICE_NAME:
    case AVAHI_ERR_INVALID_SERVICE_TYPE:
    case AVAHI_ERR_INVALID_PORT:
    case AVAHI_ERR_INVALID_KEY:
    case AVAHI_ERR_INVALID_ADDRESS:
    case AVAHI_ERR_INVALID_INTERFACE:
    case AVAHI_ERR_INVALID_PROTOCOL:
    case AVAHI_ERR_INVALID_FLAGS:
    case AVAHI_ERR_INVALID_SERVICE_SUBTYPE:
    case AVAHI_ERR_INVALID_ARGUMENT:
      return kDNSServiceErr_BadParam;
    default:
      return kDNSServiceErr_Unknown;
  }
}

// Walks the getifaddrs list and takes the first entry that is both loopback and up and has a name
// that resolves to an index. It returns -1 when getifaddrs fails or no entry qualifies.
int loopbackInterfaceIndex() {
  // By its flag rather than its usual name.
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return -1;
  int index = -1;
  for (auto* a = list; a; a = a->ifa_next) {
    if ((a->ifa_flags & IFF_LOOPBACK) && (a->ifa_flags & IFF_UP) && a->ifa_name) {
      unsigned i = if_nametoindex(a->ifa_name);
      // if_nametoindex returns 0 on failure, so the search goes on to later entries.
      if (i != 0) {
        index = int(i);
        break;
      }
    }
  }
  // The list is freed on every path once getifaddrs has succeeded.
  freeifaddrs(list);
  return index;
}

}  // namespace kx::avahi_support
