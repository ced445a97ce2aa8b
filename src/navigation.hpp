#pragma once

#include <string_view>

namespace lumeno {

// Addresses the web view may show itself: the page's own, and the blank page.
bool isPageAddress(std::string_view uri);

// Addresses handed to the user's browser when the page asks for a new browsing context.
bool opensInBrowser(std::string_view uri);

}  // namespace lumeno
