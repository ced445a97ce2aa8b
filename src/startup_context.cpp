#include "startup_context.hpp"

#include "failure.hpp"
#include "icon.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

namespace lumeno {

namespace {

// One permission group: every command it knows, and in defaults the commands its default set
// grants.
struct GroupCommands {
    std::string_view group;
    std::vector<std::string_view> commands;
    std::vector<std::string_view> defaults;
};

// For each group, every command gets two permissions: "allow-X" allows only X and "deny-X" denies
// only X. For example, core:tray with four commands yields eight permissions and the default set
// {"allow-new", "allow-set_tooltip"}. The result holds ten manifests: the nine groups after an
// aggregate "core" manifest.
std::vector<PermissionManifest> builtInPermissionManifests() {
    const std::vector<GroupCommands> groups = {
        {"core:app",
         {"version", "name", "app_show", "app_hide", "default_window_icon"},
         {"version", "name", "default_window_icon"}},
        {"core:event", {"listen", "unlisten", "emit", "emit_to"}, {"listen", "unlisten", "emit", "emit_to"}},
        {"core:image", {"new", "from_bytes", "from_path", "rgba", "size"}, {"new", "from_bytes", "rgba", "size"}},
        {"core:menu", {"new", "append", "remove", "popup", "set_as_app_menu"}, {"new", "append", "remove", "popup"}},
        {"core:path",
         {"resolve_directory", "resolve", "normalize", "join", "dirname", "basename", "extname", "is_absolute"},
         {"resolve_directory", "resolve", "normalize", "join", "dirname", "basename", "extname", "is_absolute"}},
        {"core:resources", {"close"}, {"close"}},
        {"core:tray", {"new", "set_icon", "set_tooltip", "set_visible"}, {"new", "set_tooltip"}},
        {"core:webview",
         {"get_all_webviews", "create_webview", "webview_position", "webview_size", "print", "set_webview_zoom"},
         {"get_all_webviews", "webview_position", "webview_size"}},
        {"core:window",
         {"get_all_windows", "create", "close", "destroy", "set_title", "set_size", "set_min_size", "minimize",
          "maximize", "show", "hide", "set_focus"},
         {"get_all_windows"}},
    };

    std::vector<PermissionManifest> manifests;
    // The "core" manifest has no permissions of its own. Its default set lists each group's
    // default set by name.
    PermissionManifest core{"core", {}, {}};
    for (const GroupCommands& g : groups) {
        PermissionManifest manifest{std::string(g.group), {}, {}};
        for (std::string_view command : g.commands) {
            manifest.permissions.push_back({"allow-" + std::string(command), {std::string(command)}, {}});
            manifest.permissions.push_back({"deny-" + std::string(command), {}, {std::string(command)}});
        }
        for (std::string_view command : g.defaults) manifest.defaultSet.push_back("allow-" + std::string(command));
        // For example, "core:tray" adds "core:tray:default".
        core.defaultSet.push_back(std::string(g.group) + ":default");
        manifests.push_back(std::move(manifest));
    }
    // The core manifest goes first, ahead of the groups in table order.
    manifests.insert(manifests.begin(), std::move(core));
    return manifests;
}

bool isLowerAlpha(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

std::optional<ServerAddress> parseServerAddress(std::string_view text) {
    const std::size_t sep = text.find("://");
    // A separator at index 0 means an empty scheme. Rejecting it also guarantees that scheme[0]
    // exists for the check below.
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    ServerAddress address;
    address.scheme = std::string(text.substr(0, sep));
    if (!isLowerAlpha(address.scheme[0])) return std::nullopt;
    for (char c : address.scheme) {
        if (!isLowerAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    std::string_view rest = text.substr(sep + 3);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    address.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    // rfind takes the last colon, so only the final segment is read as the port. "a:b:80" gives
    // host "a:b" and port 80.
    if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        const std::string_view port = authority.substr(colon + 1);
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // An empty port ("host:") fails, and so does trailing text ("80x"). "70000" parses but is
        // over 65535, and a number too large for unsigned sets ec; all of these reject.
        if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535) return std::nullopt;
        address.port = static_cast<std::uint16_t>(value);
        authority = authority.substr(0, colon);
    }
    if (authority.empty()) return std::nullopt;
    for (char c : authority) {
        if (c == '@' || c == ' ' || c == '?' || c == '#') return std::nullopt;
    }
    address.host = std::string(authority);
    return address;
}

// The command must match an entry in allowedCommands exactly and appear nowhere in deniedCommands,
// so a deny always wins. With empty lists every command is refused.
bool AccessTable::permits(std::string_view command) const {
    const auto has = [command](const std::vector<std::string>& list) {
        return std::find(list.begin(), list.end(), command) != list.end();
    };
    return has(allowedCommands) && !has(deniedCommands);
}

StartupContext buildStartupContext() {
    StartupContext context;

    ShellConfig& config = context.config;
    config.appName = "Kestrova Lumeno";
    config.appVersion = "1.0.0";
    config.appIdentifier = "com.kestrova.lumeno";
    WindowRecord window;
    window.label = "main";
    window.title = "Kestrova Lumeno";
    window.width = 1400;
    window.height = 900;
    window.minWidth = 800;
    window.minHeight = 600;
    window.url = "index.html";
    config.windows.push_back(std::move(window));
    // The address is parsed at run time like any other. If this constant ever stops parsing,
    // construction throws instead of leaving a default ServerAddress in place.
    auto devServer = parseServerAddress("http://localhost:5173");
    if (!devServer) throw FailureError("invalid development server address");
    config.devServerUrl = std::move(*devServer);
    config.assetSourceDir = "../dist";
    config.bundleIcons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.png"};

    // Only the address of the table embeddedAssets returns is kept, so that table has to outlive
    // the context.
    context.assets = &embeddedAssets();

    // The version is derived from appVersion, so package.version cannot drift from the configured
    // string.
    auto version = parseSemanticVersion(config.appVersion);
    if (!version) throw FailureError("invalid application version: " + config.appVersion);

    context.package.name = config.appName;
    context.package.version = std::move(*version);
    context.package.authors = "Kestrova Team";
    context.package.description = config.appName + " - a desktop application built on a native web-view shell";
    context.package.packageName = "kestrova-lumeno";

    context.permissionManifests = builtInPermissionManifests();
    // With no grants, permits is false for every command until the table is filled in.
    context.access = AccessTable{};

    // Point at the pixels where the program image holds them; nothing is copied.
    const std::size_t iconBytes = static_cast<std::size_t>(lumeno_window_icon_rgba_end - lumeno_window_icon_rgba);
    // An RGBA square of kIconSize is expected: 1024 × 1024 × 4 = 4194304 bytes. Any other length
    // throws instead of making a span that disagrees with the width and height.
    if (iconBytes != std::size_t{kIconSize} * kIconSize * 4) throw FailureError("window icon has the wrong size");
    // The span views the linked-in bytes directly, and width and height are both kIconSize.
    context.defaultWindowIcon = WindowIcon{{lumeno_window_icon_rgba, iconBytes}, kIconSize, kIconSize};
    context.channelPattern = ChannelPattern::Direct;
    context.globalScriptApi = false;
    return context;
}

}  // namespace lumeno
