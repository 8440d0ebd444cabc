/* Times programs to their first painted pixel, seen from outside by one X11 client.
 *
 * usage: first-paint [--runs N] [--warmup N] [--settle-ms MS] [--idle-s S] [--timeout-s S] SPEC [-- SPEC]...
 *   SPEC: LABEL X Y white|changed [NAME=VALUE]... COMMAND [ARG]...
 *
 * Every run starts COMMAND itself (fork and exec, so the PID and the launch time are known, "%n" in a VALUE
 * becomes the run number), finds the window whose _NET_WM_PID is that PID when it is mapped, and reads the pixel
 * (X, Y) of that window every 2 ms in this process. The programs take turns: run 1 of every SPEC, then run 2...
 * --warmup runs (default 1, numbered 0 and below) come first, so that no measured run pays for what is done once
 * per display or per boot (the page cache; GTK's OpenGL visual probe, whose result GTK keeps on the root window,
 * which lasts as long as this client keeps the X server from resetting).
 *
 * Before anything starts, the root window's background is set to magenta (255, 0, 255), a colour neither program
 * paints: a top-level window without a background of its own shows the root's pixels until its program draws,
 * and Xvfb's default root is a black and white weave that could pass for either program's colours.
 *   white:   painted once the pixel is (255, 255, 255);
 *   changed: painted once the pixel is anything but the root's magenta.
 * At that poll the launcher reads, in this order, the CPU time of all threads of the program (the first field of
 * /proc/PID/task/TID/schedstat, nanoseconds on a CPU, summed; threads that ended earlier count with the last
 * value read from them, read every 2 ms since the launch) and the distinct shared libraries mapped
 * (/proc/PID/maps). It then waits --settle-ms (default 1000), reads VmHWM and VmRSS from /proc/PID/status,
 * asks the window to close as a window manager does (WM_DELETE_WINDOW) and waits for the program to exit.
 *
 * With --idle-s S only the first SPEC runs, once: after the first paint and the settle time, the CPU time of all
 * its threads over S seconds is printed instead.
 *
 * One line of KEY=VALUE pairs per run on stdout. A program that maps no window or never paints within
 * --timeout-s (default 30) ends the launcher with an error: it never prints a figure it did not measure.
 * Figures only: nothing here passes or fails.
 */
#define _GNU_SOURCE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { MAX_SPECS = 4, MAX_THREADS = 256, POLL_NS = 2000000 };
static const unsigned long ROOT_COLOUR = 0xFF00FFul;

struct spec {
    const char* label;
    int x, y;
    int want_white;
    char** env; /* NAME=VALUE items, env_count of them */
    int env_count;
    char** argv; /* NULL-terminated (the separator is overwritten) */
};

/* The CPU time of every thread seen so far; a thread that has ended keeps its last reading. */
struct threads {
    int count;
    int tid[MAX_THREADS];
    int fd[MAX_THREADS];
    unsigned long long ns[MAX_THREADS];
};

static Display* display;
static Window root;
static Atom net_wm_pid, wm_protocols, wm_delete_window;
static int x_error;
static pid_t child = -1;

static void die(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fputs("first-paint: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    if (child > 0) {
        kill(child, SIGKILL);
        waitpid(child, NULL, 0);
    }
    exit(1);
}

static long long now_ns(clockid_t clock) {
    struct timespec t;
    clock_gettime(clock, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void sleep_until(long long deadline) {
    struct timespec t = {.tv_sec = deadline / 1000000000LL, .tv_nsec = deadline % 1000000000LL};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, NULL) == EINTR) {
    }
}

/* A window that goes away between two requests is expected: the error is noted and the poll goes on. */
static int note_error(Display* d, XErrorEvent* e) {
    (void)d;
    (void)e;
    x_error = 1;
    return 0;
}

static long window_pid(Window window) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = NULL;
    long pid = -1;
    if (XGetWindowProperty(display, window, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) == Success &&
        data && type == XA_CARDINAL && format == 32 && items == 1)
        pid = (long)*(unsigned long*)data;
    if (data)
        XFree(data);
    return pid;
}

/* The pixel (x, y) of the window as 0xRRGGBB, or -1 while it cannot be read (not viewable, too small). */
static long read_pixel(Window window, int x, int y) {
    x_error = 0;
    XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    XSync(display, False);
    if (!image || x_error) {
        if (image)
            XDestroyImage(image);
        return -1;
    }
    const long pixel = (long)(XGetPixel(image, 0, 0) & 0xFFFFFFul);
    XDestroyImage(image);
    return pixel;
}

static void track_threads(struct threads* t, pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", pid);
    DIR* dir = opendir(path);
    if (dir) {
        struct dirent* entry;
        while ((entry = readdir(dir))) {
            const int tid = atoi(entry->d_name);
            if (tid <= 0)
                continue;
            int known = 0;
            for (int i = 0; i < t->count && !known; ++i)
                known = t->tid[i] == tid;
            if (known || t->count == MAX_THREADS)
                continue;
            snprintf(path, sizeof path, "/proc/%d/task/%d/schedstat", pid, tid);
            t->tid[t->count] = tid;
            t->fd[t->count] = open(path, O_RDONLY | O_CLOEXEC);
            t->ns[t->count] = 0;
            t->count++;
        }
        closedir(dir);
    }
    for (int i = 0; i < t->count; ++i) {
        char text[128];
        if (t->fd[i] < 0)
            continue;
        const ssize_t length = pread(t->fd[i], text, sizeof text - 1, 0);
        if (length <= 0) { /* the thread has ended: its last reading stays */
            close(t->fd[i]);
            t->fd[i] = -1;
            continue;
        }
        text[length] = '\0';
        t->ns[i] = strtoull(text, NULL, 10);
    }
}

static unsigned long long cpu_ns(const struct threads* t) {
    unsigned long long sum = 0;
    for (int i = 0; i < t->count; ++i)
        sum += t->ns[i];
    return sum;
}

static void forget_threads(struct threads* t) {
    for (int i = 0; i < t->count; ++i)
        if (t->fd[i] >= 0)
            close(t->fd[i]);
    t->count = 0;
}

/* Distinct files named *.so or *.so.* mapped by the process. */
static int shared_libraries(pid_t pid) {
    char path[64], line[4096];
    snprintf(path, sizeof path, "/proc/%d/maps", pid);
    FILE* maps = fopen(path, "re");
    if (!maps)
        return -1;
    char** seen = NULL;
    int count = 0;
    while (fgets(line, sizeof line, maps)) {
        char* file = strchr(line, '/');
        if (!file)
            continue;
        file[strcspn(file, "\n")] = '\0';
        const char* base = strrchr(file, '/') + 1;
        const char* so = strstr(base, ".so");
        if (!so || (so[3] != '\0' && so[3] != '.'))
            continue;
        int known = 0;
        for (int i = 0; i < count && !known; ++i)
            known = strcmp(seen[i], file) == 0;
        if (known)
            continue;
        seen = realloc(seen, sizeof *seen * (size_t)(count + 1));
        seen[count++] = strdup(file);
    }
    fclose(maps);
    for (int i = 0; i < count; ++i)
        free(seen[i]);
    free(seen);
    return count;
}

static long status_kb(pid_t pid, const char* key) {
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE* status = fopen(path, "re");
    long kb = -1;
    if (!status)
        return -1;
    const size_t key_length = strlen(key);
    while (fgets(line, sizeof line, status))
        if (strncmp(line, key, key_length) == 0 && line[key_length] == ':')
            kb = strtol(line + key_length + 1, NULL, 10);
    fclose(status);
    return kb;
}

static pid_t launch(const struct spec* s, int run) {
    char number[16];
    snprintf(number, sizeof number, "%d", run);
    const pid_t pid = fork();
    if (pid < 0)
        die("fork: %s", strerror(errno));
    if (pid > 0)
        return pid;
    for (int i = 0; i < s->env_count; ++i) {
        /* NAME=VALUE with every "%n" in VALUE replaced by the run number */
        char value[4096] = "";
        const char* equals = strchr(s->env[i], '=');
        size_t used = 0;
        for (const char* p = equals + 1; *p && used + 16 < sizeof value; ++p) {
            if (p[0] == '%' && p[1] == 'n') {
                used += (size_t)snprintf(value + used, sizeof value - used, "%s", number);
                ++p;
            } else {
                value[used++] = *p;
                value[used] = '\0';
            }
        }
        char name[256];
        snprintf(name, sizeof name, "%.*s", (int)(equals - s->env[i]), s->env[i]);
        setenv(name, value, 1);
    }
    close(ConnectionNumber(display));
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execvp(s->argv[0], s->argv);
    _exit(127);
}

/* Asks the window to close the way a window manager does, then waits up to 10 s for the program to exit. */
static int close_and_wait(Window window, pid_t pid, long long* close_ms) {
    XEvent event = {0};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = wm_protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long)wm_delete_window;
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
    const long long start = now_ns(CLOCK_MONOTONIC);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (now_ns(CLOCK_MONOTONIC) - start > 10000000000LL) {
            fprintf(stderr, "first-paint: pid %d did not exit within 10 s of WM_DELETE_WINDOW; killed\n", pid);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        usleep(2000);
    }
    *close_ms = (now_ns(CLOCK_MONOTONIC) - start) / 1000000;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/* One run of a program: launched, timed to its first painted pixel, measured, closed. */
static void run_once(const struct spec* s, int run, long settle_ms, long idle_s, long timeout_s) {
    struct threads threads = {0};
    Window window = None;
    Window mapped[64];
    int mapped_count = 0;
    long last_pixel = -2;

    XSync(display, False);
    while (XPending(display)) { /* events of earlier runs */
        XEvent discard;
        XNextEvent(display, &discard);
    }
    const long long launch_realtime = now_ns(CLOCK_REALTIME);
    const long long launched = now_ns(CLOCK_MONOTONIC);
    const pid_t pid = child = launch(s, run);
    const long long deadline = launched + timeout_s * 1000000000LL;
    long long tick = launched;
    long long painted_at = 0, mapped_at = 0;
    unsigned long long cpu_at_paint = 0;
    int libraries = -1;

    while (!painted_at) {
        tick += POLL_NS;
        sleep_until(tick);
        track_threads(&threads, pid);
        if (waitpid(pid, NULL, WNOHANG) == pid) {
            child = -1;
            die("%s run %d: the program (pid %d) exited before it painted", s->label, run, pid);
        }
        if (now_ns(CLOCK_MONOTONIC) > deadline)
            die("%s run %d: %s within %ld s (pid %d)", s->label, run,
                window == None ? "no window with its _NET_WM_PID was mapped" : "its window was never painted",
                timeout_s, pid);
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapNotify && event.xmap.event == root && !event.xmap.override_redirect &&
                mapped_count < 64)
                mapped[mapped_count++] = event.xmap.window;
        }
        /* A mapped top-level window is the program's once its _NET_WM_PID names it (it may be set late). */
        for (int i = 0; i < mapped_count && window == None; ++i) {
            x_error = 0;
            if (window_pid(mapped[i]) == pid && !x_error) {
                window = mapped[i];
                mapped_at = now_ns(CLOCK_MONOTONIC);
            }
        }
        if (window == None)
            continue;
        const long pixel = read_pixel(window, s->x, s->y);
        const long long seen = now_ns(CLOCK_MONOTONIC);
        if (pixel < 0)
            continue;
        if (getenv("FIRST_PAINT_TRACE") && pixel != last_pixel)
            fprintf(stderr, "trace %s run %d: %.1f ms pixel %06lx\n", s->label, run, (seen - launched) / 1e6, pixel);
        last_pixel = pixel;
        if (s->want_white ? pixel == 0xFFFFFF : pixel != (long)ROOT_COLOUR) {
            painted_at = seen;
            track_threads(&threads, pid);
            cpu_at_paint = cpu_ns(&threads);
            libraries = shared_libraries(pid);
        }
    }

    if (idle_s > 0) {
        /* Idle: the CPU time of all threads over idle_s seconds, threads followed every 100 ms. */
        sleep_until(painted_at + settle_ms * 1000000LL);
        track_threads(&threads, pid);
        const unsigned long long before = cpu_ns(&threads);
        const long long start = now_ns(CLOCK_MONOTONIC);
        for (long long t = start; t < start + idle_s * 1000000000LL;) {
            t += 100000000LL;
            sleep_until(t);
            track_threads(&threads, pid);
        }
        const unsigned long long after = cpu_ns(&threads);
        long long close_ms = 0;
        const int exit_status = close_and_wait(window, pid, &close_ms);
        child = -1;
        printf("label=%s idle_s=%ld idle_cpu_ns=%llu threads=%d exit=%d\n", s->label, idle_s, after - before,
               threads.count, exit_status);
    } else {
        sleep_until(painted_at + settle_ms * 1000000LL);
        const long hwm = status_kb(pid, "VmHWM"), rss = status_kb(pid, "VmRSS");
        long long close_ms = 0;
        const int exit_status = close_and_wait(window, pid, &close_ms);
        child = -1;
        printf(
            "label=%s run=%d launch_realtime_ns=%lld mapped_ms=%.1f wall_ms=%.1f cpu_ms=%.1f threads=%d libraries=%d "
            "hwm_kb=%ld rss_kb=%ld close_ms=%lld exit=%d\n",
            s->label, run, launch_realtime, (mapped_at - launched) / 1e6, (painted_at - launched) / 1e6,
            cpu_at_paint / 1e6, threads.count, libraries, hwm, rss, close_ms, exit_status);
    }
    fflush(stdout);
    forget_threads(&threads);
}

static void usage(void) {
    fprintf(stderr, "usage: first-paint [--runs N] [--warmup N] [--settle-ms MS] [--idle-s S] [--timeout-s S] "
                    "LABEL X Y white|changed [NAME=VALUE]... COMMAND [ARG]... [-- LABEL ...]\n");
    exit(2);
}

int main(int argc, char** argv) {
    long runs = 9, warmup = 1, settle_ms = 1000, idle_s = 0, timeout_s = 30;
    int i = 1;
    for (; i + 1 < argc && strncmp(argv[i], "--", 2) == 0 && argv[i][2]; i += 2) {
        long* option = strcmp(argv[i], "--runs") == 0        ? &runs
                       : strcmp(argv[i], "--warmup") == 0    ? &warmup
                       : strcmp(argv[i], "--settle-ms") == 0 ? &settle_ms
                       : strcmp(argv[i], "--idle-s") == 0    ? &idle_s
                       : strcmp(argv[i], "--timeout-s") == 0 ? &timeout_s
                                                             : NULL;
        if (!option)
            usage();
        *option = strtol(argv[i + 1], NULL, 10);
    }
    struct spec specs[MAX_SPECS];
    int count = 0;
    while (i < argc) {
        if (count == MAX_SPECS || argc - i < 5)
            usage();
        struct spec* s = &specs[count++];
        s->label = argv[i];
        s->x = atoi(argv[i + 1]);
        s->y = atoi(argv[i + 2]);
        if (strcmp(argv[i + 3], "white") != 0 && strcmp(argv[i + 3], "changed") != 0)
            usage();
        s->want_white = strcmp(argv[i + 3], "white") == 0;
        i += 4;
        s->env = &argv[i];
        s->env_count = 0;
        while (i < argc && strchr(argv[i], '=') && argv[i][0] != '=' && argv[i][0] != '-') {
            ++s->env_count;
            ++i;
        }
        s->argv = &argv[i];
        while (i < argc && strcmp(argv[i], "--") != 0)
            ++i;
        if (s->argv == &argv[i])
            usage();
        if (i < argc)
            argv[i++] = NULL; /* the separator ends this command */
    }
    if (count == 0 || runs < 1 || warmup < 0)
        usage();

    display = XOpenDisplay(NULL);
    if (!display)
        die("no display");
    XSetErrorHandler(note_error);
    root = DefaultRootWindow(display);
    net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    wm_protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    wm_delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XVisualInfo want = {.visualid = XVisualIDFromVisual(DefaultVisual(display, DefaultScreen(display)))};
    int found = 0;
    XVisualInfo* visual = XGetVisualInfo(display, VisualIDMask, &want, &found);
    if (!visual || visual->class != TrueColor || visual->red_mask != 0xFF0000ul || visual->blue_mask != 0xFFul)
        die("the screen needs a 24-bit TrueColor visual (Xvfb -screen 0 WxHx24)");
    XFree(visual);
    XSetWindowBackground(display, root, ROOT_COLOUR);
    XClearWindow(display, root);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);

    if (idle_s > 0) {
        run_once(&specs[0], 1, settle_ms, idle_s, timeout_s);
    } else {
        for (long run = 1 - warmup; run <= runs; ++run)
            for (int s = 0; s < count; ++s)
                run_once(&specs[s], (int)run, settle_ms, 0, timeout_s);
    }
    XCloseDisplay(display);
    return 0;
}
