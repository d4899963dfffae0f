#pragma once
// UserDefaultsHelper: the user's login items as XDG autostart entries.
//
// The login-items list is the user's own autostart folder,
// $XDG_CONFIG_HOME/autostart (or ~/.config/autostart): every "*.desktop" file
// there whose [Desktop Entry] group starts a program at login is an item, and
// the item's resolved path is the program of its Exec line (the first
// argument, unquoted by the Desktop Entry rules). Entries that are hidden
// (Hidden=true), not of Type=Application, or whose Exec line does not parse
// are items that do not resolve, and are skipped.
//
// An entry written here quotes its path in double quotes with the Desktop
// Entry escapes (\" \` \$ \\, "%%" for "%", then the string-value escape of
// "\"), so a path can add no argument, field code or key; a path with a
// control character is refused. Adding a path that is already an item writes
// nothing and answers true: the list holds the item. A relative path is taken
// against the current folder, as a file URL made from it would be.
#include <filesystem>
#include <optional>
#include <string>

class UserDefaultsHelper {
 public:
  bool addApplicationToLoginItems(const std::string& path);
  bool isApplicationAtLoginItems(const std::string& path);
  bool removeApplicationFromLoginItems(const std::string& path);

  static std::optional<std::filesystem::path> AutostartFolder();
  // The Exec value for path as it stands in the file (both escape levels),
  // or nothing when the path holds a control character.
  static std::optional<std::string> ExecLine(const std::string& path);
  // The program an autostart entry starts, or nothing when it does not resolve.
  static std::optional<std::string> ResolveEntry(const std::string& desktopFileText);
  // The file name this helper gives the entry of path.
  static std::string EntryFileName(const std::string& path);
};
