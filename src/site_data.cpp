/*
 * Finds the folder that holds per-site data and makes it usable. The data directory comes from
 * XDG_DATA_HOME when that is absolute; otherwise it is /.local/share under HOME, or under the
 * password entry's home when HOME is unset or empty. siteDataFolder joins that directory with an
 * identifier, and prepareSiteFolder creates the folder and its parents owner-only, then proves it
 * writable by creating and removing a temporary file.
 */
#include "site_data.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace lumeno {

std::optional<std::string> userDataDirectory(const char* xdgDataHome, const char* home) {
    // The XDG rules call a relative value invalid: it would put the data under the working folder.
    if (xdgDataHome != nullptr && *xdgDataHome == '/') return std::string(xdgDataHome);
    if (home != nullptr && *home != '\0') return std::string(home) + "/.local/share";
    return std::nullopt;
}

std::optional<std::string> userDataDirectory() {
    const char* home = std::getenv("HOME");
    std::string fromPasswd;
    if (home == nullptr || *home == '\0') {
        // When getpwuid_r fails or finds no entry, home stays unset, and only XDG_DATA_HOME can
        // then give a result.
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
            found->pw_dir != nullptr) {
            fromPasswd = found->pw_dir;
            // fromPasswd keeps this string alive until the call below.
            home = fromPasswd.c_str();
        }
    }
    return userDataDirectory(std::getenv("XDG_DATA_HOME"), home);
}

std::string siteDataFolder(std::string_view dataDirectory, std::string_view identifier) {
    std::string folder(dataDirectory);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    folder += '/';
    folder += identifier;
    return folder;
}

std::optional<std::string> createFolderWithParents(const std::string& path) {
    if (path.empty()) return std::string("empty folder path");
    // Calls mkdir on each prefix that ends before a slash, then on the whole path: for "/a/b" it
    // tries "/a" and then "/a/b". Starting at index 1 avoids an empty prefix for an absolute path.
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        const std::string prefix = path.substr(0, at);
        // EEXIST is accepted for any kind of file, which is why the final stat checks that the
        // path really is a folder.
        if (mkdir(prefix.c_str(), 0700) == 0 || errno == EEXIST) continue;
        return "cannot create " + prefix + ": " + std::strerror(errno);
    }
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return "cannot create " + path + ": " + std::strerror(errno);
    if (!S_ISDIR(info.st_mode)) return "cannot create " + path + ": " + std::strerror(ENOTDIR);
    return std::nullopt;
}

std::string cookieStorageFile(std::string_view siteFolder) { return std::string(siteFolder) + "/cookies"; }

std::optional<std::string> prepareSiteFolder(const std::string& path) {
    if (auto error = createFolderWithParents(path)) return error;
    // mkostemp replaces the six X characters with a unique name and creates the file exclusively,
    // so the probe never overwrites an existing file.
    std::string probe = path + "/.write-check-XXXXXX";
    const int fd = mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0) return "cannot write in " + path + ": " + std::strerror(errno);
    close(fd);
    if (unlink(probe.c_str()) != 0) return "cannot remove " + probe + ": " + std::strerror(errno);
    return std::nullopt;
}

}  // namespace lumeno
