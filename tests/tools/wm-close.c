/* Asks a top-level X window to close the way a window manager does: a
 * WM_PROTOCOLS client message carrying WM_DELETE_WINDOW. xdotool has no such
 * command, and no window manager runs under a bare Xvfb.
 * Usage: wm-close <window id, decimal or 0x-hex> */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s WINDOW\n", argv[0]);
        return 2;
    }
    char *end = NULL;
    Window win = (Window)strtoul(argv[1], &end, 0);
    if (!end || *end || win == 0) {
        fprintf(stderr, "bad window id: %s\n", argv[1]);
        return 2;
    }
    Display *dpy = XOpenDisplay(NULL);
    if (!dpy) {
        fprintf(stderr, "cannot open display\n");
        return 1;
    }
    Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
    Atom del = XInternAtom(dpy, "WM_DELETE_WINDOW", False);

    /* Refuse to send to a window that never asked for it: the test would then
     * pass or fail for the wrong reason. */
    Atom *list = NULL;
    int count = 0, found = 0;
    if (XGetWMProtocols(dpy, win, &list, &count)) {
        for (int i = 0; i < count; i++)
            if (list[i] == del) found = 1;
        XFree(list);
    }
    if (!found) {
        fprintf(stderr, "window 0x%lx does not take WM_DELETE_WINDOW\n", (unsigned long)win);
        XCloseDisplay(dpy);
        return 1;
    }

    XEvent ev = {0};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = win;
    ev.xclient.message_type = protocols;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = (long)del;
    ev.xclient.data.l[1] = CurrentTime;
    if (!XSendEvent(dpy, win, False, NoEventMask, &ev)) {
        fprintf(stderr, "XSendEvent failed\n");
        XCloseDisplay(dpy);
        return 1;
    }
    XSync(dpy, False);
    XCloseDisplay(dpy);
    return 0;
}
