/*
 * Two wrappers over openURLs for one URL: Open_URL turns activate into launch options and its
 * result into text, and openURL escapes and parses text exactly as main does.
 */
#include "open_url.h"

#include "url_escape.h"
#include "workspace.h"

namespace kx {

std::string Open_URL(const URL& url, bool activate) {
  const uint32_t options = activate ? kLaunchDefault : (kLaunchDefault | kLaunchWithoutActivation);
  return openURLs({url}, options, nullptr) ? std::string() : std::string("Failed to open URL");
}

bool openURL(std::string_view text) {
  const std::optional<URL> url =
      URL::URLWithString(Escape(text, kExternalHandlerCharmap, false, true));
  return url && openURLs({*url}, kLaunchDefault, nullptr);
}

}  // namespace kx
