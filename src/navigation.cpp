/*
 * Decides which addresses the web view may show, and which are handed to the user's browser.
 */
#include "navigation.hpp"

#include "serving.hpp"

#include <cctype>

namespace lumeno {

namespace {

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // Only the text is lower-cased, so each prefix passed in must already be lower-case.
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

}  // namespace

bool isPageAddress(std::string_view uri) {
    // The blank page is allowed only by an exact match.
    if (uri == "about:blank") return true;
    if (!uri.starts_with(kPageOrigin)) return false;
    const std::string_view rest = uri.substr(kPageOrigin.size());
    // "app://localhost.evil/" or "app://localhost:1/" would be another origin.
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool opensInBrowser(std::string_view uri) {
    return startsWithNoCase(uri, "http://") || startsWithNoCase(uri, "https://");
}

}  // namespace lumeno
