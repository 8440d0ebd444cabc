/* Watches one column of a window's pixels for the height of the panel's top bar (the first run of white from the
 * top) while the picture changes, faster than screenshots can be taken: once the top bar has shown in that column,
 * every picture must have it there, HEIGHT pixels tall give or take TOLERANCE. Samples until STOP_FILE exists (then
 * once more), and prints each height seen and the number of samples. Exits 1 at the first picture with another height
 * (or none), 2 on a usage or X error.
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

/* The length of the first run of white pixels down the column; 0 when the column has none (not yet drawn there). */
static int white_run(Display* display, Window window, int x, int height) {
    XImage* column = XGetImage(display, window, x, 0, 1, (unsigned)height, AllPlanes, ZPixmap);
    if (!column)
        return -1;
    int run = 0;
    for (int y = 0; y < height; ++y) {
        if ((XGetPixel(column, 0, y) & 0xFFFFFF) == 0xFFFFFF)
            ++run;
        else if (run > 0)
            break;
    }
    XDestroyImage(column);
    return run;
}

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: column-watch WINDOW_ID X HEIGHT TOLERANCE STOP_FILE\n");
        return 2;
    }
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "column-watch: no display\n");
        return 2;
    }
    const Window window = (Window)strtoul(argv[1], NULL, 0);
    const int x = atoi(argv[2]), expected = atoi(argv[3]), tolerance = atoi(argv[4]);
    const char* stop_file = argv[5];
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes) || x < 0 || x >= attributes.width) {
        fprintf(stderr, "column-watch: no column %d in window %s\n", x, argv[1]);
        XCloseDisplay(display);
        return 2;
    }
    long samples = 0;
    int last_seen = -1;
    int shown = 0; /* the top bar has shown in the column */
    for (int stopping = 0;; stopping = access(stop_file, F_OK) == 0) {
        const int run = white_run(display, window, x, attributes.height);
        ++samples;
        if (run < 0) {
            fprintf(stderr, "column-watch: the window's pixels cannot be read\n");
            XCloseDisplay(display);
            return 2;
        }
        if (run != last_seen) {
            printf("sample %ld: top bar %d pixels\n", samples, run);
            fflush(stdout);
            last_seen = run;
        }
        if ((run > 0 || shown) && (run < expected - tolerance || run > expected + tolerance)) {
            printf("a picture with a top bar of %d pixels in column %d, not %d\n", run, x, expected);
            XCloseDisplay(display);
            return 1;
        }
        shown = shown || run > 0;
        if (stopping)
            break;
        const struct timespec pause = {0, 2 * 1000 * 1000}; /* between samples: the X server serves others too */
        nanosleep(&pause, NULL);
    }
    printf("%ld samples\n", samples);
    XCloseDisplay(display);
    return 0;
}
