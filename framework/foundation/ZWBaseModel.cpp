/*
 * Builds the model description from the class name, the address and the dictionary that
 * ownProperties returns.
 */
#include "foundation/ZWBaseModel.h"

#include "base/format.h"

std::string ZWBaseModel::description() const {
  return kx::format("<%@: %p> %@", className(), static_cast<const void*>(this), kx::Value(ownProperties()));
}
