#include "shell_rules.hpp"
#include "startup_context.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

using namespace lumeno;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// serveRequest answers each address from an asset table, and pageResponseHeaders must add the
// content type and the page origin to every status, the 500 included. In the broken table "/other"
// has no file and no "/index.html" entry, so the expected answer is a 500 with text/plain.
TEST(PageScheme, EveryResponseCarriesItsTypeAndThePageOrigin) {
    lumeno::testing::FixtureTable page;
    page.addText("/index.html", "<!doctype html><title>t</title>");
    page.addText("/index.k1.js", "export const a = 1;\n");
    // Without an entry document a missing file has nothing to fall back to.
    lumeno::testing::FixtureTable broken;
    broken.addText("/index.k1.js", "export const a = 1;\n");
    // The tables are built here, outside the case array, because each case holds a pointer to one
    // and they must outlive the loop.
    const AssetTable pageTable = page.table();
    const AssetTable brokenTable = broken.table();
    struct Case {
        const char* address;
        const AssetTable* table;
        int status;
        Headers headers;
    };
    const Case cases[] = {
        {"app://localhost/",
         &pageTable,
         200,
         {{"Content-Type", "text/html"}, {"Access-Control-Allow-Origin", "app://localhost"}}},
        {"app://localhost/index.k1.js",
         &pageTable,
         200,
         {{"Content-Type", "text/javascript"}, {"Access-Control-Allow-Origin", "app://localhost"}}},
        {"app://localhost/other",
         &brokenTable,
         500,
         {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", "app://localhost"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const ServedResponse served = serveRequest(*c.table, c.address);
        EXPECT_EQ(served.status, c.status);
        // Headers is a vector of pairs, so this compares order as well: Content-Type must come
        // before Access-Control-Allow-Origin.
        EXPECT_EQ(pageResponseHeaders(served), c.headers);
    }
}

TEST(PageScheme, SecureAndCorsEnabledButNotLocal) {
    const SchemeRegistration registration = pageSchemeRegistration();
    // Web Crypto needs a secure origin, module scripts need CORS, and a local scheme loses its headers.
    EXPECT_TRUE(registration.secure);
    EXPECT_TRUE(registration.corsEnabled);
    EXPECT_FALSE(registration.local);
}

// Every size is a different number, so a layout that swapped width with height or a default with a
// minimum would not match. resizable is left at WindowRecord's own default, which the expectations
// below take to be true.
WindowRecord record(std::string label, bool create = true) {
    WindowRecord w;
    w.label = std::move(label);
    w.title = "Title of " + w.label;
    w.width = 1001;
    w.height = 702;
    w.minWidth = 503;
    w.minHeight = 404;
    w.create = create;
    return w;
}

// The expected cases read as follows: a layout comes only from a record labelled "main" whose
// create flag is set, wherever it sits in the list. Its name and role are both "main", and any
// other label or an unmade main gives nullopt.
TEST(MainWindow, TakenFromTheCreatedMainRecord) {
    WindowRecord fixed = record("main");
    fixed.resizable = false;
    struct Case {
        const char* name;
        std::vector<WindowRecord> windows;
        std::optional<WindowLayout> expected;
    };
    const Case cases[] = {
        {"no record", {}, std::nullopt},
        {"main is not to be created", {record("main", false)}, std::nullopt},
        {"only another label", {record("settings")}, std::nullopt},
        {"main after another",
         {record("settings"), record("main")},
         WindowLayout{"main", "main", "Title of main", 1001, 702, 503, 404, true}},
        {"a fixed size stays fixed",
         {fixed},
         WindowLayout{"main", "main", "Title of main", 1001, 702, 503, 404, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<WindowLayout> layout = mainWindowLayout(c.windows);
        // ASSERT rather than EXPECT, so that a case whose presence differs stops before
        // dereferencing an empty optional below.
        ASSERT_EQ(layout.has_value(), c.expected.has_value());
        if (!layout) continue;
        EXPECT_EQ(layout->name, c.expected->name);
        EXPECT_EQ(layout->role, c.expected->role);
        EXPECT_EQ(layout->title, c.expected->title);
        // Width and height are compared as one pair, so a failure prints both at once.
        EXPECT_EQ(std::pair(layout->defaultWidth, layout->defaultHeight),
                  std::pair(c.expected->defaultWidth, c.expected->defaultHeight));
        EXPECT_EQ(std::pair(layout->minWidth, layout->minHeight),
                  std::pair(c.expected->minWidth, c.expected->minHeight));
        EXPECT_EQ(layout->resizable, c.expected->resizable);
    }
}

TEST(MainWindow, TheProgramsOwnWindow) {
    // This reads the real start-up configuration, so a change to the program's shipped window
    // settings must change these numbers too.
    const StartupContext context = buildStartupContext();
    const std::optional<WindowLayout> layout = mainWindowLayout(context.config.windows);
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->name, "main");
    EXPECT_EQ(layout->role, "main");
    EXPECT_EQ(layout->title, "Kestrova Lumeno");
    EXPECT_EQ(std::pair(layout->defaultWidth, layout->defaultHeight), std::pair(1400, 900));
    EXPECT_EQ(std::pair(layout->minWidth, layout->minHeight), std::pair(800, 600));
    EXPECT_TRUE(layout->resizable);
}

TEST(MainWindow, IconCopiesLargestFirstEachFromTheLargerOne) {
    const std::span<const int> sizes = windowIconSizes();
    EXPECT_EQ(std::vector<int>(sizes.begin(), sizes.end()), (std::vector<int>{256, 128, 64, 48, 32, 24, 16}));
    // Each copy is scaled from the one before it, so none may be larger than its source.
    EXPECT_TRUE(std::is_sorted(sizes.begin(), sizes.end(), std::greater<>()));
    ASSERT_FALSE(sizes.empty());
    // The first and largest copy must not exceed kIconSize, since it is scaled from the full icon.
    EXPECT_LE(sizes.front(), kIconSize);
}

TEST(Rendering, ReleaseDrawsThroughSharedMemoryOnTheCpu) {
    // As the cases expect, lever names are matched whole: "shmx" and "cpu" set nothing rather than
    // matching by prefix, and an empty string gives the all-off Rendering.
    EXPECT_EQ(releaseRendering(), (Rendering{.sharedMemoryBuffers = true, .cpuPainting = true}));
    struct Case {
        const char* levers;
        Rendering expected;
    };
    const Case cases[] = {
        {"", Rendering{}},
        {"shm,cpu-paint", Rendering{.sharedMemoryBuffers = true, .cpuPainting = true}},
        {"compositing-off,document-cache,load-before-show",
         Rendering{.compositingOff = true, .documentCacheModel = true, .loadBeforeShow = true}},
        {"shmx,cpu", Rendering{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.levers);
        EXPECT_EQ(renderingFromLevers(c.levers), c.expected);
    }
}

// A fake environment: the names it holds are set, whatever their value.
EnvironmentLookup environmentOf(std::map<std::string, std::string> variables) {
    // The map is moved into the lambda, so each returned c_str pointer stays valid as long as the
    // lookup lives. An unset name gives nullptr, while a name set to "" still counts as set.
    return [variables = std::move(variables)](const char* name) -> const char* {
        const auto found = variables.find(name);
        return found == variables.end() ? nullptr : found->second.c_str();
    };
}

// One setting is expected per lever that is on, buffers before painting, and each is skipped when
// the user set that variable to any value, "" included. Unrelated variables such as
// WEBKIT_DISABLE_COMPOSITING_MODE or HOME change nothing.
TEST(Rendering, EngineVariablesSetOnlyWhereTheUserSetNone) {
    const EnvironmentSetting shm{"WEBKIT_DMABUF_RENDERER_FORCE_SHM", "1"};
    const EnvironmentSetting cpu{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"};
    struct Case {
        const char* name;
        Rendering rendering;
        std::map<std::string, std::string> user;
        std::vector<EnvironmentSetting> expected;
    };
    const Case cases[] = {
        {"nothing set", releaseRendering(), {}, {shm, cpu}},
        {"the user's buffers", releaseRendering(), {{"WEBKIT_DMABUF_RENDERER_FORCE_SHM", "0"}}, {cpu}},
        {"the user's painting", releaseRendering(), {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}}, {shm}},
        {"both set, one empty",
         releaseRendering(),
         {{"WEBKIT_DMABUF_RENDERER_FORCE_SHM", ""}, {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}},
         {}},
        {"others set", releaseRendering(), {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}, {"HOME", "/h"}}, {shm, cpu}},
        {"no levers", Rendering{}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(renderingEnvironment(c.rendering, environmentOf(c.user)), c.expected);
    }
}

// acceleratesNever is expected true only when compositingOff is on and
// WEBKIT_DISABLE_COMPOSITING_MODE is unset; any user value, even "0", leaves the choice to the
// user.
TEST(Rendering, AccelerationTurnedOffOnlyWhenTheUserLeftCompositingAlone) {
    const Rendering off{.compositingOff = true};
    struct Case {
        const char* name;
        Rendering rendering;
        std::map<std::string, std::string> user;
        bool never;
    };
    const Case cases[] = {
        {"compositing off, variable unset", off, {}, true},
        {"compositing off, the user chose", off, {{"WEBKIT_DISABLE_COMPOSITING_MODE", "0"}}, false},
        {"compositing on", releaseRendering(), {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(acceleratesNever(c.rendering, environmentOf(c.user)), c.never);
    }
}

TEST(MemoryUse, ReleaseCollectsOnTimeAndUnmapsLargeBlocks) {
    // Memory and rendering levers share one lever string, and each parser takes only its own
    // names. "shm,cpu-paint" gives no memory setting, and the line after the loop checks that
    // rendering ignores "timed-gc" and "unmap-large".
    EXPECT_EQ(releaseMemoryUse(), (MemoryUse{.timedCollections = true, .unmapLargeBlocks = true}));
    struct Case {
        const char* levers;
        MemoryUse expected;
    };
    const Case cases[] = {
        {"", MemoryUse{}},
        {"shm,cpu-paint", MemoryUse{}},
        {"shm,timed-gc,cpu-paint,unmap-large", releaseMemoryUse()},
        {"unmap-large", MemoryUse{.unmapLargeBlocks = true}},
        {"timed-gcx,unmap", MemoryUse{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.levers);
        EXPECT_EQ(memoryUseFromLevers(c.levers), c.expected);
    }
    EXPECT_EQ(renderingFromLevers("timed-gc,unmap-large"), Rendering{});
}

TEST(MemoryUse, TheThresholdIsSetOnlyWhenTheUserSetNoTunables) {
    // 131072 bytes is 128 KiB. The cases expect it only when unmapLargeBlocks is on, and any
    // GLIBC_TUNABLES the user set, even an unrelated tunable or "", suppresses it rather than
    // being appended to.
    const EnvironmentSetting threshold{"GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=131072"};
    struct Case {
        const char* name;
        MemoryUse memory;
        std::map<std::string, std::string> user;
        std::vector<EnvironmentSetting> expected;
    };
    const Case cases[] = {
        {"nothing set", releaseMemoryUse(), {}, {threshold}},
        {"the user's tunables", releaseMemoryUse(), {{"GLIBC_TUNABLES", "glibc.malloc.arena_max=2"}}, {}},
        {"set to nothing", releaseMemoryUse(), {{"GLIBC_TUNABLES", ""}}, {}},
        {"lever off", MemoryUse{.timedCollections = true}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(memoryEnvironment(c.memory, environmentOf(c.user)), c.expected);
    }
}

// With no memory lever on, no engine feature is turned off. With the release levers, every name
// returned must appear in WebKit's own feature list.
TEST(MemoryUse, TheFeatureTurnedOffIsOneTheEngineHas) {
    EXPECT_TRUE(engineFeaturesOff(MemoryUse{}).empty());
    const std::vector<std::string_view> off = engineFeaturesOff(releaseMemoryUse());
    ASSERT_FALSE(off.empty());
    // Under a name the engine no longer knows, the shell would turn nothing off, and nothing else would tell.
    std::vector<std::string> known;
    // Each identifier is copied into a std::string before the list is unreferenced, so the names
    // stay usable after the release below.
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        known.emplace_back(webkit_feature_get_identifier(webkit_feature_list_get(features, i)));
    }
    webkit_feature_list_unref(features);
    for (std::string_view name : off) {
        EXPECT_NE(std::ranges::find(known, name), known.end()) << name;
    }
}

// channelReply takes the expected key "k" and the key that came with the call. The cases show the
// key is checked first, since a wrong key is refused even for a granted command. A granted command
// with the right key still gets "not found", as the shell has nothing to run.
TEST(MessageChannel, TheShellRefusesEveryCallAndSaysWhy) {
    const AccessTable empty;
    AccessTable granted;
    granted.allowedCommands = {"core:app|version"};
    struct Case {
        const AccessTable* access;
        std::string_view key;
        std::string_view command;
        std::string reply;
    };
    const Case cases[] = {
        {&empty, "k", "core:app|version", "command core:app|version not allowed"},
        {&empty, "other", "core:app|version", "message channel key mismatch"},
        {&granted, "other", "core:app|version", "message channel key mismatch"},
        // Granted, and still nothing to run.
        {&granted, "k", "core:app|version", "command core:app|version not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " with key " + std::string(c.key));
        EXPECT_EQ(channelReply(*c.access, "k", c.key, c.command), c.reply);
    }
}

TEST(Toolkit, TheStartFailureCarriesTheToolkitsOwnText) {
    EXPECT_EQ(toolkitFailureMessage("Cannot open display: :7"),
              "failed to initialise the GTK back end: Cannot open display: :7");
    // The cast gives the initializer list one element type, const char*, instead of mixing
    // nullptr_t with a string literal. Both a null and an empty text fall back to "cannot open
    // display".
    for (const char* none : {static_cast<const char*>(nullptr), ""}) {
        EXPECT_EQ(toolkitFailureMessage(none), "failed to initialise the GTK back end: cannot open display");
    }
}

// verdictAfterClaim is expected to map each claim outcome to what the start does next. Holding the
// lock runs, a first start that showed its window or a signal ends quietly with 0, and no answer
// exits with 1 and a line. A lock error fails with the error text behind "application setup
// failed: ".
TEST(SecondStart, EndsAsTheFirstStartAnswers) {
    using Next = StartVerdict::Next;
    // The process id in the folder name keeps test runs in parallel from sharing a lock file, and
    // remove_all clears what an earlier run left behind.
    const fs::path root = fs::path(::testing::TempDir()) / ("verdict-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    auto lock = InstanceClaim::claim((root / "com.kestrova.lumeno").string());
    ASSERT_TRUE(std::holds_alternative<InstanceLock>(lock));
    // A real lock is claimed and moved into the outcome, so the Run case carries a genuine
    // InstanceLock rather than one made up.
    InstanceClaimOutcome claimed = std::get<InstanceLock>(std::move(lock));

    struct Case {
        const char* name;
        const InstanceClaimOutcome* outcome;
        Next next;
        int status;
        std::string message;
    };
    const InstanceClaimOutcome presented = Presented{};
    const InstanceClaimOutcome noAnswer = NoAnswer{};
    const InstanceClaimOutcome stopped = Stopped{};
    // The string alternative of the outcome carries the error text, which the verdict passes on
    // after its prefix.
    const InstanceClaimOutcome error = std::string("cannot lock /d/x.lock: Permission denied");
    const Case cases[] = {
        {"this start holds the lock", &claimed, Next::Run, 0, ""},
        {"the first shows its window", &presented, Next::Exit, 0, ""},
        {"the first did not answer", &noAnswer, Next::Exit, 1,
         "Kestrova Lumeno is already running but did not answer the request to show its window; "
         "nothing was started\n"},
        {"a signal came while it waited", &stopped, Next::Exit, 0, ""},
        {"the lock cannot be taken", &error, Next::Fail, 0,
         "application setup failed: cannot lock /d/x.lock: Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StartVerdict verdict = verdictAfterClaim(*c.outcome);
        EXPECT_EQ(verdict.next, c.next);
        EXPECT_EQ(verdict.status, c.status);
        EXPECT_EQ(verdict.message, c.message);
    }
    fs::remove_all(root);
}

// Time stands still until the test moves it.
struct FakeClock {
    std::chrono::steady_clock::time_point now{};
    MonotonicClock clock() {
        // The function captures this, so the FakeClock must outlive whatever holds the function.
        // In the tests below it is declared before the tracker that reads it.
        return [this] { return now; };
    }
};

// Turns a verdict into text so that EXPECT_STREQ prints a readable name. Any value other than Fail
// reads as "load again".
const char* nameOf(PageProcessVerdict::Next next) {
    return next == PageProcessVerdict::Next::Fail ? "fail" : "load again";
}

// The cases expect that the first end loads again, and that a later end within 60 s of the
// previous end fails, 60 s itself included. The gap is counted from the last end: after ends at 0
// s and 61 s, one 59 s later fails. The reason does not reset it, since a memory-limit end
// followed 10 s later by a crash fails.
TEST(PageProcess, LoadedAgainUnlessItEndedWithinAMinuteOfTheLastEnd) {
    using Next = PageProcessVerdict::Next;
    constexpr auto crash = PageProcessEnd::Crashed;
    struct End {
        std::chrono::seconds after;  // since the one before, or since the clock's zero for the first
        PageProcessEnd reason;
        Next next;
    };
    struct Case {
        const char* name;
        std::vector<End> ends;
    };
    const Case cases[] = {
        {"the first end, moments after the clock's zero", {{30s, crash, Next::LoadAgain}}},
        {"59 s apart", {{0s, crash, Next::LoadAgain}, {59s, crash, Next::Fail}}},
        {"a minute apart", {{0s, crash, Next::LoadAgain}, {60s, crash, Next::Fail}}},
        {"61 s apart", {{0s, crash, Next::LoadAgain}, {61s, crash, Next::LoadAgain}}},
        {"counted from the last end, not the first",
         {{0s, crash, Next::LoadAgain}, {61s, crash, Next::LoadAgain}, {59s, crash, Next::Fail}}},
        {"hours of running between ends", {{5h, crash, Next::LoadAgain}, {2h, crash, Next::LoadAgain}}},
        {"out of memory, then killed",
         {{0s, PageProcessEnd::ExceededMemoryLimit, Next::LoadAgain}, {10s, crash, Next::Fail}}},
        {"ended on request twice",
         {{0s, PageProcessEnd::TerminatedByApi, Next::LoadAgain}, {1s, PageProcessEnd::TerminatedByApi, Next::Fail}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock time;
        PageProcessEnds ends(time.clock());
        for (std::size_t i = 0; i < c.ends.size(); ++i) {
            SCOPED_TRACE("end " + std::to_string(i + 1));
            // Each end's offset is added to the clock, so offsets are gaps between ends rather
            // than absolute times.
            time.now += c.ends[i].after;
            EXPECT_STREQ(nameOf(ends.ended(c.ends[i].reason).next), nameOf(c.ends[i].next));
        }
    }
}

// The first end's message is the reason followed by "; loading the page again" and a newline. A
// second end 1 s later gives the same reason followed by "; it ended twice within a minute", with
// no newline.
TEST(PageProcess, TheLineAndTheFailureNameTheReason) {
    struct Case {
        PageProcessEnd reason;
        std::string line;
        std::string failure;
    };
    const Case cases[] = {
        {PageProcessEnd::Crashed, "the page's web process crashed; loading the page again\n",
         "the page's web process crashed; it ended twice within a minute"},
        {PageProcessEnd::ExceededMemoryLimit,
         "the page's web process exceeded its memory limit; loading the page again\n",
         "the page's web process exceeded its memory limit; it ended twice within a minute"},
        {PageProcessEnd::TerminatedByApi, "the page's web process was ended by the program; loading the page again\n",
         "the page's web process was ended by the program; it ended twice within a minute"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        FakeClock time;
        PageProcessEnds ends(time.clock());
        EXPECT_EQ(ends.ended(c.reason).message, c.line);
        time.now += 1s;
        EXPECT_EQ(ends.ended(c.reason).message, c.failure);
    }
}

// The network process follows the same one-minute rule as the page process, with a single fixed
// reason and no argument to ended().
TEST(NetworkProcess, LoadedAgainUnlessTheStorageWasLostWithinAMinuteBefore) {
    const std::string line =
        "the engine's network process ended and the page lost its storage; loading the page again\n";
    const std::string failure =
        "the engine's network process ended and the page lost its storage; it ended twice within a minute";
    struct Case {
        const char* name;
        std::vector<std::pair<std::chrono::seconds, std::string>> ends;  // since the one before, and the verdict
    };
    const Case cases[] = {
        {"the first loss", {{2h, line}}},
        {"59 s apart", {{0s, line}, {59s, failure}}},
        {"a minute apart", {{0s, line}, {60s, failure}}},
        {"61 s apart", {{0s, line}, {61s, line}}},
        {"counted from the last loss", {{0s, line}, {61s, line}, {30s, failure}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock time;
        NetworkProcessEnds ends(time.clock());
        for (const auto& [after, expected] : c.ends) {
            time.now += after;
            const PageProcessVerdict verdict = ends.ended();
            EXPECT_EQ(verdict.message, expected);
            // The expected verdict is read from the message: only the failure text is expected to
            // fail.
            EXPECT_STREQ(nameOf(verdict.next), expected == failure ? "fail" : "load again");
        }
    }
}

}  // namespace
