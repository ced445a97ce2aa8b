#pragma once

#include "serving.hpp"
#include "single_instance.hpp"
#include "startup_context.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// What the shell decides, apart from the GTK and WebKit calls that carry it out.
namespace lumeno {

// The headers of every page-scheme response, in order.
std::vector<std::pair<std::string, std::string>> pageResponseHeaders(const ServedResponse& served);

struct SchemeRegistration {
    bool secure = false;
    bool corsEnabled = false;
    bool local = false;
};

// How the page scheme is registered with the engine's security manager.
SchemeRegistration pageSchemeRegistration();

struct WindowLayout {
    std::string name;
    std::string role;
    std::string title;
    int defaultWidth = 0;
    int defaultHeight = 0;
    int minWidth = 0;
    int minHeight = 0;
    bool resizable = true;
};

// The window opened at start, from the created record labelled "main"; nullopt without one.
std::optional<WindowLayout> mainWindowLayout(std::span<const WindowRecord> windows);

// Edge lengths of the scaled icon copies handed to the window manager, largest first.
std::span<const int> windowIconSizes();

// How the window draws; `make bench` measures each lever.
struct Rendering {
    bool sharedMemoryBuffers = false;
    bool cpuPainting = false;
    bool compositingOff = false;
    bool documentCacheModel = false;
    bool loadBeforeShow = false;

    bool operator==(const Rendering&) const = default;
};

Rendering releaseRendering();

// The bench's comma-separated list of levers; empty for the engine's defaults.
Rendering renderingFromLevers(std::string_view list);

// Reads one environment variable: nullptr when it is not set.
using EnvironmentLookup = std::function<const char*(const char* name)>;

struct EnvironmentSetting {
    std::string_view name;
    std::string_view value;

    bool operator==(const EnvironmentSetting&) const = default;
};

// The engine's variables to set before GTK and WebKit start.
std::vector<EnvironmentSetting> renderingEnvironment(const Rendering& rendering, const EnvironmentLookup& lookup);

// Whether the view is told never to use hardware acceleration.
bool acceleratesNever(const Rendering& rendering, const EnvironmentLookup& lookup);

// How the engine gives memory back; `make bench` measures each lever too.
struct MemoryUse {
    bool timedCollections = false;
    bool unmapLargeBlocks = false;

    bool operator==(const MemoryUse&) const = default;
};

MemoryUse releaseMemoryUse();

MemoryUse memoryUseFromLevers(std::string_view list);

// The C library's variables to set before the engine's processes start.
std::vector<EnvironmentSetting> memoryEnvironment(const MemoryUse& memory, const EnvironmentLookup& lookup);

// The engine features turned off, by identifier.
std::vector<std::string_view> engineFeaturesOff(const MemoryUse& memory);

using InstanceClaimOutcome = ClaimOutcome;

// How a start goes on once it has tried to claim the data folder.
struct StartVerdict {
    enum class Next { Run, Exit, Fail };
    Next next = Next::Run;
    int status = 0;       // for Exit
    std::string message;  // for Exit, a line for standard error, else empty; for Fail, the failure
};

StartVerdict verdictAfterClaim(const InstanceClaimOutcome& outcome);

// The shell's answer to one call from the page over its channel: always a refusal, since it
// carries no command of its own; why, in the words the page's runtime reports.
std::string channelReply(const AccessTable& access, std::string_view expectedKey, std::string_view key,
                         std::string_view command);

// The report's message when the toolkit cannot start; `toolkitError` is its own text, nullptr without one.
std::string toolkitFailureMessage(const char* toolkitError);

// Why the engine's page process ended, as the engine tells it.
enum class PageProcessEnd { Crashed, ExceededMemoryLimit, TerminatedByApi };

std::string_view pageProcessEndText(PageProcessEnd reason);

struct PageProcessVerdict {
    enum class Next { LoadAgain, Fail };
    Next next = Next::LoadAgain;
    std::string message;  // for LoadAgain, a line for standard error; for Fail, the failure
};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Whether an end comes within a minute of the one before it.
class EndsInARow {
public:
    static constexpr std::chrono::seconds kLoopWindow{60};

    explicit EndsInARow(MonotonicClock clock) : clock_(std::move(clock)) {}

    bool endedAgain();

private:
    MonotonicClock clock_;
    std::optional<std::chrono::steady_clock::time_point> last_;
};

// The page is loaded again after its process ends, unless it ended within a minute before: a page
// that takes its process down at every load would otherwise loop for ever.
class PageProcessEnds {
public:
    explicit PageProcessEnds(MonotonicClock clock) : ends_(std::move(clock)) {}

    PageProcessVerdict ended(PageProcessEnd reason);

private:
    EndsInARow ends_;
};

// The same rule, counted apart, for the engine's network process, whose end only the page notices:
// it loses its storage and loads the storage-lost address.
class NetworkProcessEnds {
public:
    explicit NetworkProcessEnds(MonotonicClock clock) : ends_(std::move(clock)) {}

    PageProcessVerdict ended();

private:
    EndsInARow ends_;
};

}  // namespace lumeno
