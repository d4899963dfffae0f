#pragma once
// One running receiver search, as the facade drives it: the facade's
// environment makes one for every search (KXSearchServiceTool is the real one;
// tests put fakes in its place). It is declared here, beside the search that
// implements it, so that discovery/ needs nothing of the facade above it.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kx {

class KXServiceModel;

class KXDeskbeamServiceSearch {
 public:
  // The whole current list after every change (the facade's KXDeskbeamSearchBlock).
  using Block = std::function<void(const std::vector<std::shared_ptr<KXServiceModel>>& list)>;

  virtual ~KXDeskbeamServiceSearch() = default;
  virtual void searchServiceType(const std::string& type, Block block) = 0;
  virtual void stopSearch() = 0;
};

}  // namespace kx
