#include "shell.hpp"

#include "gobject_ptr.hpp"
#include "navigation.hpp"
#include "serving.hpp"
#include "shell_rules.hpp"
#include "single_instance.hpp"
#include "site_data.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifndef LUMENO_AUTOMATION
#define LUMENO_AUTOMATION 0
#endif
#ifndef LUMENO_BENCH_LEVERS
#define LUMENO_BENCH_LEVERS 0
#endif

namespace lumeno {

namespace {

constexpr bool kAutomation = LUMENO_AUTOMATION != 0;

const char* benchLevers() {
#if LUMENO_BENCH_LEVERS
    return std::getenv("LUMENO_BENCH_LEVERS");
#else
    return nullptr;
#endif
}

Rendering chooseRendering() {
    if (const char* levers = benchLevers()) return renderingFromLevers(levers);
    return releaseRendering();
}

MemoryUse chooseMemoryUse() {
    if (const char* levers = benchLevers()) return memoryUseFromLevers(levers);
    return releaseMemoryUse();
}

const char* environmentValue(const char* name) { return std::getenv(name); }

// Before GTK and WebKit start.
void setEnvironment(const std::vector<EnvironmentSetting>& settings, std::vector<std::string>& names) {
    for (const EnvironmentSetting& setting : settings) {
        names.emplace_back(setting.name);
        setenv(names.back().c_str(), std::string(setting.value).c_str(), 1);
    }
}

struct FeatureListUnref {
    void operator()(WebKitFeatureList* list) const noexcept {
        if (list != nullptr) webkit_feature_list_unref(list);
    }
};

void turnFeaturesOff(const MemoryUse& memory, WebKitSettings* settings) {
    const std::vector<std::string_view> off = engineFeaturesOff(memory);
    if (off.empty()) return;
    const std::unique_ptr<WebKitFeatureList, FeatureListUnref> features(webkit_settings_get_all_features());
    for (gsize i = 0; i < webkit_feature_list_get_length(features.get()); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features.get(), i);
        if (std::ranges::find(off, std::string_view(webkit_feature_get_identifier(feature))) != off.end()) {
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
        }
    }
}

void applyRendering(const Rendering& rendering, WebKitWebContext* context, WebKitSettings* settings) {
    if (acceleratesNever(rendering, environmentValue)) {
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    if (rendering.documentCacheModel) webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

// Everything the run owns; callbacks reach it through their user data.
struct Shell {
    ShellBuilder builder;
    StartupContext context;
    std::optional<Failure> failure;
    std::optional<std::string> siteFolder;
    std::optional<InstanceLock> instanceLock;
    guint presentWatch = 0;
    Rendering rendering;
    MemoryUse memory;
    std::vector<std::string> ownVariables;  // set by us, not by the user
    PageProcessEnds pageProcessEnds{[] { return std::chrono::steady_clock::now(); }};
    NetworkProcessEnds networkProcessEnds{[] { return std::chrono::steady_clock::now(); }};
    bool storageLossPending = false;
    const TerminationWatch* signals = nullptr;

    GObjectPtr<GtkApplication> application;
    std::vector<GObjectPtr<GdkPixbuf>> icons;
    GObjectPtr<WebKitWebsiteDataManager> dataManager;
    GObjectPtr<WebKitWebContext> webContext;
    GObjectPtr<WebKitUserContentManager> contentManager;
    // Owned by their toplevel; cleared when GTK destroys them.
    GtkWidget* window = nullptr;
    GtkWidget* webView = nullptr;

    Shell(ShellBuilder b, StartupContext c) : builder(std::move(b)), context(std::move(c)) {}

    void fail(std::string message, std::source_location where = std::source_location::current()) {
        if (!failure) failure = Failure{std::move(message), where};
        if (application) g_application_quit(G_APPLICATION(application.get()));
    }
};

void sendResponse(WebKitURISchemeRequest* request, ServedResponse served) {
    auto* body = new std::vector<std::uint8_t>(std::move(served.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
    const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
    auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);

    auto response = adopt(webkit_uri_scheme_response_new(stream.get(), length));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(served.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), served.contentType.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : pageResponseHeaders(served)) {
        soup_message_headers_replace(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    sendResponse(request, serveRequest(*shell->context.assets, uri != nullptr ? uri : ""));
}

std::string stringProperty(JSCValue* object, const char* name) {
    if (!jsc_value_is_object(object)) return {};
    auto value = adopt(jsc_value_object_get_property(object, name));
    if (!value || !jsc_value_is_string(value.get())) return {};
    GCharPtr text(jsc_value_to_string(value.get()));
    return text ? std::string(text.get()) : std::string();
}

gboolean onChannelMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                          gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    const std::string key = stringProperty(message, "key");
    const std::string command = stringProperty(message, "command");
    const std::string refusal = channelReply(shell->context.access, shell->builder.channel.key, key, command);
    webkit_script_message_reply_return_error_message(reply, refusal.c_str());
    return TRUE;
}

GtkWidget* onCreateRequest(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri != nullptr && opensInBrowser(uri)) {
        // Our tuning of the engine and the C library is no business of the browser's.
        const GObjectPtr<GAppLaunchContext> launch = adopt(g_app_launch_context_new());
        for (const std::string& name : static_cast<Shell*>(data)->ownVariables) {
            g_app_launch_context_unsetenv(launch.get(), name.c_str());
        }
        GError* raw = nullptr;
        if (!g_app_info_launch_default_for_uri(uri, launch.get(), &raw)) {
            GErrorPtr error(raw);
            std::fprintf(stderr, "cannot open %s in the browser: %s\n", uri, error ? error->message : "unknown error");
        }
    }
    return nullptr;
}

void noticeStorageLoss(Shell& shell);

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri != nullptr && uri == kStorageLostAddress) {
        webkit_policy_decision_ignore(decision);
        noticeStorageLoss(*static_cast<Shell*>(data));
        return TRUE;
    }
    // Dropped files and stray links would otherwise replace the page.
    if (uri == nullptr || !isPageAddress(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

WebKitWebView* onAutomationCreateWebView(WebKitAutomationSession*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    return shell->webView != nullptr ? WEBKIT_WEB_VIEW(shell->webView) : nullptr;
}

void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, shell->context.config.appName.c_str());
    const SemanticVersion& v = shell->context.package.version;
    webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                        static_cast<guint64>(v.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(onAutomationCreateWebView), shell);
}

gboolean onPresentRequest(gint, GIOCondition, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (shell->instanceLock && shell->instanceLock->acceptPresentRequest() && shell->window != nullptr) {
        gtk_window_present(GTK_WINDOW(shell->window));
    }
    return G_SOURCE_CONTINUE;
}

std::vector<GObjectPtr<GdkPixbuf>> scaledIcons(const WindowIcon& icon) {
    auto full = adopt(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                               icon.width * 4, nullptr, nullptr));
    std::vector<GObjectPtr<GdkPixbuf>> icons;
    // Each copy comes from the next larger one: the same look for far less reading than the full image.
    GdkPixbuf* source = full.get();
    for (const int size : windowIconSizes()) {
        icons.push_back(adopt(gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_BILINEAR)));
        source = icons.back().get();
    }
    return icons;
}

void loadStartPage(Shell& shell) {
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(shell.webView), std::string(kStartAddress).c_str());
}

PageProcessEnd pageProcessEnd(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            break;
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return PageProcessEnd::ExceededMemoryLimit;
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            return PageProcessEnd::TerminatedByApi;
    }
    return PageProcessEnd::Crashed;
}

// The engine's processes share the program's process group, so a Ctrl-C in the terminal or a service
// manager's signal ends the page's process too, and the engine may tell of that end before the
// program's own signal has reached the loop. An end counts only once that moment has passed.
constexpr guint kSignalGraceMs = 500;

struct EndedPageProcess {
    Shell* shell;
    PageProcessEnd reason;
};

// A signal came during the grace, or the window was closed: the run is ending.
bool runEnding(const Shell& shell) { return shell.signals->requested || shell.webView == nullptr; }

void loadAgainOrFail(Shell& shell, PageProcessVerdict verdict) {
    if (verdict.next == PageProcessVerdict::Next::Fail) {
        shell.fail(std::move(verdict.message));
        return;
    }
    std::fputs(verdict.message.c_str(), stderr);
    std::fflush(stderr);
    // As at a start, whatever the page was doing when the process ended; under automation too, whose
    // driver drops its session at such an end.
    loadStartPage(shell);
}

gboolean onPageProcessEnded(gpointer data) {
    const auto& ended = *static_cast<EndedPageProcess*>(data);
    Shell& shell = *ended.shell;
    if (!runEnding(shell)) loadAgainOrFail(shell, shell.pageProcessEnds.ended(ended.reason));
    return G_SOURCE_REMOVE;
}

// Unanswered, the window would keep the page's last picture and take no input.
void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    g_timeout_add_full(G_PRIORITY_DEFAULT, kSignalGraceMs, onPageProcessEnded,
                       new EndedPageProcess{static_cast<Shell*>(data), pageProcessEnd(reason)},
                       [](gpointer p) { delete static_cast<EndedPageProcess*>(p); });
}

// The engine tells nothing of its network process's end; the page notices that its storage is gone
// and says so by loading the storage-lost address. A signal to the process group ends that process
// too, so the same grace applies.
void noticeStorageLoss(Shell& shell) {
    // One document tells once; a second word while the first waits is the same loss.
    if (shell.storageLossPending) return;
    shell.storageLossPending = true;
    g_timeout_add(
        kSignalGraceMs,
        [](gpointer data) -> gboolean {
            Shell& shell = *static_cast<Shell*>(data);
            shell.storageLossPending = false;
            if (!runEnding(shell)) loadAgainOrFail(shell, shell.networkProcessEnds.ended());
            return G_SOURCE_REMOVE;
        },
        &shell);
}

bool createWebView(Shell& shell) {
    WebKitWebsiteDataManager* manager = nullptr;
    if (shell.siteFolder) {
        // Found out before the window opens: the engine would lose every write without a word.
        if (auto error = prepareSiteFolder(*shell.siteFolder)) {
            shell.fail("application setup failed: site-data folder: " + *error);
            return false;
        }
        const char* folder = shell.siteFolder->c_str();
        manager =
            webkit_website_data_manager_new("base-data-directory", folder, "base-cache-directory", folder, nullptr);
    } else {
        // Without a data directory the engine keeps its own default place.
        manager = webkit_website_data_manager_new(nullptr);
    }
    shell.dataManager = adopt(manager);
    if (shell.siteFolder) {
        const std::string cookies = cookieStorageFile(*shell.siteFolder);
        webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                     cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_TEXT);
    }

    shell.webContext = adopt(webkit_web_context_new_with_website_data_manager(manager));
    WebKitWebContext* context = shell.webContext.get();
    webkit_web_context_register_uri_scheme(context, std::string(kSchemeName).c_str(), onSchemeRequest, &shell, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    const std::string scheme(kSchemeName);
    const SchemeRegistration registration = pageSchemeRegistration();
    if (registration.secure) webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    if (registration.corsEnabled) webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    if (registration.local) webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
    if constexpr (kAutomation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(onAutomationStarted), &shell);
    }

    shell.contentManager = adopt(webkit_user_content_manager_new());
    WebKitUserContentManager* content = shell.contentManager.get();
    WebKitUserScript* script =
        webkit_user_script_new(shell.builder.channel.script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    const std::string signal = "script-message-with-reply-received::" + std::string(kChannelHandlerName);
    g_signal_connect(content, signal.c_str(), G_CALLBACK(onChannelMessage), &shell);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, std::string(kChannelHandlerName).c_str(), nullptr);

    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                "is-controlled-by-automation", kAutomation ? TRUE : FALSE, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
#ifndef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
    applyRendering(shell.rendering, context, settings);
    turnFeaturesOff(shell.memory, settings);
    // No answer to the engine's close request: the page asks for it when its terms are declined and
    // then shows why, which destroying the view would hide in an empty window. The user closes it.
    g_signal_connect(view, "create", G_CALLBACK(onCreateRequest), &shell);
    g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), &shell);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), &shell);
    g_signal_connect(view, "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<Shell*>(data)->webView = nullptr; }),
                     &shell);
    shell.webView = view;
    return true;
}

void onActivate(GApplication*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (shell->window != nullptr) {
        gtk_window_present(GTK_WINDOW(shell->window));
        return;
    }
    const std::optional<WindowLayout> layout = mainWindowLayout(shell->context.config.windows);
    if (!layout) {
        shell->fail("application setup failed: no window to create");
        return;
    }

    shell->icons = scaledIcons(shell->context.defaultWindowIcon);
    // The list only borrows the pixbufs; GTK takes its own references.
    std::unique_ptr<GList, decltype(&g_list_free)> iconList(nullptr, g_list_free);
    for (auto it = shell->icons.rbegin(); it != shell->icons.rend(); ++it) {
        iconList.reset(g_list_prepend(iconList.release(), it->get()));
    }
    gtk_window_set_default_icon_list(iconList.get());

    if (!createWebView(*shell)) return;

    GtkWidget* window = gtk_application_window_new(shell->application.get());
    shell->window = window;
    g_signal_connect(window, "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer d) { static_cast<Shell*>(d)->window = nullptr; }), shell);
    gtk_widget_set_name(window, layout->name.c_str());
    gtk_window_set_role(GTK_WINDOW(window), layout->role.c_str());
    gtk_window_set_title(GTK_WINDOW(window), layout->title.c_str());
    gtk_window_set_icon_list(GTK_WINDOW(window), iconList.get());
    gtk_window_set_default_size(GTK_WINDOW(window), layout->defaultWidth, layout->defaultHeight);
    GdkGeometry hints{};
    hints.min_width = layout->minWidth;
    hints.min_height = layout->minHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window), layout->resizable);
    gtk_container_add(GTK_CONTAINER(window), shell->webView);

    if (shell->instanceLock && shell->instanceLock->listenDescriptor() >= 0) {
        shell->presentWatch = g_unix_fd_add(shell->instanceLock->listenDescriptor(), G_IO_IN, onPresentRequest, shell);
    }

    // Under automation the driver chooses what to load.
    const bool load = !kAutomation;
    if (load && shell->rendering.loadBeforeShow) loadStartPage(*shell);
    gtk_widget_show_all(window);
    if (load && !shell->rendering.loadBeforeShow) loadStartPage(*shell);
}

// A logout, `kill` or a service manager ends the program as closing the window does: the loop
// ends, the web view takes its processes down and the instance lock is released.
gboolean onTerminationSignal(gpointer data) {
    auto* watch = static_cast<TerminationWatch*>(data);
    watch->requested = true;
    if (watch->application != nullptr) g_application_quit(watch->application);
    return G_SOURCE_CONTINUE;
}

// Xlib calls this once the X server is gone, and ends the process itself if it returns. The
// toolkit's own handler would end it with status 1 and no word.
int onDisplayLost(Display* display) {
    const char* name = display != nullptr ? DisplayString(display) : nullptr;
    failAndExit(Failure{
        std::string(kRunFailureText) + ": the connection to the display " + (name != nullptr ? name : "") + " was lost",
        std::source_location::current()});
}

constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

void endBeforeTheWatch(int) { _exit(0); }

// The libraries' own start-up code runs before main, and a signal then would end the program by
// that signal. Nothing exists yet that needs undoing, so until the watch in main takes over a
// signal ends it with 0 at once.
void watchBeforeTheLibrariesStart(int, char**, char**) {
    struct sigaction action {};
    action.sa_handler = endBeforeTheWatch;
    sigemptyset(&action.sa_mask);
    for (const int signal : kTerminationSignals) sigaction(signal, &action, nullptr);
}

// The loader runs these once it has mapped and relocated everything, before any library's constructor.
[[gnu::used, gnu::section(".preinit_array")]] void (*preinitWatch)(int, char**, char**) = watchBeforeTheLibrariesStart;

}  // namespace

std::unique_ptr<TerminationWatch> watchTerminationSignals() {
    auto watch = std::make_unique<TerminationWatch>();
    // Each replaces the handler of the start-up at once, so no moment is left without one. Never
    // removed: a signal during the clean-up after the loop must not cut it short either.
    for (const int signal : kTerminationSignals) g_unix_signal_add(signal, onTerminationSignal, watch.get());
    return watch;
}

std::variant<ShellBuilder, Failure> createDefaultBuilder() {
    auto channel = createMessageChannel();
    if (auto* error = std::get_if<std::string>(&channel)) return Failure{*error, std::source_location::current()};
    return ShellBuilder{std::get<MessageChannel>(std::move(channel))};
}

Failure runShell(ShellBuilder builder, StartupContext context, TerminationWatch& signals) {
    GMainContext* mainContext = g_main_context_default();
    if (!g_main_context_acquire(mainContext)) std::exit(1);
    auto shell = std::make_unique<Shell>(std::move(builder), std::move(context));
    shell->signals = &signals;
    const Rendering rendering = chooseRendering();
    const MemoryUse memory = chooseMemoryUse();
    setEnvironment(renderingEnvironment(rendering, environmentValue), shell->ownVariables);
    setEnvironment(memoryEnvironment(memory, environmentValue), shell->ownVariables);

    // Parse no command line of ours into GTK; the program takes no arguments.
    int argc = 1;
    char programName[] = "kestrova-lumeno";
    char* argvStorage[] = {programName, nullptr};
    char** argv = argvStorage;
    // GDK puts its own handler for a lost display in place when its X11 display class is first
    // used, which is otherwise while it opens the display; that handler ends the process with
    // status 1 and no report. Setting the class up first lets ours replace it from the very start.
    g_type_class_ref(GDK_TYPE_X11_DISPLAY);
    XSetIOErrorHandler(onDisplayLost);
    GError* rawError = nullptr;
    if (!gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &rawError)) {
        GErrorPtr error(rawError);
        return Failure{toolkitFailureMessage(error ? error->message : nullptr), std::source_location::current()};
    }

    shell->rendering = rendering;
    shell->memory = memory;
    g_set_application_name(shell->context.config.appName.c_str());

    if (auto dataDirectory = userDataDirectory()) {
        shell->siteFolder = siteDataFolder(*dataDirectory, shell->context.config.appIdentifier);
        // Two engines on one data folder lose reads and writes: the second start hands over instead.
        if (auto error = createFolderWithParents(*dataDirectory)) {
            return Failure{"application setup failed: data directory: " + *error, std::source_location::current()};
        }
        MainContextWait wait([&signals] { return signals.requested; });
        InstanceClaimOutcome claim = claimOrPresent(*shell->siteFolder, wait);
        const StartVerdict verdict = verdictAfterClaim(claim);
        switch (verdict.next) {
            case StartVerdict::Next::Exit:
                std::fputs(verdict.message.c_str(), stderr);
                std::exit(verdict.status);
            case StartVerdict::Next::Fail:
                return Failure{verdict.message, std::source_location::current()};
            case StartVerdict::Next::Run:
                shell->instanceLock.emplace(std::get<InstanceLock>(std::move(claim)));
                break;
        }
    }

    shell->application = adopt(gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE));
    signals.application = G_APPLICATION(shell->application.get());
    g_signal_connect(shell->application.get(), "activate", G_CALLBACK(onActivate), shell.get());
    g_application_run(G_APPLICATION(shell->application.get()), 0, nullptr);

    if (shell->presentWatch != 0) g_source_remove(shell->presentWatch);
    if (shell->window != nullptr) gtk_widget_destroy(shell->window);
    signals.application = nullptr;
    if (shell->failure) return *shell->failure;

    shell.reset();
    std::exit(0);
}

}  // namespace lumeno
