/*
 * Keeps one cached Settings object per domain in a process-wide registry, and each object loads
 * its property-list file on first access and rewrites the whole file after every change. Reads and
 * writes hold the domain's own mutex while loadLocked fills values_ and writeLocked serialises
 * them into a temporary file that is renamed over the target. Changing the storage root clears
 * every cached domain so the next access reloads. Protocol defaults sit in a separate table, and
 * protocolSetting prefers a value stored in the protocol domain over them.
 */
#include "base/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "base/host_info.h"
#include "base/value_codec.h"

namespace kx {

namespace {

// Lock order: registry, then a domain's own mutex, then the root's mutex
// (taken alone, never while waiting for another).
std::mutex g_registryMutex;
std::mutex g_rootMutex;
std::filesystem::path g_root;
// Allocated once and never destroyed, so references returned by suite stay valid during static
// destruction; unique_ptr keeps each object's address fixed as the map grows.
std::map<std::string, std::unique_ptr<Settings>>& registry() {
  static auto* r = new std::map<std::string, std::unique_ptr<Settings>>();
  return *r;
}

// Checked in order: a non-empty XDG_CONFIG_HOME, then a non-empty HOME with .config appended, then
// the system temporary folder.
std::filesystem::path defaultRoot() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return std::filesystem::path(x) / "KXDeskbeam";
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".config" / "KXDeskbeam";
  return std::filesystem::temp_directory_path() / "KXDeskbeam";
}

// Domain names become file names: keep them to one safe path component.
std::string fileStem(const std::string& domain) {
  std::string s;
  // Every character other than letters, digits, '.', '-' and '_' becomes '_', so "../../etc/evil"
  // turns into ".._.._etc_evil", a single path component.
  for (char c : domain) s += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') ? c : '_';
  // The empty name, "." and ".." get a leading '_' so they cannot name the folder itself or its
  // parent.
  if (s.empty() || s == "." || s == "..") s = "_" + s;
  return s;
}

std::map<std::string, std::pair<Value, std::string>>& defaults() {
  static auto* d = new std::map<std::string, std::pair<Value, std::string>>();
  return *d;
}
std::mutex g_defaultsMutex;

}  // namespace

Settings::Settings(std::string domain) : domain_(std::move(domain)) {}

Settings& Settings::standard() { return suite(host::applicationIdentifier()); }

// Creates the domain on first request and returns the same object afterwards.
Settings& Settings::suite(const std::string& domain) {
  std::lock_guard lock(g_registryMutex);
  auto& r = registry();
  auto it = r.find(domain);
  if (it == r.end()) it = r.emplace(domain, std::make_unique<Settings>(domain)).first;
  return *it->second;
}

void Settings::setStorageRoot(const std::filesystem::path& root) {
  {
    std::lock_guard rootLock(g_rootMutex);
    g_root = root;
  }
  // The root lock is released before the registry lock is taken, keeping the lock order above.
  std::lock_guard lock(g_registryMutex);
  // Cached domains are kept alive (callers may hold references) but forget
  // their contents, so they read the new folder next time.
  for (auto& [name, s] : registry()) {
    std::lock_guard l(s->mutex_);
    s->loaded_ = false;
    s->values_ = Dictionary();
  }
}

std::filesystem::path Settings::storageRoot() {
  std::lock_guard lock(g_rootMutex);
  // An unset root falls back to defaultRoot, which reads the environment on each call.
  return g_root.empty() ? defaultRoot() : g_root;
}

std::filesystem::path Settings::path() const { return storageRoot() / (fileStem(domain_) + ".plist"); }

void Settings::loadLocked() const {
  if (loaded_) return;
  // Set before reading, so a missing, unreadable or unparsable file, or one whose top level is not
  // a dictionary, leaves the domain empty and is not read again until the storage root is set.
  loaded_ = true;
  values_ = Dictionary();
  std::ifstream in(path(), std::ios::binary);
  if (!in) return;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = parsePropertyList(data);
  if (parsed.ok() && parsed->isDictionary()) values_ = *parsed->asDictionary();
}

bool Settings::writeLocked() const {
  auto xml = toXMLPropertyList(Value(values_));
  if (!xml.ok()) return false;
  std::error_code ec;
  auto target = path();
  // Errors are ignored here; a missing folder makes the open below fail instead.
  std::filesystem::create_directories(target.parent_path(), ec);
  auto tmp = target;
  // The temporary file sits beside the target, so the rename below stays on one filesystem and
  // replaces the target in one step.
  tmp += ".tmp." + std::to_string(getpid());
  // O_NOFOLLOW refuses to open through a symbolic link at the temporary path, and mode 0600 limits
  // the file to its owner.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const std::string& s = *xml;
  size_t off = 0;
  // write may accept fewer bytes than asked, so the loop resumes at off; a zero or negative result
  // abandons and removes the temporary file.
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    off += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  if (std::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Returns a copy, and a null Value for a missing key.
Value Settings::object(const std::string& key) const {
  std::lock_guard lock(mutex_);
  loadLocked();
  return values_.at(key);
}

std::optional<std::string> Settings::string(const std::string& key) const {
  Value v = object(key);
  if (v.isString()) return *v.asString();
  // Numbers become text, so a stored 3 reads as "3"; any other type gives no string.
  if (v.isNumber()) return v.stringValue();
  return std::nullopt;
}

bool Settings::set(const std::string& key, Value value) {
  std::lock_guard lock(mutex_);
  loadLocked();
  // The change stays in memory even when the write below fails and false is returned.
  if (value.isNull()) values_.erase(key);
  else values_.set(key, std::move(value));
  return writeLocked();
}

bool Settings::synchronize() {
  std::lock_guard lock(mutex_);
  // Loading first keeps an unloaded domain from overwriting its file with an empty dictionary.
  loadLocked();
  return writeLocked();
}

Dictionary Settings::snapshot() const {
  std::lock_guard lock(mutex_);
  loadLocked();
  return values_;
}

// Runs during static initialisation through KX_PROTOCOL_DEFAULT; registering a key again replaces
// its value and text.
ProtocolDefault::ProtocolDefault(const char* key, Value value, const char* doc) {
  std::lock_guard lock(g_defaultsMutex);
  defaults()[key] = {std::move(value), doc};
}

Value protocolSetting(const std::string& key) {
  // object releases the domain's mutex before the defaults mutex is taken below, so the two are
  // never held together.
  Value stored = Settings::suite(kProtocolSettingsDomain).object(key);
  if (!stored.isNull()) return stored;
  std::lock_guard lock(g_defaultsMutex);
  auto it = defaults().find(key);
  return it == defaults().end() ? Value() : it->second.first;
}

std::string protocolSettingString(const std::string& key) {
  Value v = protocolSetting(key);
  // Non-string values go through stringValue, so a key with neither a stored value nor a default
  // yields an empty string.
  return v.isString() ? *v.asString() : v.stringValue();
}

std::map<std::string, std::pair<Value, std::string>> protocolDefaults() {
  std::lock_guard lock(g_defaultsMutex);
  return defaults();
}

}  // namespace kx
