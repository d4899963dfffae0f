#pragma once
// ZWBaseModel: base of the models whose description is read in the logs. The
// description names every property the object's own class declares (not its
// base classes'), with the property's current value; properties without a
// value are left out. C++ has no property reflection, so each subclass lists
// its own properties in declared order through ownProperties().
#include <string>

#include "base/value.h"
#include "foundation/NSObject.h"

class ZWBaseModel : public NSObject {
 public:
  std::string className() const override { return "ZWBaseModel"; }
  // "<%@: %p> %@": class name, address, and the dictionary of own properties.
  std::string description() const override;
  std::string debugDescription() const override { return description(); }

 protected:
  // The properties declared by the most derived class, in declared order; a
  // property whose value is none is not added.
  virtual kx::Dictionary ownProperties() const { return {}; }
};

// The description of a model, or "(null)" for none, as "%@" prints it.
inline std::string describeModel(const ZWBaseModel* model) {
  return model ? model->description() : "(null)";
}
