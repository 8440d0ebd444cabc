/* Prints, one per line, the start-up notification messages sent to the root window (_NET_STARTUP_INFO_BEGIN and its
 * _NET_STARTUP_INFO continuations, 20 bytes each, up to the NUL byte), as a launcher that shows start-up feedback
 * receives them. Prints "ready" once it listens; runs until killed. */
#include <X11/Xlib.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "startup-messages: no display\n");
        return 1;
    }
    const Atom begin = XInternAtom(display, "_NET_STARTUP_INFO_BEGIN", False);
    const Atom more = XInternAtom(display, "_NET_STARTUP_INFO", False);
    XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask);
    XSync(display, False);
    printf("ready\n");
    fflush(stdout);
    char message[4096];
    size_t length = 0;
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != ClientMessage || event.xclient.format != 8)
            continue;
        if (event.xclient.message_type == begin)
            length = 0;
        else if (event.xclient.message_type != more)
            continue;
        for (int i = 0; i < 20; ++i) {
            const char c = event.xclient.data.b[i];
            if (c == '\0') {
                message[length] = '\0';
                printf("%s\n", message);
                fflush(stdout);
                length = 0;
                break;
            }
            if (length + 1 < sizeof message)
                message[length++] = c;
        }
    }
}
