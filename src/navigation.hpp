#pragma once

#include <string_view>

namespace lumeno {

// Addresses the web view may show itself: the page's own, and the blank page.
bool isPageAddress(std::string_view uri);

// The page loads this once it has lost its storage, which it notices when the engine's network
// process has ended; the shell loads the start address instead.
inline constexpr std::string_view kStorageLostAddress = "app://localhost/?storage-lost";

// Addresses handed to the user's browser when the page asks for a new browsing context.
bool opensInBrowser(std::string_view uri);

}  // namespace lumeno
