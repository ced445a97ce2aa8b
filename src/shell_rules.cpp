#include "shell_rules.hpp"

#include "channel.hpp"

namespace lumeno {

std::vector<std::pair<std::string, std::string>> pageResponseHeaders(const ServedResponse& served) {
    // Scripts only see a Content-Type that travels as a header, not the response's MIME type alone.
    return {{"Content-Type", served.contentType}, {"Access-Control-Allow-Origin", std::string(kPageOrigin)}};
}

SchemeRegistration pageSchemeRegistration() {
    // Secure for Web Crypto; CORS-enabled for module scripts. Not local: that drops response headers.
    return {.secure = true, .corsEnabled = true, .local = false};
}

std::optional<WindowLayout> mainWindowLayout(std::span<const WindowRecord> windows) {
    const WindowRecord* record = nullptr;
    for (const WindowRecord& w : windows) {
        if (w.create && w.label == "main") record = &w;
    }
    if (record == nullptr) return std::nullopt;
    return WindowLayout{.name = record->label,
                        .role = record->label,
                        .title = record->title,
                        .defaultWidth = record->width,
                        .defaultHeight = record->height,
                        .minWidth = record->minWidth,
                        .minHeight = record->minHeight,
                        .resizable = record->resizable};
}

std::span<const int> windowIconSizes() {
    // GDK drops an icon too large for one X property, so the window manager gets scaled copies.
    static constexpr int kSizes[] = {256, 128, 64, 48, 32, 24, 16};
    return kSizes;
}

Rendering releaseRendering() {
    // Frames travel through shared memory, not the DMA-BUF path that leaves the window blank on some drivers
    // and compositors; painting on the CPU saves about 100 MiB against software GL. Compositing off would save
    // more but scrolls at a third of the frames. The document-viewer cache model would keep no avatar.
    // Loading before the window shows starts the page in a view that has no size yet, and the vault's key
    // reads the inner size: the page loads once the window is shown.
    return {.sharedMemoryBuffers = true, .cpuPainting = true};
}

namespace {

bool listHas(std::string_view levers, std::string_view name) {
    const std::string list = std::string(",").append(levers).append(",");
    return list.find(std::string(",").append(name).append(",")) != std::string::npos;
}

}  // namespace

Rendering renderingFromLevers(std::string_view levers) {
    auto has = [levers](std::string_view name) { return listHas(levers, name); };
    return Rendering{has("shm"), has("cpu-paint"), has("compositing-off"), has("document-cache"),
                     has("load-before-show")};
}

std::vector<EnvironmentSetting> renderingEnvironment(const Rendering& rendering, const EnvironmentLookup& lookup) {
    // A variable the user has set, even to nothing, stays the user's.
    std::vector<EnvironmentSetting> settings;
    auto setUnlessSet = [&](std::string_view name, std::string_view value) {
        if (lookup(std::string(name).c_str()) == nullptr) settings.push_back({name, value});
    };
    if (rendering.sharedMemoryBuffers) setUnlessSet("WEBKIT_DMABUF_RENDERER_FORCE_SHM", "1");
    if (rendering.cpuPainting) setUnlessSet("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1");
    return settings;
}

bool acceleratesNever(const Rendering& rendering, const EnvironmentLookup& lookup) {
    // WebKit's own variable, when set, stays the user's way to choose.
    return rendering.compositingOff && lookup("WEBKIT_DISABLE_COMPOSITING_MODE") == nullptr;
}

MemoryUse releaseMemoryUse() {
    // Without these, leaving People or History after months of records kept some 150 MiB more in the
    // page's process: its collector waited for a heap four times the size of what lives, and freed
    // painting buffers stayed in the C library's heap.
    return {.timedCollections = true, .unmapLargeBlocks = true};
}

MemoryUse memoryUseFromLevers(std::string_view levers) {
    return MemoryUse{listHas(levers, "timed-gc"), listHas(levers, "unmap-large")};
}

std::vector<EnvironmentSetting> memoryEnvironment(const MemoryUse& memory, const EnvironmentLookup& lookup) {
    // The C library raises its threshold for mapping a large block apart each time one is freed, until
    // the painting threads' buffers land in heaps that seldom shrink. A fixed threshold keeps them mapped
    // apart, so freeing one gives it back. The user's own tunables stay.
    if (!memory.unmapLargeBlocks || lookup("GLIBC_TUNABLES") != nullptr) return {};
    return {{"GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=131072"}};
}

std::vector<std::string_view> engineFeaturesOff(const MemoryUse& memory) {
    // The feature puts the timed collections off while the page is busy, to a moment this port never
    // reports, and then drops them: the heap only shrinks once it has grown to its limit.
    if (!memory.timedCollections) return {};
    return {"OpportunisticSweepingAndGarbageCollection"};
}

StartVerdict verdictAfterClaim(const InstanceClaimOutcome& outcome) {
    using Next = StartVerdict::Next;
    if (std::holds_alternative<InstanceLock>(outcome)) return {Next::Run, 0, {}};
    // The running start shows its window: this one has done what it was started for.
    if (std::holds_alternative<Presented>(outcome)) return {Next::Exit, 0, {}};
    // A signal ends a waiting start as it ends a running one.
    if (std::holds_alternative<Stopped>(outcome)) return {Next::Exit, 0, {}};
    if (std::holds_alternative<NoAnswer>(outcome)) {
        return {Next::Exit, 1,
                "Kestrova Lumeno is already running but did not answer the request to show its window; "
                "nothing was started\n"};
    }
    return {Next::Fail, 0, "application setup failed: " + std::get<std::string>(outcome)};
}

std::string channelReply(const AccessTable& access, std::string_view expectedKey, std::string_view key,
                         std::string_view command) {
    std::string refusal = refusalFor(access, expectedKey, key, command);
    // Even a granted name has nothing to run.
    if (refusal.empty()) refusal = "command " + std::string(command) + " not found";
    return refusal;
}

std::string toolkitFailureMessage(const char* toolkitError) {
    std::string message = "failed to initialise the GTK back end: ";
    message += toolkitError != nullptr && *toolkitError != '\0' ? toolkitError : "cannot open display";
    return message;
}

std::string_view pageProcessEndText(PageProcessEnd reason) {
    switch (reason) {
        case PageProcessEnd::Crashed:
            return "the page's web process crashed";
        case PageProcessEnd::ExceededMemoryLimit:
            return "the page's web process exceeded its memory limit";
        case PageProcessEnd::TerminatedByApi:
            return "the page's web process was ended by the program";
    }
    return "the page's web process ended";
}

bool EndsInARow::endedAgain() {
    const auto now = clock_();
    const bool again = last_ && now - *last_ <= kLoopWindow;
    last_ = now;
    return again;
}

namespace {

PageProcessVerdict verdictOn(std::string_view end, bool again) {
    const std::string text(end);
    if (again) return {PageProcessVerdict::Next::Fail, text + "; it ended twice within a minute"};
    return {PageProcessVerdict::Next::LoadAgain, text + "; loading the page again\n"};
}

}  // namespace

PageProcessVerdict PageProcessEnds::ended(PageProcessEnd reason) {
    return verdictOn(pageProcessEndText(reason), ends_.endedAgain());
}

PageProcessVerdict NetworkProcessEnds::ended() {
    return verdictOn("the engine's network process ended and the page lost its storage", ends_.endedAgain());
}

}  // namespace lumeno
