#pragma once
// NSObject: the root of the framework's model classes. It gives every model
// what the platform's root object gives it: identity equality, a class name
// and a description. Models are compared with isEqual and are never used as
// hash keys (their equality rules are not reflexive for missing texts, so no
// hash could agree with them).
#include <string>

class NSObject {
 public:
  virtual ~NSObject() = default;

  // The root's rule is identity; models with value equality override it.
  virtual bool isEqual(const NSObject* object) const { return object == this; }
  virtual std::string className() const { return "NSObject"; }
  // "<ClassName: 0x...>", as the platform prints an object without a
  // description of its own.
  virtual std::string description() const;
  virtual std::string debugDescription() const { return description(); }
};
