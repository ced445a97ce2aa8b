/*
 * Checks the native startup code with GoogleTest: the compiled-in configuration, package data and
 * permission manifests that buildStartupContext returns, the embedded window icon, the named
 * thread the context is built on, the failure report format, how the site data folder is found and
 * prepared, and which addresses stay in the window. Most tests call the code directly.
 * prepareAsOwner forks a child so the folder check runs as the folder's owner. Two tests change
 * process-wide state, the environment and the default thread attributes, and put it back before
 * they return.
 */
#include "failure.hpp"
#include "icon.hpp"
#include "named_thread.hpp"
#include "navigation.hpp"
#include "site_data.hpp"
#include "startup_context.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

using namespace lumeno;

namespace {

// Pins the values built into the program: one visible, resizable main window, no content security
// policy, no global script object, and an access list that allows and denies nothing. The assets
// pointer must equal the address of the embedded table itself.
TEST(StartupContext, CompiledInValues) {
    const StartupContext context = buildStartupContext();
    const ShellConfig& config = context.config;
    EXPECT_EQ(config.appName, "Kestrova Lumeno");
    EXPECT_EQ(config.appVersion, "1.0.0");
    EXPECT_EQ(config.appIdentifier, "com.kestrova.lumeno");
    EXPECT_EQ(config.devServerUrl.host, "localhost");
    EXPECT_EQ(config.devServerUrl.port, 5173);
    EXPECT_FALSE(config.contentSecurityPolicy.has_value());
    EXPECT_FALSE(config.globalScriptObject);
    EXPECT_FALSE(config.toolkitIdFromIdentifier);
    EXPECT_TRUE(config.grantedCapabilities.empty());

    ASSERT_EQ(config.windows.size(), 1u);
    const WindowRecord& w = config.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Kestrova Lumeno");
    EXPECT_EQ(std::pair(w.width, w.height), std::pair(1400, 900));
    EXPECT_EQ(std::pair(w.minWidth, w.minHeight), std::pair(800, 600));
    EXPECT_EQ(w.url, "index.html");
    EXPECT_TRUE(w.create && w.visible && w.resizable && w.decorations && w.dragDropEnabled);
    EXPECT_FALSE(w.center || w.fullscreen || w.maximized || w.incognito || w.zoomHotkeysEnabled);

    EXPECT_EQ(context.package.name, "Kestrova Lumeno");
    EXPECT_EQ(context.package.version, (SemanticVersion{1, 0, 0, {}, {}}));
    EXPECT_EQ(context.package.authors, "Kestrova Team");
    EXPECT_EQ(context.package.packageName, "kestrova-lumeno");
    EXPECT_TRUE(context.package.description.starts_with("Kestrova Lumeno - "));

    EXPECT_TRUE(context.access.allowedCommands.empty() && context.access.deniedCommands.empty() &&
                context.access.commandScopes.empty() && context.access.globalScopes.empty());
    EXPECT_FALSE(context.globalScriptApi);
    EXPECT_EQ(context.assets, &embeddedAssets());
}

// Expects ten manifests. Index 0 is core, and its default set lists the other nine groups' default
// permissions in manifest order, so core.defaultSet[i - 1] pairs with manifest i. For example,
// manifest 1's group plus ":default" must equal core.defaultSet[0].
TEST(StartupContext, PermissionManifestsGrantNothing) {
    const StartupContext context = buildStartupContext();
    ASSERT_EQ(context.permissionManifests.size(), 10u);
    const PermissionManifest& core = context.permissionManifests[0];
    EXPECT_EQ(core.group, "core");
    std::set<std::string> groups;
    for (std::size_t i = 1; i < context.permissionManifests.size(); ++i) {
        groups.insert(context.permissionManifests[i].group);
    }
    EXPECT_EQ(groups, (std::set<std::string>{"core:app", "core:event", "core:image", "core:menu", "core:path",
                                             "core:resources", "core:tray", "core:webview", "core:window"}));
    ASSERT_EQ(core.defaultSet.size(), 9u);
    for (std::size_t i = 1; i < context.permissionManifests.size(); ++i) {
        const PermissionManifest& group = context.permissionManifests[i];
        SCOPED_TRACE(group.group);
        EXPECT_EQ(core.defaultSet[i - 1], group.group + ":default");

        // One allow- and one deny- permission per command, each naming only that command.
        std::set<std::string> allowed;
        std::set<std::string> denied;
        std::set<std::string> identifiers;
        for (const Permission& p : group.permissions) {
            SCOPED_TRACE(p.identifier);
            // insert returns false for an identifier already seen, so a duplicate permission
            // within a group fails here.
            EXPECT_TRUE(identifiers.insert(p.identifier).second);
            if (p.identifier.starts_with("allow-")) {
                // 6 is the length of "allow-", so an identifier "allow-show" yields the command
                // "show".
                const std::string command = p.identifier.substr(6);
                allowed.insert(command);
                EXPECT_EQ(p.allowCommands, std::vector<std::string>{command});
                EXPECT_TRUE(p.denyCommands.empty());
            } else if (p.identifier.starts_with("deny-")) {
                // 5 is the length of "deny-".
                const std::string command = p.identifier.substr(5);
                denied.insert(command);
                EXPECT_EQ(p.denyCommands, std::vector<std::string>{command});
                EXPECT_TRUE(p.allowCommands.empty());
            } else {
                ADD_FAILURE() << "neither allow- nor deny-";
            }
            // The text after the first hyphen is the same command derived above for either prefix.
            // The empty access list must refuse it both bare and qualified with the group and a
            // bar.
            const std::string command = p.identifier.substr(p.identifier.find('-') + 1);
            EXPECT_FALSE(context.access.permits(command));
            EXPECT_FALSE(context.access.permits(group.group + "|" + command));
        }
        EXPECT_FALSE(allowed.empty());
        // Each allowed command needs a deny counterpart and the reverse, so the two sets must
        // match exactly.
        EXPECT_EQ(allowed, denied);

        // A default set of its own, made of the group's permissions.
        EXPECT_FALSE(group.defaultSet.empty());
        for (const std::string& entry : group.defaultSet) {
            // count is nonzero only when the default entry names a permission declared in this
            // same group.
            EXPECT_TRUE(identifiers.count(entry)) << entry;
        }
    }
}

// The icon must point into the linked lumeno_window_icon_rgba array rather than hold bytes of its
// own. The sampled pixels confirm that the expected image is the one in place.
TEST(StartupContext, IconIsReferencedInPlace) {
    const StartupContext context = buildStartupContext();
    const WindowIcon& icon = context.defaultWindowIcon;
    EXPECT_EQ(icon.width, 1024);
    EXPECT_EQ(icon.height, 1024);
    // 1024 × 1024 pixels × 4 RGBA bytes = 4194304.
    ASSERT_EQ(icon.rgba.size(), 4194304u);
    EXPECT_EQ(icon.rgba.data(), lumeno_window_icon_rgba);
    // Gives the byte offset of pixel (x, y) in row-major RGBA. For (40, 40) that is (40 × 1024 +
    // 40) × 4 = 164000.
    auto pixel = [&](int x, int y) { return &icon.rgba[(static_cast<std::size_t>(y) * 1024 + x) * 4]; };
    bool opaque = true;
    // Starts at 3, the alpha byte of the first pixel, and steps one pixel at a time, so every
    // pixel must be fully opaque.
    for (std::size_t i = 3; i < icon.rgba.size(); i += 4) opaque = opaque && icon.rgba[i] == 255;
    EXPECT_TRUE(opaque);
    const std::uint8_t* corner = pixel(0, 0);
    EXPECT_EQ(corner[0] + corner[1] + corner[2], 0);  // pure black edge
    const std::uint8_t* inside = pixel(40, 40);
    EXPECT_LT(inside[0] + inside[1] + inside[2], 90);  // near-black field
    const std::uint8_t* centre = pixel(512, 512);
    EXPECT_LT(centre[0], 40);
    EXPECT_GT(centre[1], 200);
    EXPECT_GT(centre[2], 230);  // cyan disc
}

// runOnNamedThread must give the thread the requested stack size and name whatever the process
// default is. The reported size may exceed the request by less than 64 KiB.
TEST(ContextThread, GetsItsOwnStackAndName) {
    struct Seen {
        std::size_t stack = 0;
        std::string name;
    };
    auto observe = [] {
        Seen seen;
        const int rc = runOnNamedThread("startup-context", kContextStackSize, [&seen] {
            pthread_attr_t attr;
            // pthread_getattr_np reports the running thread's real attributes. If it fails, stack
            // stays 0 and the size expectations fail.
            if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                pthread_attr_getstacksize(&attr, &seen.stack);
                pthread_attr_destroy(&attr);
            }
            // On Linux a thread name is at most 16 bytes with its terminator, so "startup-context"
            // (15 characters) fits whole.
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof(name));
            seen.name = name;
        });
        EXPECT_EQ(rc, 0);
        return seen;
    };
    const Seen plain = observe();
    EXPECT_GE(plain.stack, kContextStackSize);
    EXPECT_LT(plain.stack, kContextStackSize + 64 * 1024);
    EXPECT_EQ(plain.name, "startup-context");

    // A process default far below 8 MiB must not reach the context thread.
    pthread_attr_t small;
    pthread_attr_init(&small);
    pthread_attr_setstacksize(&small, 256 * 1024);
    // This changes the default for every later thread in the process. It is reset to
    // kContextStackSize right after the one observation, before the check.
    ASSERT_EQ(pthread_setattr_default_np(&small), 0);
    const Seen withSmallDefault = observe();
    pthread_attr_t restore;
    pthread_attr_init(&restore);
    pthread_attr_setstacksize(&restore, kContextStackSize);
    pthread_setattr_default_np(&restore);
    pthread_attr_destroy(&small);
    pthread_attr_destroy(&restore);
    EXPECT_GE(withSmallDefault.stack, kContextStackSize);
}

// The first line names the thread and the position taken from std::source_location. The message
// sits on a line of its own, the report holds exactly three newlines, and it mentions a backtrace.
TEST(FailureReport, ThreadPositionMessageHint) {
    const Failure failure{"unable to create thread with 8MiB stack: Resource temporarily unavailable",
                          std::source_location::current()};
    const std::string report = formatFailureReport("main", failure);
    const std::string firstLine = report.substr(0, report.find('\n'));
    EXPECT_EQ(firstLine,
              "thread 'main' failed at tests/native/startup_test.cpp:" + std::to_string(failure.where.line()) + ":");
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 3);
    EXPECT_NE(report.find("\n" + failure.message + "\n"), std::string::npos);
    EXPECT_NE(report.find("backtrace"), std::string::npos);

    // Written from the context thread, the report names that thread, not "main".
    ::testing::internal::CaptureStderr();
    writeFailureReport(failure);
    runOnNamedThread("startup-context", kContextStackSize, [&failure] { writeFailureReport(failure); });
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(written.starts_with("thread 'main' failed at ")) << written;
    EXPECT_NE(written.find("\nthread 'startup-context' failed at "), std::string::npos) << written;
}

// A nonempty absolute XDG value wins. Otherwise a usable HOME plus /.local/share is used, and with
// neither the result is nullopt.
TEST(SiteData, FolderUnderTheUserDataDirectory) {
    struct Case {
        const char* xdg;
        const char* home;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"/data/xdg", "/home/u", "/data/xdg"},
        {"", "/home/u", "/home/u/.local/share"},
        {nullptr, "/home/u", "/home/u/.local/share"},
        {nullptr, nullptr, std::nullopt},
        {"", "", std::nullopt},
        // A relative value is invalid by the XDG rules and counts as unset.
        {"xdg", "/home/u", "/home/u/.local/share"},
        {"./data/xdg", "/home/u", "/home/u/.local/share"},
        {"~/xdg", "/home/u", "/home/u/.local/share"},
        {"relative", nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        // The streamed text names the failing case, printing (unset) for a null XDG value.
        EXPECT_EQ(userDataDirectory(c.xdg, c.home), c.expected) << (c.xdg ? c.xdg : "(unset)");
    }
    // The trailing slash on the data directory does not produce a doubled slash in the result.
    EXPECT_EQ(siteDataFolder("/data/xdg/", "com.kestrova.lumeno"), "/data/xdg/com.kestrova.lumeno");
    EXPECT_EQ(cookieStorageFile("/data/xdg/com.kestrova.lumeno"), "/data/xdg/com.kestrova.lumeno/cookies");

    namespace fs = std::filesystem;
    // The process id keeps parallel runs apart, and remove_all clears a folder left behind by an
    // earlier run.
    const fs::path root = fs::path(::testing::TempDir()) / ("site-data-" + std::to_string(getpid()));
    fs::remove_all(root);
    const std::string nested = (root / "a" / "b" / "com.kestrova.lumeno").string();
    // nullopt means success. Otherwise the optional holds an error message.
    EXPECT_EQ(createFolderWithParents(nested), std::nullopt);
    EXPECT_TRUE(fs::is_directory(nested));
    // Masked to the nine rwx bits, the folder must be created owner-only, mode 0700.
    EXPECT_EQ(fs::status(nested).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(createFolderWithParents(nested), std::nullopt);  // already there
    std::ofstream(root / "file") << "x";
    // A regular file partway along the path must make creation report an error.
    EXPECT_NE(createFolderWithParents((root / "file" / "sub").string()), std::nullopt);
    fs::remove_all(root);
}

// With XDG_DATA_HOME removed and HOME unset or empty, the argument-free userDataDirectory must
// fall back to the home directory in the password entry for the real user id. A nonempty HOME
// still wins.
TEST(SiteData, WithoutHomeTheHomeOfThePasswordEntry) {
    const char* savedHome = std::getenv("HOME");
    // Copied into a string because the pointer from getenv need not stay valid once setenv or
    // unsetenv change the environment.
    const std::optional<std::string> home = savedHome ? std::optional<std::string>(savedHome) : std::nullopt;
    const char* savedXdg = std::getenv("XDG_DATA_HOME");
    const std::optional<std::string> xdg = savedXdg ? std::optional<std::string>(savedXdg) : std::nullopt;
    const passwd* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    const std::string expected = std::string(entry->pw_dir) + "/.local/share";
    unsetenv("XDG_DATA_HOME");
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(value ? "HOME empty" : "HOME unset");
        if (value) {
            setenv("HOME", value, 1);
        } else {
            unsetenv("HOME");
        }
        EXPECT_EQ(userDataDirectory(), expected);
    }
    setenv("HOME", "/elsewhere/u", 1);
    EXPECT_EQ(userDataDirectory(), "/elsewhere/u/.local/share");
    if (home)
        setenv("HOME", home->c_str(), 1);
    else
        unsetenv("HOME");
    // XDG_DATA_HOME was unset above, so it needs restoring only if it existed before.
    if (xdg) setenv("XDG_DATA_HOME", xdg->c_str(), 1);
}

// prepareSiteFolder run by a user who owns `folder` but, with the folder's mode, cannot write in it;
// as root, which writes anywhere, by another user.
std::optional<std::string> prepareAsOwner(const std::filesystem::path& folder) {
    // The child's result cannot cross fork, so it goes through a pipe: "ok" for success, or "E"
    // followed by the message.
    int out[2];
    if (pipe(out) != 0) return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        // Root writes whatever the mode says, so a root child first switches to the group and user
        // id the test gave the folder with chown. A failed switch exits with 2 and writes nothing.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        const std::optional<std::string> error = prepareSiteFolder(folder.string());
        const std::string text = error ? "E" + *error : "ok";
        (void)!write(out[1], text.data(), text.size());
        // _exit skips the exit handlers and stdio flushing the child inherited from the test
        // process.
        _exit(0);
    }
    // Closing the parent's write end lets read see end of file once the child has finished.
    close(out[1]);
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = read(out[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, std::size_t(got));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (text == "ok") return std::nullopt;
    // Empty text, as after a failed id switch, becomes an error. Otherwise the leading "E" is
    // dropped.
    return text.empty() ? std::string("the child wrote nothing") : text.substr(1);
}

// Each case gets its own numbered parent. prepareSiteFolder must create a missing folder, accept a
// writable one, and reject one its owner cannot write with a message starting "cannot write in
// <folder>: ".
TEST(SiteData, AFolderThatCannotBeWrittenIsFoundBeforeTheEngineUsesIt) {
    namespace fs = std::filesystem;
    const fs::path root = fs::path(::testing::TempDir()) / ("site-write-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    // Opens the root to everyone so a child running under another user id can reach the folders
    // below it.
    fs::permissions(root, fs::perms::all);
    struct Case {
        const char* name;
        fs::perms mode;  // of the folder, which exists and belongs to the user; none: missing
        bool ready;
    };
    const Case cases[] = {
        {"missing: created", fs::perms::none, true},
        {"present and writable", fs::perms::owner_all, true},
        {"present but read-only", fs::perms::owner_read | fs::perms::owner_exec, false},
        {"present, no access at all", fs::perms::none, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path parent = root / std::to_string(n++);
        const fs::path folder = parent / "com.kestrova.lumeno";
        fs::create_directories(parent);
        // Only the first case is named missing, and its mode field goes unused.
        const bool missing = std::string_view(c.name).starts_with("missing");
        if (!missing) fs::create_directories(folder);
        // As root, parent and folder are handed to the id the child will switch to, so the child
        // really is their owner.
        if (geteuid() == 0) {
            ASSERT_EQ(chown(parent.c_str(), 65534, 65534), 0);
            if (!missing) ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
        }
        if (!missing) fs::permissions(folder, c.mode);
        const std::optional<std::string> error = prepareAsOwner(folder);
        // Gives the owner full access again in every case, so the checks below and the final
        // remove_all can enter the folder.
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
        if (c.ready) {
            EXPECT_EQ(error, std::nullopt);
            EXPECT_TRUE(fs::is_directory(folder));
            // Whatever prepareSiteFolder writes to test the folder must be gone when it returns.
            EXPECT_TRUE(fs::is_empty(folder)) << "the check left its file behind";
        } else {
            ASSERT_NE(error, std::nullopt);
            EXPECT_TRUE(error->starts_with("cannot write in " + folder.string() + ": ")) << *error;
        }
    }
    fs::remove_all(root);
}

TEST(Navigation, OwnOriginStaysOthersGoToTheBrowser) {
    struct Case {
        std::string_view uri;
        bool page;
        bool browser;
    };
    const Case cases[] = {
        {"app://localhost/", true, false},
        {"app://localhost", true, false},
        {"app://localhost/search?q=1", true, false},
        {"about:blank", true, false},
        {"app://localhost.evil/", false, false},
        {"app://localhost:8080/", false, false},
        {"app://localhost@evil/", false, false},
        {"file:///home/u/dropped.html", false, false},
        {"https://bsky.app/profile/a.bsky.social", false, true},
        {"HTTP://example.invalid/", false, true},
        {"javascript:alert(1)", false, false},
        {"data:text/html,<p>x</p>", false, false},
        {"mailto:a@example.invalid", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.uri));
        EXPECT_EQ(isPageAddress(c.uri), c.page);
        EXPECT_EQ(opensInBrowser(c.uri), c.browser);
    }
}

}  // namespace
