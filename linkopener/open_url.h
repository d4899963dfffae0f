// Ready-made ways to open a URL with the default application, for callers
// other than the command line.
#pragma once

#include <string>
#include <string_view>

#include "url.h"

namespace kx {

// Opens url; with activate false the application is asked not to come to the
// front. Returns the empty text on success, "Failed to open URL" otherwise.
std::string Open_URL(const URL& url, bool activate);

// Escapes text as the command line does, makes a URL of it and opens it.
// Returns true when the open request succeeded.
bool openURL(std::string_view text);

}  // namespace kx
