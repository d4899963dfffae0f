/*
 * Equality checks: a model of the same dynamic type is compared field by field, and anything else
 * goes to NSObject::isEqual.
 */
#include "corvex/ZWInnerCorvexDeviceModel.h"

#include <typeinfo>

bool ZWInnerCorvexDeviceModel::isEqual(const NSObject* object) const {
  if (object && typeid(*object) == typeid(*this)) {
    return isEqualToInnerCorvexDeviceModel(static_cast<const ZWInnerCorvexDeviceModel*>(object));
  }
  return NSObject::isEqual(object);
}

bool ZWInnerCorvexDeviceModel::isEqualToInnerCorvexDeviceModel(const ZWInnerCorvexDeviceModel* model) const {
  if (model == this) return true;
  if (!model) return false;
  // All three texts must be present and equal.
  return ZWModelTextEqual(ipAddress, model->ipAddress) && ZWModelTextEqual(name, model->name) &&
         ZWModelTextEqual(cname, model->cname);
}
