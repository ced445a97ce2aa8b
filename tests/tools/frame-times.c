/* Prints what reaches the screen: one line "ms x y width height" for each
 * rectangle drawn into a window (the root window by default, which takes in
 * every window on an Xvfb screen), ms being the X server's time. Prints
 * "ready" once it listens, and ends after the given seconds or on SIGTERM.
 *
 *   frame-times SECONDS [WINDOW_ID]
 */
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static volatile sig_atomic_t stop;

static void onTerm(int sig) {
    (void)sig;
    stop = 1;
}

static double nowMs(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s SECONDS [WINDOW_ID]\n", argv[0]);
        return 2;
    }
    const double seconds = atof(argv[1]);
    Display* dpy = XOpenDisplay(NULL);
    if (!dpy) {
        fprintf(stderr, "cannot open display\n");
        return 1;
    }
    int eventBase, errorBase;
    if (!XDamageQueryExtension(dpy, &eventBase, &errorBase)) {
        fprintf(stderr, "no DAMAGE extension\n");
        return 1;
    }
    const Window window = argc > 2 ? (Window)strtoul(argv[2], NULL, 0) : DefaultRootWindow(dpy);
    XDamageCreate(dpy, window, XDamageReportRawRectangles);
    XSync(dpy, False);
    signal(SIGTERM, onTerm);
    signal(SIGINT, onTerm);
    setvbuf(stdout, NULL, _IOLBF, 0);
    puts("ready");

    const double end = nowMs() + seconds * 1e3;
    struct pollfd pfd = {ConnectionNumber(dpy), POLLIN, 0};
    while (!stop) {
        const double left = end - nowMs();
        if (left <= 0) break;
        if (!XPending(dpy) && poll(&pfd, 1, left < 50 ? (int)left + 1 : 50) <= 0) continue;
        while (XPending(dpy)) {
            XEvent event;
            XNextEvent(dpy, &event);
            if (event.type != eventBase + XDamageNotify) continue;
            const XDamageNotifyEvent* d = (const XDamageNotifyEvent*)&event;
            printf("%lu %d %d %u %u\n", (unsigned long)d->timestamp, d->area.x, d->area.y, d->area.width,
                   d->area.height);
        }
    }
    XCloseDisplay(dpy);
    return 0;
}
