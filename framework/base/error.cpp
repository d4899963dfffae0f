/*
 * Builds and renders Error values: make stores one message in userInfo, and description combines
 * domain, code, localizedDescription and every userInfo entry.
 */
#include "base/error.h"

namespace kx {

Error Error::make(std::string domain, int64_t code, std::string message, std::string key) {
  Dictionary info;
  info.set(std::move(key), Value(std::move(message)));
  return Error(std::move(domain), code, std::move(info));
}

std::string Error::message(std::string_view key) const {
  const Value* v = userInfo.find(key);
  if (!v) return {};
  // A non-string value falls back to its description rather than yielding empty text.
  return v->isString() ? *v->asString() : v->description();
}

std::string Error::localizedDescription() const {
  if (const Value* v = userInfo.find("NSLocalizedDescription"); v && v->isString()) return *v->asString();
  // With no string NSLocalizedDescription, code -2001 in domain D gives "... (D error -2001.)".
  return "The operation couldn\u2019t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

std::string Error::description() const {
  std::string info = "{";
  bool first = true;
  for (auto& [k, v] : userInfo) {
    if (!first) info += ", ";
    first = false;
    info += k + "=" + (v.isString() ? *v.asString() : v.description());
  }
  info += "}";
  return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + localizedDescription() +
         "\" UserInfo=" + info;
}

}  // namespace kx
