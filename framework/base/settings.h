#pragma once
// Settings: the stand-in for the platform's user defaults. One property-list
// file per domain under $XDG_CONFIG_HOME/KXDeskbeam (or ~/.config/KXDeskbeam),
// written atomically (temporary file, then rename) on every change, and safe
// to use from any thread. The standard domain is named after the application
// identifier; application groups and our own protocol domain are suites.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/value.h"

namespace kx {

class Settings {
 public:
  static Settings& standard();
  static Settings& suite(const std::string& domain);

  // Where domain files live; tests point this at a temporary folder. Changing
  // it drops every cached domain, so the next access reads the new folder.
  static void setStorageRoot(const std::filesystem::path& root);
  static std::filesystem::path storageRoot();

  const std::string& domain() const { return domain_; }
  std::filesystem::path path() const;

  Value object(const std::string& key) const;
  std::optional<std::string> string(const std::string& key) const;
  int64_t integer(const std::string& key) const { return object(key).integerValue(); }
  double real(const std::string& key) const { return object(key).doubleValue(); }
  bool boolean(const std::string& key) const { return object(key).boolValue(); }
  bool contains(const std::string& key) const { return !object(key).isNull(); }

  // A null value removes the key. Returns false when the file could not be written.
  bool set(const std::string& key, Value value);
  bool remove(const std::string& key) { return set(key, Value()); }
  // Writes the domain again (the platform's synchronize); true on success.
  bool synchronize();
  Dictionary snapshot() const;

  explicit Settings(std::string domain);

 private:
  void loadLocked() const;
  bool writeLocked() const;

  std::string domain_;
  mutable std::mutex mutex_;
  mutable bool loaded_ = false;
  mutable Dictionary values_;
};

// Our own protocol constants and endpoints: the values left to us live in one
// domain, each with a documented default registered by the module that reads
// it. A stored value in the domain overrides the default.
inline constexpr const char* kProtocolSettingsDomain = "com.quandel.KXDeskbeamWork";

struct ProtocolDefault {
  ProtocolDefault(const char* key, Value value, const char* doc);
};
#define KX_PROTOCOL_DEFAULT(ident, key, value, doc) \
  static const ::kx::ProtocolDefault kx_protocol_default_##ident(key, value, doc)

Value protocolSetting(const std::string& key);
std::string protocolSettingString(const std::string& key);
// Every registered default (key → value, doc), for the documentation check.
std::map<std::string, std::pair<Value, std::string>> protocolDefaults();

}  // namespace kx
