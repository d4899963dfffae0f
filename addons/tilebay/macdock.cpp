/*
 * Edits the Dock's persistent-apps list and the login items for an application path, defaulting to
 * this process's executable when the path is empty. Dock calls hand a callback to
 * PersistentDomain's Update or Read on the com.apple.dock domain and judge success by the returned
 * Result. A tile matches when the NormalizedPath of its tile-data.file-data._CFURLString equals
 * the normalized wanted path, so file URLs and plain paths compare equal. Login-item calls pass
 * the path straight to UserDefaultsHelper.
 */
#include "tilebay/macdock.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tilebay/persistent_domain.h"
#include "tilebay/user_defaults_helper.h"

namespace {

constexpr const char* kDockDomain = "com.apple.dock";
constexpr const char* kPersistentApps = "persistent-apps";

// The returned reference may point into storage, so storage must outlive its use. The result is
// empty when /proc/self/exe cannot be read.
const std::string& OrExecutable(const std::string& path, std::string& storage) {
  if (!path.empty()) return path;
  storage = macdock::ExecutablePath();
  return storage;
}

// Returns -1 for a non-hex character, which makes NormalizedPath keep a '%' literally.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool StartsWithCaseless(const std::string& s, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

// The string at tile-data.file-data._CFURLString, or null.
const char* TileURLString(plist_t tile, uint64_t* length) {
  if (plist_get_node_type(tile) != PLIST_DICT) return nullptr;
  plist_t tileData = plist_dict_get_item(tile, "tile-data");
  if (!tileData || plist_get_node_type(tileData) != PLIST_DICT) return nullptr;
  plist_t fileData = plist_dict_get_item(tileData, "file-data");
  if (!fileData || plist_get_node_type(fileData) != PLIST_DICT) return nullptr;
  plist_t url = plist_dict_get_item(fileData, "_CFURLString");
  if (!url || plist_get_node_type(url) != PLIST_STRING) return nullptr;
  return plist_get_string_ptr(url, length);
}

bool TileMatches(plist_t tile, const std::string& normalizedPath) {
  uint64_t length = 0;
  const char* url = TileURLString(tile, &length);
  if (url == nullptr) return false;
  return macdock::NormalizedPath(std::string(url, length)) == normalizedPath;
}

// The domain's tile array; null with `invalid` set when the key holds
// something else, null alone when it is absent.
plist_t PersistentApps(plist_t domain, bool* invalid) {
  // An absent key gives null with invalid false. A key of any other type gives null with invalid
  // true.
  plist_t apps = plist_dict_get_item(domain, kPersistentApps);
  *invalid = apps != nullptr && plist_get_node_type(apps) != PLIST_ARRAY;
  return *invalid ? nullptr : apps;
}

// The path is stored exactly as given, not normalized.
plist_t NewTile(const std::string& path) {
  plist_t fileData = plist_new_dict();
  plist_dict_set_item(fileData, "_CFURLString", plist_new_string(path.c_str()));
  plist_dict_set_item(fileData, "_CFURLStringType", plist_new_uint(0));
  plist_t tileData = plist_new_dict();
  plist_dict_set_item(tileData, "file-data", fileData);
  plist_t tile = plist_new_dict();
  plist_dict_set_item(tile, "tile-data", tileData);
  return tile;
}

}  // namespace

std::string macdock::NormalizedPath(const std::string& in) {
  std::string s = in;
  if (StartsWithCaseless(s, "file://")) {
    std::string rest = s.substr(7);
    // file://localhost/x and file:///x name the same file.
    if (StartsWithCaseless(rest, "localhost/")) rest.erase(0, 9);
    std::string decoded;
    decoded.reserve(rest.size());
    for (size_t i = 0; i < rest.size(); ++i) {
      int hi, lo;
      // A '%' needs two hex digits after it. Otherwise, as with "%2" or "%zz", it is copied
      // literally.
      if (rest[i] == '%' && i + 2 < rest.size() && (hi = HexDigit(rest[i + 1])) >= 0 &&
          (lo = HexDigit(rest[i + 2])) >= 0) {
        decoded += static_cast<char>(hi * 16 + lo);
        i += 2;
      } else {
        decoded += rest[i];
      }
    }
    s = std::move(decoded);
  }
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  // Trailing slashes are trimmed, but a lone "/" is kept.
  return s;
}

std::string macdock::ExecutablePath() {
  std::vector<char> buffer(256);
  for (;;) {
    // readlink writes no NUL. A result filling the whole buffer may be truncated, so the buffer
    // doubles from 256 up to the 1 MiB cap.
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
    if (buffer.size() >= (1u << 20)) return {};  // no real path is this long
    buffer.resize(buffer.size() * 2);
  }
}

// Returns true only when Update reports kSaved. An already-present path makes the callback return
// false, so a repeated add returns false.
bool macdock::addApplicationToDock(const std::string& given) {
  std::string storage;
  const std::string& path = OrExecutable(given, storage);
  if (path.empty()) return false;
  const std::string wanted = NormalizedPath(path);
  auto result = PersistentDomain(kDockDomain).Update([&](plist_t domain) {
    bool invalid = false;
    plist_t apps = PersistentApps(domain, &invalid);
    // A non-array value under the key is left as it is, not replaced.
    if (invalid) return false;
    if (apps == nullptr) {
      apps = plist_new_array();
      plist_dict_set_item(domain, kPersistentApps, apps);
    }
    const uint32_t n = plist_array_get_size(apps);
    for (uint32_t i = 0; i < n; ++i) {
      if (TileMatches(plist_array_get_item(apps, i), wanted)) return false;
    }
    plist_array_append_item(apps, NewTile(path));
    return true;
  });
  return result == PersistentDomain::Result::kSaved;
}

bool macdock::removeApplicationFromDock(const std::string& given) {
  std::string storage;
  const std::string& path = OrExecutable(given, storage);
  if (path.empty()) return false;
  const std::string wanted = NormalizedPath(path);
  auto result = PersistentDomain(kDockDomain).Update([&](plist_t domain) {
    bool invalid = false;
    plist_t apps = PersistentApps(domain, &invalid);
    // An absent key and a non-array value both leave the domain unchanged.
    if (apps == nullptr) return false;
    bool removed = false;
    // Every matching tile goes; the others keep their order.
    for (uint32_t i = plist_array_get_size(apps); i-- > 0;) {
      if (TileMatches(plist_array_get_item(apps, i), wanted)) {
        plist_array_remove_item(apps, i);
        removed = true;
      }
    }
    return removed;
  });
  return result == PersistentDomain::Result::kSaved;
}

bool macdock::isApplicationOnDock(const std::string& given) {
  std::string storage;
  const std::string& path = OrExecutable(given, storage);
  if (path.empty()) return false;
  const std::string wanted = NormalizedPath(path);
  bool found = false;
  auto result = PersistentDomain(kDockDomain).Read([&](plist_t domain) {
    bool invalid = false;
    plist_t apps = PersistentApps(domain, &invalid);
    if (apps == nullptr) return false;
    const uint32_t n = plist_array_get_size(apps);
    // Stops at the first match. The callback returns false because Read is only used to look.
    for (uint32_t i = 0; i < n && !found; ++i) found = TileMatches(plist_array_get_item(apps, i), wanted);
    return false;
  });
  // A kFailed read reports false even if found was set.
  return result != PersistentDomain::Result::kFailed && found;
}

bool macdock::addApplicationToLoginItems(const std::string& given) {
  std::string storage;
  const std::string& path = OrExecutable(given, storage);
  // An empty path returns false without creating the helper.
  return !path.empty() && UserDefaultsHelper().addApplicationToLoginItems(path);
}

bool macdock::isApplicationAtLoginItems(const std::string& given) {
  std::string storage;
  const std::string& path = OrExecutable(given, storage);
  return !path.empty() && UserDefaultsHelper().isApplicationAtLoginItems(path);
}

bool macdock::removeApplicationToLoginItems(const std::string& given) {
  std::string storage;
  const std::string& path = OrExecutable(given, storage);
  return !path.empty() && UserDefaultsHelper().removeApplicationFromLoginItems(path);
}
