/* Preloaded into the program (LD_PRELOAD), stops it (SIGSTOP) once at a known point, so that a
 * test can act while it stands there: send a signal, take its X server away. LUMENO_STOP_AT names
 * the point:
 *   glib-constructor             GLib's own start-up code runs, long before main
 *   libraries-started            every library's start-up code has run; main has not begun
 *   pthread_join                 the entry point waits for its start-up context thread
 *   gtk_init_with_args           the toolkit is about to start
 *   XOpenDisplay                 the toolkit has just opened its display
 *   gtk_application_window_new   the window is about to be made
 *   connect-instance             a second start is about to knock on the first one's socket */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

static const char *stopAt;
static int stopped;

static void stopHere(const char *point) {
    if (stopped || stopAt == NULL || strcmp(stopAt, point) != 0) return;
    stopped = 1;
    raise(SIGSTOP);
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

/* Depending on the toolkit, the probe starts after every library it needs. The engine's own
 * processes must not load it too. */
__attribute__((constructor)) static void keepOutOfChildren(void) {
    unsetenv("LD_PRELOAD");
    stopAt = getenv("LUMENO_STOP_AT");
    stopHere("libraries-started");
}

/* GLib's constructor reads G_DEBUG, before the probe's own has run. */
char *getenv(const char *name) {
    static __typeof__(&getenv) real;
    if (real == NULL) real = REAL(getenv);
    if (!stopped && strcmp(name, "G_DEBUG") == 0) {
        if (stopAt == NULL) stopAt = real("LUMENO_STOP_AT");
        stopHere("glib-constructor");
    }
    return real(name);
}

int pthread_join(pthread_t thread, void **result) {
    stopHere("pthread_join");
    return REAL(pthread_join)(thread, result);
}

gboolean gtk_init_with_args(int *argc, char ***argv, const char *parameter, const GOptionEntry *entries,
                            const char *domain, GError **error) {
    stopHere("gtk_init_with_args");
    return REAL(gtk_init_with_args)(argc, argv, parameter, entries, domain, error);
}

Display *XOpenDisplay(const char *name) {
    Display *display = REAL(XOpenDisplay)(name);
    stopHere("XOpenDisplay");
    return display;
}

GtkWidget *gtk_application_window_new(GtkApplication *application) {
    stopHere("gtk_application_window_new");
    return REAL(gtk_application_window_new)(application);
}

int connect(int fd, const struct sockaddr *address, socklen_t length) {
    if (address != NULL && address->sa_family == AF_UNIX) {
        const char *path = ((const struct sockaddr_un *)address)->sun_path;
        const char *suffix = "com.kestrova.lumeno.sock";
        const size_t n = strlen(path), m = strlen(suffix);
        if (n >= m && strcmp(path + n - m, suffix) == 0) stopHere("connect-instance");
    }
    return REAL(connect)(fd, address, length);
}
