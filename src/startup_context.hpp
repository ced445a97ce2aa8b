/*
 * Declares the data that buildStartupContext fills in: a shell configuration with its window
 * records and development server address, package metadata, permission manifests, the resolved
 * access table, and a non-owning icon view. StartupContext bundles them with a pointer to the
 * embedded asset table. kIconSize fixes the icon's side in pixels, and buildStartupContext checks
 * the icon bytes against it.
 */
#pragma once

#include "assets.hpp"
#include "semver.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumeno {

struct WindowRecord {
    std::string label;
    std::string title;
    int width = 0;
    int height = 0;
    int minWidth = 0;
    int minHeight = 0;
    std::string url;
    bool create = true;
    bool visible = true;
    bool resizable = true;
    bool decorations = true;
    bool focus = true;
    bool center = false;
    bool fullscreen = false;
    bool maximized = false;
    bool dragDropEnabled = true;
    bool incognito = false;
    bool javascriptDisabled = false;
    bool zoomHotkeysEnabled = false;
};

// parseServerAddress leaves port at 0 when the text has no port and sets path to "/" when none
// follows the host.
struct ServerAddress {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    std::string path;
};

// Accepts "scheme://host[:port][/path]" with a lower-case scheme and a non-empty host.
std::optional<ServerAddress> parseServerAddress(std::string_view text);

struct ShellConfig {
    std::string appName;
    std::string appVersion;
    std::string appIdentifier;
    std::vector<WindowRecord> windows;
    ServerAddress devServerUrl;
    std::string assetSourceDir;
    std::vector<std::string> bundleIcons;
    std::optional<std::string> contentSecurityPolicy;
    bool freezePrototype = false;
    bool assetProtocol = false;
    bool globalScriptObject = false;
    bool toolkitIdFromIdentifier = false;
    std::vector<std::string> grantedCapabilities;
};

struct PackageMeta {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string packageName;
};

// In the built-in manifests each permission names exactly one command, in exactly one of the two
// lists.
struct Permission {
    std::string identifier;
    std::vector<std::string> allowCommands;
    std::vector<std::string> denyCommands;
};

// defaultSet holds permission identifiers, or, for the "core" manifest, the names of other groups'
// default sets.
struct PermissionManifest {
    std::string group;
    std::vector<std::string> defaultSet;
    std::vector<Permission> permissions;
};

struct CommandScope {
    std::string command;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

// Resolved grants; a command runs only when allowed and not denied.
struct AccessTable {
    // Both lists are matched exactly, and an entry in deniedCommands overrides one in
    // allowedCommands.
    std::vector<std::string> allowedCommands;
    std::vector<std::string> deniedCommands;
    std::vector<CommandScope> commandScopes;
    std::vector<std::string> globalScopes;

    bool permits(std::string_view command) const;
};

// rgba does not own its bytes; it must hold width × height × 4 of them.
struct WindowIcon {
    std::span<const std::uint8_t> rgba;
    int width = 0;
    int height = 0;
};

enum class ChannelPattern { Direct };

struct StartupContext {
    ShellConfig config;
    PackageMeta package;
    std::vector<PermissionManifest> permissionManifests;
    AccessTable access;
    WindowIcon defaultWindowIcon;
    // Non-owning and null until buildStartupContext points it at the embedded table.
    const AssetTable* assets = nullptr;
    ChannelPattern channelPattern = ChannelPattern::Direct;
    bool globalScriptApi = false;
};

// buildStartupContext requires the icon to be exactly kIconSize × kIconSize × 4 bytes.
inline constexpr int kIconSize = 1024;

// Throws FailureError when a compiled-in constant does not parse.
StartupContext buildStartupContext();

}  // namespace lumeno
