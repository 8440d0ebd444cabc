// Vexora Panel: the window shell. Frees the terminal it was started from, opens the window and runs the
// event loop, drawing a frame on input, when a status result arrives, and at least every 3 seconds.
#include "a11y/accessibility.hpp"
#include "app/control_panel.hpp"
#include "look/fonts.hpp"
#include "look/widgets.hpp"
#include "platform/display_scale.hpp"
#include "platform/file_dialog.hpp"
#include "platform/process.hpp"
#include "platform/session_bus.hpp"
#include "platform/system_text.hpp"
#include "shell/desktop_link.hpp"
#include "shell/dialog_host.hpp"
#include "shell/input_feed.hpp"

#include <SDL.h>
#include <SDL_syswm.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <imgui.h>
#include <imgui_impl_sdl2.h>
#include <imgui_impl_sdlrenderer2.h>
#include <imgui_internal.h>
#include <malloc.h>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>
#include <wayland-client.h>

namespace {

constexpr const char* kTitle = "Vexora Driver";
constexpr int kWidth = 840, kHeight = 640, kMinWidth = 660, kMinHeight = 500;

// From a terminal, start a detached copy (GUI_DETACHED=1, every standard stream on /dev/null, a session of its
// own so the terminal's hang-up at its end does not reach it) and leave at once, so the shell prompt comes back.
// A launcher, a service or redirected output open the window directly.
void relaunch_detached_if_in_terminal(int argc, char** argv) {
    if (!::isatty(STDOUT_FILENO))
        return;
    if (const char* detached = std::getenv("GUI_DETACHED"); detached && is_valid_utf8(detached))
        return;
    std::vector<char> path(4096);
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length <= 0)
        return; // no executable path: stay in the foreground
    SpawnRequest request{.program = std::string(path.data(), static_cast<size_t>(length)),
                         .args = std::vector<std::string>(argv + 1, argv + argc),
                         .stdin_target = StreamTarget::null(),
                         .stdout_target = StreamTarget::null(),
                         .stderr_target = StreamTarget::null(),
                         .extra_environment = {{"GUI_DETACHED", "1"}},
                         .reset_signals = false, // signals stay as they are
                         .new_session = true};
    (void)spawn_process(request); // whether it started is not examined
    std::_Exit(0);
}

// Figures for the benchmark, written only when VEXORA_PANEL_STATS names a file: the wall-clock time of the
// first frame presented, then at exit the number of frames and their drawing times.
struct FrameStats {
    const char* path = std::getenv("VEXORA_PANEL_STATS");
    long frames = 0;
    double total_ms = 0, max_ms = 0;

    void frame_done(double ms) {
        if (!path)
            return;
        if (frames++ == 0) {
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            std::ofstream(path) << "first_frame_realtime_ns=" << now.tv_sec * 1000000000LL + now.tv_nsec << "\n";
        }
        total_ms += ms;
        max_ms = std::max(max_ms, ms);
    }
    void write_totals() const {
        if (path)
            std::ofstream(path, std::ios::app)
                << "frames=" << frames << "\nframe_ms_mean=" << (frames ? total_ms / frames : 0)
                << "\nframe_ms_max=" << max_ms << "\n";
    }
};

// A fingerprint of what a frame draws: an idle frame that draws the same as the last one is not rasterised again.
std::uint64_t fingerprint(const ImDrawData* data) {
    std::uint64_t hash = 1469598103934665603ull;
    auto mix = [&hash](const void* bytes, size_t size) {
        const auto* p = static_cast<const unsigned char*>(bytes);
        for (size_t i = 0; i < size; ++i)
            hash = (hash ^ p[i]) * 1099511628211ull;
    };
    mix(&data->DisplaySize, sizeof data->DisplaySize);
    for (int n = 0; n < data->CmdListsCount; ++n) {
        const ImDrawList* list = data->CmdLists[n];
        mix(list->VtxBuffer.Data, static_cast<size_t>(list->VtxBuffer.size_in_bytes()));
        mix(list->IdxBuffer.Data, static_cast<size_t>(list->IdxBuffer.size_in_bytes()));
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            mix(&cmd.ClipRect, sizeof cmd.ClipRect);
            mix(&cmd.TextureId, sizeof cmd.TextureId);
            mix(&cmd.ElemCount, sizeof cmd.ElemCount);
            mix(&cmd.IdxOffset, sizeof cmd.IdxOffset);
            mix(&cmd.VtxOffset, sizeof cmd.VtxOffset);
        }
    }
    return hash;
}

int fail(const std::string& description) {
    std::fprintf(stderr, "Error: %s\n", description.c_str());
    return 1;
}

struct Shell {
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    ~Shell() {
        if (renderer)
            SDL_DestroyRenderer(renderer);
        if (window)
            SDL_DestroyWindow(window);
        SDL_Quit();
    }
};

bool is_input(const SDL_Event& event) {
    switch (event.type) {
    case SDL_MOUSEMOTION:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
    case SDL_MOUSEWHEEL:
    case SDL_KEYDOWN:
    case SDL_KEYUP:
    case SDL_TEXTINPUT:
    case SDL_TEXTEDITING:
    case SDL_WINDOWEVENT:
        return true;
    default:
        return false;
    }
}

// Whether the Wayland compositor named by the environment offers a seat (keyboard and pointer). SDL 2.26
// crashes while starting on a compositor without one (a headless one, say); the panel then leaves Wayland aside.
bool wayland_has_seat() {
    wl_display* display = wl_display_connect(nullptr);
    if (!display)
        return false;
    bool seat = false;
    wl_registry* registry = wl_display_get_registry(display);
    static constexpr wl_registry_listener listener{
        .global =
            [](void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
                if (std::string_view(interface) == wl_seat_interface.name)
                    *static_cast<bool*>(data) = true;
            },
        .global_remove = [](void*, wl_registry*, uint32_t) {}};
    wl_registry_add_listener(registry, &listener, &seat);
    const bool answered = wl_display_roundtrip(display) >= 0;
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return answered && seat;
}

// Wayland when the session offers it (X11 otherwise). libwayland prints its own complaint about a missing
// XDG_RUNTIME_DIR on standard error, and a display-less start must print only the "Error: " line, so Wayland is
// tried only with both variables set.
const char* video_drivers() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (wayland && *wayland && runtime && *runtime && wayland_has_seat())
        return "wayland,x11";
    return "x11";
}

// The X server's resource database text (what xrdb loaded: Xft.dpi among it), read from the connection SDL
// opened; libX11 is already loaded by SDL's X11 driver, so it is only looked up, never loaded here.
std::optional<std::string> x_resources(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11)
        return std::nullopt;
    void* x11 = dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (!x11)
        return std::nullopt;
    using ResourceManagerString = char* (*)(Display*);
    auto resource_manager_string = reinterpret_cast<ResourceManagerString>(dlsym(x11, "XResourceManagerString"));
    std::optional<std::string> text;
    if (resource_manager_string)
        if (const char* resources = resource_manager_string(info.info.x11.display))
            text = resources;
    dlclose(x11);
    return text ? text : std::optional<std::string>(std::string());
}

// Window units (SDL's sizes and mouse positions) against the pixels drawn: 1 on X11, the output scale for a
// Wayland window.
float pixels_per_unit(SDL_Window* window) {
    int units_w = 0, units_h = 0, pixels_w = 0, pixels_h = 0;
    SDL_GetWindowSize(window, &units_w, &units_h);
    SDL_GetWindowSizeInPixels(window, &pixels_w, &pixels_h);
    return units_w > 0 && pixels_w > 0 ? static_cast<float>(pixels_w) / static_cast<float>(units_w) : 1.f;
}

// The Wayland connection of a Wayland window; nothing on X11.
wl_display* wayland_display(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    return SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_WAYLAND ? info.info.wl.display : nullptr;
}

} // namespace

int main(int argc, char** argv) {
    relaunch_detached_if_in_terminal(argc, argv);
    pin_session_bus_address(); // before any thread: no library may fork a bus launcher later

    // One panel per session: a second launch brings the first one's window to the front and leaves.
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    InstanceClaim instance = claim_instance(kPanelBusName, runtime_dir ? runtime_dir : "");
    if (instance.outcome != InstanceClaim::First) {
        if (!instance.detail.empty())
            std::fprintf(stderr, "%s\n", instance.detail.c_str());
        return 0;
    }

    // Blocks of 256 KB and more (the font files, the atlas's pixel copies) get mappings of their own, so that
    // freeing them gives the memory back at once: glibc would raise that limit at the first such free and keep
    // the later copies in the heap, resident for the life of the window.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);

    // While SDL starts and the window opens, a second thread finds the fonts and builds the atlas, and a third
    // asks the service manager for the user service's state; both are waited for before the first frame.
    ImFontAtlas atlas;
    AtlasBuilder fonts(atlas);
    std::future<ServiceState> service_state = start_service_query();

    // A desktop window or nothing: SDL would otherwise fall back to drawing on the console (KMS/DRM).
    // SDL_VIDEODRIVER in the environment still wins.
    SDL_SetHint(SDL_HINT_VIDEODRIVER, video_drivers());
    SDL_SetHint(SDL_HINT_APP_NAME, kTitle);
    SDL_SetHint("SDL_VIDEO_X11_WMCLASS", "vexora-panel");
    SDL_SetHint("SDL_VIDEO_WAYLAND_WMCLASS", "vexora-panel");
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1"); // a settings window must not keep the screen awake
    SDL_SetHint(SDL_HINT_IME_SHOW_UI, "1");
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1"); // the first click on an unfocused window acts
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0)
        return fail(std::string("no display to open the window on (") + SDL_GetError() + ")");
    Shell shell;
    // Hidden until it has its size in pixels: the scale is known only once the display is open.
    shell.window = SDL_CreateWindow(kTitle, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, kWidth, kHeight,
                                    SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN);
    if (!shell.window)
        return fail(SDL_GetError());
    wl_display* const compositor = wayland_display(shell.window);
    const bool wayland = compositor != nullptr;
    const float unit_pixels = pixels_per_unit(shell.window);
    const char* gdk_scale = std::getenv("GDK_SCALE");
    const std::optional<std::string> resources = wayland ? std::nullopt : x_resources(shell.window);
    const float scale =
        display_scale({.gdk_scale = gdk_scale ? std::optional<std::string_view>(gdk_scale) : std::nullopt,
                       .wayland_output_scale = wayland ? std::optional<float>(unit_pixels) : std::nullopt,
                       .x_resources = resources ? std::optional<std::string_view>(*resources) : std::nullopt});
    fonts.set_scale(scale);
    // Sizes are logical points: scale × points pixels, in the window's own units.
    const auto units = [&](int points) { return static_cast<int>(std::lround(points * scale / unit_pixels)); };
    SDL_SetWindowSize(shell.window, units(kWidth), units(kHeight));
    SDL_SetWindowMinimumSize(shell.window, units(kMinWidth), units(kMinHeight));
    // SDL's software renderer: same pixels as the OpenGL path here for half the memory and a faster first frame.
    // On X11 it draws straight into the window (no OpenGL probe); Wayland has no such path, so SDL shows the
    // software renderer's pixels through a texture of its own.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, wayland ? "1" : "0");
    shell.renderer = SDL_CreateRenderer(shell.window, -1, SDL_RENDERER_SOFTWARE);
    if (!shell.renderer)
        return fail(SDL_GetError());
    SDL_ShowWindow(shell.window);

    IMGUI_CHECKVERSION();
    ImGuiContext* context = ImGui::CreateContext(&atlas); // the atlas is not touched until it is built
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr; // nothing of the window is kept between runs
    io.LogFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    ImGui_ImplSDL2_InitForSDLRenderer(shell.window, shell.renderer);
    ImGui_ImplSDLRenderer2_Init(shell.renderer);
    // ImGui lays out in points; the renderer multiplies every coordinate by the scale, and the fonts were
    // rasterised at their size in pixels, so text stays sharp.
    SDL_RenderSetScale(shell.renderer, scale, scale);

    // The poller wakes the loop with this event when a result arrives; SDL_PushEvent is thread-safe.
    const Uint32 wake_event = SDL_RegisterEvents(1);
    auto wake = [wake_event] {
        SDL_Event event{};
        event.type = wake_event;
        SDL_PushEvent(&event);
    };
    // Assistive tools' requests wake the loop with their own event: each asks for frames.
    const Uint32 accessibility_event = SDL_RegisterEvents(1);
    a11y::Accessibility accessibility([accessibility_event] {
        SDL_Event event{};
        event.type = accessibility_event;
        SDL_PushEvent(&event);
    });
    // The panel cannot run without its status poller: a thread that cannot be started ends it here.
    std::optional<ControlPanel> created;
    try {
        created.emplace(ControlPanel::create(context, wake, std::move(service_state)));
    } catch (const std::system_error& error) {
        return fail(std::string("the status poller cannot start: ") + error.what());
    }
    ControlPanel& panel = *created;
    // The file dialog belongs to this window and keeps it painted while open; GTK is opened on the first one.
    panel.pick_file = [&shell, dialogs = std::make_shared<FileDialogs>()](const std::string& title) {
        return pick_file_for_window(*dialogs, shell.window, shell.renderer, title);
    };
    panel.pick_file = accessibility.quiet_during(std::move(panel.pick_file));
    // Notices, files opened in the desktop's applications, and the desktop's requests (a second launch, an action).
    DesktopLink desktop(shell.window, panel, std::move(instance.bus));
    panel.set_primary_selection = [](const std::string& text) { SDL_SetPrimarySelectionText(text.c_str()); };
    panel.get_primary_selection = [] {
        char* text = SDL_GetPrimarySelectionText(); // empty when nothing is selected
        std::string copy = text ? text : "";
        SDL_free(text);
        return copy;
    };

    if (auto built = fonts.wait(); !built)
        return fail(built.error());
    // Glyphs are drawn texel for pixel: a linear filter would only blur them. Once the texture holds the
    // glyphs, the atlas's own pixel copies are freed (the renderer never asks for them again).
    if (ImGui_ImplSDLRenderer2_CreateFontsTexture()) {
        SDL_SetTextureScaleMode(static_cast<SDL_Texture*>(io.Fonts->TexID), SDL_ScaleModeNearest);
        io.Fonts->ClearTexData();
    }

    // Frames are drawn on input (and a few after it, so hover and press settle), on a poller result, and at
    // least every 3 seconds. Between them the loop sleeps in SDL_WaitEventTimeout.
    FrameStats stats;
    int frames_wanted = 2;
    std::uint64_t presented = 0; // fingerprint of the frame on screen; 0: the window needs drawing anew // the first
                                 // frame lays out, the second shows it settled
    Uint64 last_frame = 0;
    bool quit = false;
    bool watching_accessibility = false;
    // Input reaches ImGui through the feed, which keeps a key and a later change of Ctrl, Shift, Alt or Super
    // in separate frames. The pointer's positions are turned from window units into points here.
    InputFeed input([&](const SDL_Event& event) {
        if (event.type == SDL_MOUSEMOTION) {
            const float points_per_unit = pixels_per_unit(shell.window) / scale;
            io.AddMouseSourceEvent(ImGuiMouseSource_Mouse);
            io.AddMousePosEvent(static_cast<float>(event.motion.x) * points_per_unit,
                                static_cast<float>(event.motion.y) * points_per_unit);
        } else {
            ImGui_ImplSDL2_ProcessEvent(&event);
        }
    });
    while (!quit) {
        SDL_Event event;
        // ImGui hands fast input to the pages one key or click per frame (a press and its release in separate
        // frames, so a short tap is never lost): frames go on until its queue is empty.
        if (!context->InputEventsQueue.empty() || input.holding())
            frames_wanted = std::max(frames_wanted, 1);
        const Uint64 now = SDL_GetTicks64();
        Sint64 wait_ms = 0;
        if (frames_wanted == 0) {
            const Sint64 deadline = static_cast<Sint64>(last_frame) + panel.next_frame_within.count();
            wait_ms = std::max<Sint64>(0, deadline - static_cast<Sint64>(now));
            if (io.WantTextInput) // a frame when the text cursor turns on or off
                wait_ms = std::min<Sint64>(wait_ms, text_cursor_wait_ms());
        }
        bool have_event =
            wait_ms > 0 ? SDL_WaitEventTimeout(&event, static_cast<int>(wait_ms)) != 0 : SDL_PollEvent(&event) != 0;
        // A compositor that went away leaves the window without a screen: SDL 2.26 keeps waking without events.
        if (compositor && wl_display_get_error(compositor) != 0) {
            stats.write_totals();
            fail("the connection to the Wayland compositor was lost");
            std::fflush(nullptr);
            std::_Exit(1); // nothing of the window can be released over a dead connection
        }
        while (have_event) {
            input.push(context, event);
            // Ctrl+Q and Ctrl+W close the window like its close button.
            if (event.type == SDL_KEYDOWN && (event.key.keysym.mod & KMOD_CTRL) &&
                (event.key.keysym.sym == SDLK_q || event.key.keysym.sym == SDLK_w))
                quit = true;
            if (event.type == SDL_QUIT)
                quit = true;
            if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE &&
                event.window.windowID == SDL_GetWindowID(shell.window))
                quit = true;
            if (is_input(event))
                frames_wanted = std::max(frames_wanted, 3);
            if (event.type == SDL_WINDOWEVENT) // exposed, resized, shown: what was on screen may be gone
                presented = 0;
            // A poller result: a frame only when it changes what the window shows. The 3-second frame
            // covers the rest, so an idle panel draws one frame per poller cycle, not two.
            if (event.type == wake_event && panel.collect_status())
                frames_wanted = std::max(frames_wanted, 1);
            if (desktop.handle(event)) // a raise, a restart or an error to show
                frames_wanted = std::max(frames_wanted, 2);
            if (event.type == accessibility_event) // a request, then its outcome in the tree
                frames_wanted = std::max(frames_wanted, 3);
            have_event = SDL_PollEvent(&event) != 0;
        }
        if (quit)
            break;
        const bool due = SDL_GetTicks64() >= last_frame + static_cast<Uint64>(panel.next_frame_within.count());
        if (frames_wanted == 0 && !due && !io.WantTextInput)
            continue;
        if (frames_wanted > 0)
            --frames_wanted;

        const auto frame_start = std::chrono::steady_clock::now();
        input.feed(context);
        ImGui_ImplSDLRenderer2_NewFrame();
        ImGui_ImplSDL2_NewFrame();
        // The backend measures the window in units and may read the pointer from the global position minus the
        // window position, which SDL may not know exactly (no window manager, or one that places the window
        // itself). The panel lays out in points, and takes the pointer from the window-relative state.
        int pixels_w = 0, pixels_h = 0;
        SDL_GetRendererOutputSize(shell.renderer, &pixels_w, &pixels_h);
        io.DisplaySize = ImVec2(static_cast<float>(pixels_w) / scale, static_cast<float>(pixels_h) / scale);
        io.DisplayFramebufferScale = ImVec2(scale, scale);
        // (Not while input is held back: the pointer's present position would come before older clicks.)
        if (SDL_GetMouseFocus() == shell.window && !input.holding()) {
            int x = 0, y = 0;
            SDL_GetMouseState(&x, &y);
            const float points_per_unit = pixels_per_unit(shell.window) / scale;
            io.AddMousePosEvent(static_cast<float>(x) * points_per_unit, static_cast<float>(y) * points_per_unit);
        }
        accessibility.begin_frame(context);
        ImGui::NewFrame();
        panel.update(context);
        ImGui::Render();
        // While queued input is still being handed over (one key or click per frame), the frames in between are
        // laid out but not rasterised: only the frame that has taken it all is shown. Typing on a busy machine
        // then costs layouts, not full repaints.
        const bool catching_up = !context->InputEventsQueue.empty() || input.holding();
        if (const std::uint64_t drawn = fingerprint(ImGui::GetDrawData()); drawn != presented && !catching_up) {
            SDL_SetRenderDrawColor(shell.renderer, 248, 248, 252, 255);
            SDL_RenderClear(shell.renderer);
            ImGui_ImplSDLRenderer2_RenderDrawData(ImGui::GetDrawData());
            SDL_RenderPresent(shell.renderer);
            presented = drawn;
        }
        int window_x = 0, window_y = 0;
        SDL_GetWindowPosition(shell.window, &window_x, &window_y);
        const float window_pixels = pixels_per_unit(shell.window);
        accessibility.end_frame(
            context, {.scale = scale,
                      .window_x = static_cast<int>(std::lround(static_cast<float>(window_x) * window_pixels)),
                      .window_y = static_cast<int>(std::lround(static_cast<float>(window_y) * window_pixels)),
                      .width = pixels_w,
                      .height = pixels_h,
                      .active = (SDL_GetWindowFlags(shell.window) & SDL_WINDOW_INPUT_FOCUS) != 0,
                      .focused = context->NavId,
                      .window_name = kTitle});
        if (!watching_accessibility) { // after the first frame: nothing of it delays the window
            accessibility.start_watching();
            watching_accessibility = true;
        }
        last_frame = SDL_GetTicks64();
        stats.frame_done(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - frame_start).count());
    }

    stats.write_totals();
    accessibility.shutdown();
    ImGui_ImplSDLRenderer2_Shutdown();
    ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext(context);
    // The poller thread is never joined; a driver the panel started keeps running (its handle is only released).
    std::fflush(nullptr);
    std::_Exit(0);
}
