#pragma once
// macdock: the Dock's persistent apps and the user's login items.
//
// The Dock's settings are the user-defaults domain "com.apple.dock" (kept by
// PersistentDomain in the framework's settings store); its "persistent-apps"
// array holds one tile per application, in Dock order. A tile belongs to a
// path when the tile's "tile-data.file-data._CFURLString" names the same file
// as the path: both are normalised (a "file://" URL loses its scheme and host
// and is percent-decoded, trailing "/" are dropped) and then compared for
// equality, so /Applications/Foo never stands for /Applications/FooBar.app.
//
// A domain without "persistent-apps" is a Dock without tiles: an addition
// creates the array. A "persistent-apps" that is not an array, or a domain
// file that cannot be read, makes every Dock operation answer false and
// write nothing.
//
// Login items are delegated to UserDefaultsHelper (XDG autostart entries).
// Each operation takes the path as UTF-8; an empty path means the running
// program's executable.
#include <string>

class macdock {
 public:
  bool addApplicationToDock(const std::string& path);
  bool removeApplicationFromDock(const std::string& path);
  bool isApplicationOnDock(const std::string& path);

  bool addApplicationToLoginItems(const std::string& path);
  bool isApplicationAtLoginItems(const std::string& path);
  bool removeApplicationToLoginItems(const std::string& path);

  // The executable of the running program (the host, not this library), read
  // without a fixed-size limit; empty when the system cannot tell.
  static std::string ExecutablePath();

  // The comparable form of a tile's URL string or of a given path.
  static std::string NormalizedPath(const std::string& pathOrFileURL);
};
