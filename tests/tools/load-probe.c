/* Preloaded into the release binary (LD_PRELOAD), which has no automation: reports on standard
 * error what the web view is like when the program asks it to load the page, and the inner size
 * that the page's first script reads.
 *   load-probe: load <uri> view <width>x<height> mapped <0|1>
 *   load-probe: first script <innerWidth>x<innerHeight>
 *   load-probe: close requested          (the engine asked to close the page's view)
 *   load-probe: note <text>              (posted by the page to window.webkit.messageHandlers.lumenoLoadProbeNote)
 * With LOAD_PROBE_SCRIPT set, that script also runs in each document of the page once it has loaded. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

static const char kHandler[] = "lumenoLoadProbe";
static const char kNoteHandler[] = "lumenoLoadProbeNote";

/* The engine's own processes must not load the probe too. */
__attribute__((constructor)) static void keepOutOfChildren(void) { unsetenv("LD_PRELOAD"); }

static void onFirstScript(WebKitUserContentManager *manager, WebKitJavascriptResult *result, gpointer data) {
    (void)manager;
    (void)data;
    char *size = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    fprintf(stderr, "load-probe: first script %s\n", size);
    fflush(stderr);
    g_free(size);
}

static void onNote(WebKitUserContentManager *manager, WebKitJavascriptResult *result, gpointer data) {
    (void)manager;
    (void)data;
    char *text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    fprintf(stderr, "load-probe: note %s\n", text);
    fflush(stderr);
    g_free(text);
}

static void connectHandler(WebKitUserContentManager *manager, const char *name, GCallback callback) {
    char signal[64];
    snprintf(signal, sizeof(signal), "script-message-received::%s", name);
    g_signal_connect(manager, signal, callback, NULL);
    webkit_user_content_manager_register_script_message_handler(manager, name);
}

/* A hook runs before any handler, so the request is reported whatever the program's handler does. */
static gboolean onCloseRequest(GSignalInvocationHint *hint, guint count, const GValue *values, gpointer data) {
    (void)hint;
    (void)count;
    (void)values;
    (void)data;
    fprintf(stderr, "load-probe: close requested\n");
    fflush(stderr);
    return TRUE;
}

void webkit_web_view_load_uri(WebKitWebView *view, const gchar *uri) {
    void (*load)(WebKitWebView *, const gchar *) =
        (void (*)(WebKitWebView *, const gchar *))dlsym(RTLD_NEXT, "webkit_web_view_load_uri");
    GtkWidget *widget = GTK_WIDGET(view);
    fprintf(stderr, "load-probe: load %s view %dx%d mapped %d\n", uri, gtk_widget_get_allocated_width(widget),
            gtk_widget_get_allocated_height(widget), gtk_widget_get_mapped(widget) ? 1 : 0);
    fflush(stderr);

    /* Scripts and handlers stay with the view: set up once, they serve every later load too. */
    static int ready;
    if (!ready) {
        ready = 1;
        WebKitUserContentManager *manager = webkit_web_view_get_user_content_manager(view);
        connectHandler(manager, kHandler, G_CALLBACK(onFirstScript));
        connectHandler(manager, kNoteHandler, G_CALLBACK(onNote));
        char source[160];
        snprintf(source, sizeof(source), "window.webkit.messageHandlers.%s.postMessage(innerWidth + 'x' + innerHeight)",
                 kHandler);
        WebKitUserScript *script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
        webkit_user_content_manager_add_script(manager, script);
        webkit_user_script_unref(script);
        const char *extra = getenv("LOAD_PROBE_SCRIPT");
        if (extra != NULL && *extra != '\0') {
            WebKitUserScript *own = webkit_user_script_new(extra, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, NULL, NULL);
            webkit_user_content_manager_add_script(manager, own);
            webkit_user_script_unref(own);
        }
        g_signal_add_emission_hook(g_signal_lookup("close", WEBKIT_TYPE_WEB_VIEW), 0, onCloseRequest, NULL, NULL);
    }
    load(view, uri);
}
