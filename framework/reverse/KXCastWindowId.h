#pragma once
// Where the reverse-control clients read the window being cast (the facade's
// castWindowId: 0 while the whole screen is cast). The facade installs its
// getter; until one is installed the answer is 0.
#include <cstdint>
#include <functional>

namespace kx::reverse {

using CastWindowIdSource = std::function<int64_t()>;
void setCastWindowIdSource(CastWindowIdSource source);
int64_t currentCastWindowId();

}  // namespace kx::reverse
