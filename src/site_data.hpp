#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumeno {

// The user's data directory: XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::optional<std::string> userDataDirectory(const char* xdgDataHome, const char* home);

// The same, read from this process's environment and password entry.
std::optional<std::string> userDataDirectory();

std::string siteDataFolder(std::string_view dataDirectory, std::string_view identifier);

// mkdir -p with owner-only folders; an error text on failure.
std::optional<std::string> createFolderWithParents(const std::string& path);

// The engine's cookie store, a text file inside the site-data folder.
std::string cookieStorageFile(std::string_view siteFolder);

// The site-data folder made ready for the engine: created with its parents when missing, and
// written to once, since the engine itself loses what it cannot write without a word.
std::optional<std::string> prepareSiteFolder(const std::string& path);

}  // namespace lumeno
