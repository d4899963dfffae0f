/*
 * Prints the root description as the class name and the object's address, with no properties.
 */
#include "foundation/NSObject.h"

#include "base/format.h"

std::string NSObject::description() const {
  return kx::format("<%@: %p>", className(), static_cast<const void*>(this));
}
