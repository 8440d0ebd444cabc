#include "shell/window.hpp"

#include "a11y/accessibility.hpp"
#include "app/control_panel.hpp"
#include "fonts/fonts.hpp"
#include "imgui_door/imgui_door.hpp"
#include "look/theme.hpp"
#include "look/widgets.hpp"
#include "platform/display_scale.hpp"
#include "shell/dialog_host.hpp"
#include "shell/frame_pacer.hpp"
#include "shell/frame_stats.hpp"
#include "shell/input_feed.hpp"
#include "shell/window_icon.hpp"
#include "shell/x11_functions.hpp"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <imgui.h>
#include <imgui_impl_sdl2.h>
#include <imgui_impl_sdlrenderer2.h>
#include <memory>
#include <optional>
#include <string_view>
#include <wayland-client.h>

namespace {

constexpr const char* kTitle = "Vexora Driver";
constexpr int kWidth = 840, kHeight = 640, kMinWidth = 660, kMinHeight = 500;
// The title bar SDL's client-side decorations (libdecor) draw above the window on Wayland, in window units.
constexpr int kTitleBarUnits = 24;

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
// opened.
std::optional<std::string> x_resources(SDL_Window* window) {
    const shell::X11Window w = shell::x11_window(window);
    if (!w)
        return std::nullopt;
    const char* resources = w.x11->resource_manager_string(w.display);
    return std::string(resources ? resources : "");
}

// Asks the X11 window manager not to give the window the focus when it maps it: a user time of 0 before the window
// is shown (the window manager's rule for windows that must not take the focus). Nothing on Wayland, where the
// compositor alone decides.
void map_without_focus(SDL_Window* window) {
    const shell::X11Window w = shell::x11_window(window);
    if (!w)
        return;
    const long zero = 0; // a CARDINAL of format 32 is a long in Xlib's calls
    w.x11->change_property(w.display, w.id, w.atom("_NET_WM_USER_TIME"), XA_CARDINAL, 32, PropModeReplace,
                           reinterpret_cast<const unsigned char*>(&zero), 1);
}

// The Wayland connection of a Wayland window; nothing on X11.
wl_display* wayland_display(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    return SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_WAYLAND ? info.info.wl.display : nullptr;
}

// A call that pushes an event of this type into SDL's queue; SDL_PushEvent is thread-safe.
std::function<void()> pusher(Uint32 type) {
    return [type] {
        SDL_Event event{};
        event.type = type;
        SDL_PushEvent(&event);
    };
}

shell::FramePacer::Time ticks() {
    return shell::FramePacer::Time(SDL_GetTicks64());
}

// The CPU time this thread has used, in milliseconds.
double thread_cpu_ms() {
    timespec used{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    return static_cast<double>(used.tv_sec) * 1000.0 + static_cast<double>(used.tv_nsec) / 1e6;
}

} // namespace

namespace shell {

Window::~Window() {
    if (renderer_)
        SDL_DestroyRenderer(renderer_);
    if (window_)
        SDL_DestroyWindow(window_);
    if (sdl_started_)
        SDL_Quit();
}

std::expected<void, std::string> Window::open(ImFontAtlas& atlas, AtlasBuilder& fonts, bool background) {
    // A desktop window or nothing: SDL would otherwise fall back to drawing on the console (KMS/DRM).
    // SDL_VIDEODRIVER in the environment still wins.
    SDL_SetHint(SDL_HINT_VIDEODRIVER, video_drivers());
    SDL_SetHint(SDL_HINT_APP_NAME, kTitle);
    SDL_SetHint("SDL_VIDEO_X11_WMCLASS", "vexora-panel");
    SDL_SetHint("SDL_VIDEO_WAYLAND_WMCLASS", "vexora-panel");
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1"); // a settings window must not keep the screen awake
    SDL_SetHint(SDL_HINT_IME_SHOW_UI, "1");
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1"); // the first click on an unfocused window acts
    // SDL_QUIT then comes only from SIGTERM or SIGINT (a session that ends), never from the close button.
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0)
        return std::unexpected(std::string("no display to open the window on (") + SDL_GetError() + ")");
    sdl_started_ = true;
    // Hidden until it has its size in pixels: the scale is known only once the display is open.
    window_ = SDL_CreateWindow(kTitle, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, kWidth, kHeight,
                               SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN);
    if (!window_)
        return std::unexpected(std::string(SDL_GetError()));
    set_window_icon(window_); // before the window is mapped: the window manager reads it then
    compositor_ = wayland_display(window_);
    const bool wayland = compositor_ != nullptr;
    // Window units against the compositor's pixels: 1 on X11, the output scale on Wayland (logical units).
    int units_w = 0, units_h = 0, window_pixels_w = 0, window_pixels_h = 0;
    SDL_GetWindowSize(window_, &units_w, &units_h);
    SDL_GetWindowSizeInPixels(window_, &window_pixels_w, &window_pixels_h);
    const float unit_pixels =
        units_w > 0 && window_pixels_w > 0 ? static_cast<float>(window_pixels_w) / static_cast<float>(units_w) : 1.f;
    const char* gdk_scale = std::getenv("GDK_SCALE");
    const std::optional<std::string> resources = wayland ? std::nullopt : x_resources(window_);
    // The look's scale, as a GTK program would take it: points to the compositor's pixels.
    const float look_scale =
        display_scale({.gdk_scale = gdk_scale ? std::optional<std::string_view>(gdk_scale) : std::nullopt,
                       .wayland_output_scale = wayland ? std::optional<float>(unit_pixels) : std::nullopt,
                       .x_resources = resources ? std::optional<std::string_view>(*resources) : std::nullopt});
    // Sizes are logical points: the look's scale × points of the compositor's pixels, in the window's own units.
    // The compositor's own scale is applied once, by the compositor: the window asks for units.
    const auto units = [&](int points) { return static_cast<int>(std::lround(points * look_scale / unit_pixels)); };
    // Never larger than the monitor's usable area (without panels and docks), less the window manager's frame, and
    // centred in it: at scale 2 or 3 the size in points can exceed a small screen. The minimum size is clamped the
    // same way.
    int width = units(kWidth), height = units(kHeight);
    min_width_ = units(kMinWidth);
    min_height_ = units(kMinHeight);
    SDL_Rect usable{};
    const int display = SDL_GetWindowDisplayIndex(window_);
    const bool bounded =
        display >= 0 && SDL_GetDisplayUsableBounds(display, &usable) == 0 && usable.w > 0 && usable.h > 0;
    if (bounded) {
        int frame_top = 0, frame_left = 0, frame_bottom = 0, frame_right = 0;
        if (SDL_GetWindowBordersSize(window_, &frame_top, &frame_left, &frame_bottom, &frame_right) != 0 && wayland)
            frame_top = kTitleBarUnits; // client-side decorations: their title bar
        usable.w = std::max(1, usable.w - frame_left - frame_right);
        usable.h = std::max(1, usable.h - frame_top - frame_bottom);
        width = std::min(width, usable.w);
        height = std::min(height, usable.h);
        min_width_ = std::min(min_width_, usable.w);
        min_height_ = std::min(min_height_, usable.h);
    }
    SDL_SetWindowMinimumSize(window_, min_width_, min_height_);
    SDL_SetWindowSize(window_, width, height);
    if (bounded)
        SDL_SetWindowPosition(window_, usable.x + (usable.w - width) / 2, usable.y + (usable.h - height) / 2);
    // SDL's software renderer on X11: same pixels as the OpenGL path there for half the memory and a faster first
    // frame, drawn straight into the window (no OpenGL probe). On Wayland SDL 2.26 shows a software renderer only
    // through an accelerated texture of the window's size in units, which a scaled output would then enlarge: the
    // panel draws there with the accelerated renderer itself, at the buffer's full size in pixels (the software
    // one when none can be made).
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, wayland ? "1" : "0");
    renderer_ = wayland ? SDL_CreateRenderer(window_, -1, SDL_RENDERER_ACCELERATED) : nullptr;
    if (!renderer_)
        renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
    if (!renderer_)
        return std::unexpected(std::string(SDL_GetError()));
    // The layout runs in the renderer's pixels: points times the look's scale in compositor pixels, times the
    // renderer's pixels per compositor pixel (1, or less for a software renderer shown at the size in units).
    look_factor_ = look_scale / unit_pixels;
    scale_ = look_factor_ * pixels_per_unit();
    fonts.set_scale(scale_);
    if (background) {
        SDL_SetHint(SDL_HINT_WINDOW_NO_ACTIVATION_WHEN_SHOWN, "1");
        map_without_focus(window_);
    }
    SDL_ShowWindow(window_);
    SDL_SetHint(SDL_HINT_WINDOW_NO_ACTIVATION_WHEN_SHOWN, "0"); // a later request to come to the front activates
    // The decorations exist once the window is shown: the minimum size is given again so that it reaches the
    // compositor.
    SDL_SetWindowMinimumSize(window_, min_width_, min_height_);

    IMGUI_CHECKVERSION();
    context_ = ImGui::CreateContext(&atlas); // the atlas is not touched until it is built
    ImGuiIO& io = ImGui::GetIO();
    use_pixels_per_point(scale_); // the pages' sizes in points are laid out in pixels
    io.IniFilename = nullptr;     // nothing of the window is kept between runs
    io.LogFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    ImGui_ImplSDL2_InitForSDLRenderer(window_, renderer_);
    ImGui_ImplSDLRenderer2_Init(renderer_);

    status_event_ = SDL_RegisterEvents(1);
    accessibility_event_ = SDL_RegisterEvents(1);
    glyph_event_ = SDL_RegisterEvents(1);
    return {};
}

std::function<void()> Window::status_waker() const {
    return pusher(status_event_);
}

std::function<void()> Window::accessibility_waker() const {
    return pusher(accessibility_event_);
}

void Window::connect(ControlPanel& panel, a11y::Accessibility& accessibility) {
    // The file dialog belongs to this window and keeps it painted while open; GTK is opened only when no portal
    // answers.
    panel.pick_file = [window = window_, renderer = renderer_, dialogs = std::make_shared<shell::FileDialogs>()](
                          const std::string& title) { return pick_file_for_window(*dialogs, window, renderer, title); };
    panel.pick_file = accessibility.quiet_during(std::move(panel.pick_file));
    panel.set_primary_selection = [](const std::string& text) { SDL_SetPrimarySelectionText(text.c_str()); };
    panel.get_primary_selection = [] {
        char* text = SDL_GetPrimarySelectionText(); // empty when nothing is selected
        std::string copy = text ? text : "";
        SDL_free(text);
        return copy;
    };
}

std::expected<void, std::string> Window::upload_fonts(AtlasBuilder& fonts) {
    if (auto built = fonts.wait(); !built)
        return built;
    create_fonts_texture();
    glyphs_.attach(*ImGui::GetIO().Fonts, scale_, pusher(glyph_event_));
    return {};
}

void Window::create_fonts_texture() {
    // Glyphs are drawn texel for pixel: a linear filter would only blur them. Once the texture holds the
    // glyphs, the atlas's own pixel copies are freed (the renderer never asks for them again).
    if (ImGui_ImplSDLRenderer2_CreateFontsTexture()) {
        ImGuiIO& io = ImGui::GetIO();
        SDL_SetTextureScaleMode(static_cast<SDL_Texture*>(io.Fonts->TexID), SDL_ScaleModeNearest);
        io.Fonts->ClearTexData();
    }
}

bool Window::adopt_glyphs() {
    auto supplied = glyphs_.finish();
    if (!supplied)
        std::fprintf(stderr, "Warning: glyphs cannot be added to the font atlas: %s\n", supplied.error().c_str());
    if (!ImGui::GetIO().Fonts->IsBuilt()) {
        std::fprintf(stderr, "Error: the font atlas cannot be rebuilt\n");
        std::fflush(nullptr);
        std::_Exit(1);
    }
    if (!supplied || !*supplied)
        return false;
    // A new atlas of the texture's size is copied into it (a fraction of a millisecond); one of another size needs a
    // new texture, whose fresh memory costs the window's thread a page fault per page (about 15 ms for 5 MB here).
    ImGuiIO& io = ImGui::GetIO();
    auto* texture = static_cast<SDL_Texture*>(io.Fonts->TexID);
    int texture_w = 0, texture_h = 0;
    if (texture && SDL_QueryTexture(texture, nullptr, nullptr, &texture_w, &texture_h) == 0 &&
        texture_w == io.Fonts->TexWidth && texture_h == io.Fonts->TexHeight) {
        unsigned char* pixels = nullptr;
        int width = 0, height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height); // converted by the search's thread
        if (SDL_UpdateTexture(texture, nullptr, pixels, 4 * width) == 0) {
            io.Fonts->ClearTexData();
            return true;
        }
    }
    ImGui_ImplSDLRenderer2_DestroyFontsTexture();
    create_fonts_texture();
    return true;
}

void Window::run(ControlPanel& panel, a11y::Accessibility& accessibility) {
    ImGuiIO& io = ImGui::GetIO();
    FrameStats stats;
    FramePacer pacer;
    bool watching_accessibility = false;
    // Input reaches ImGui through the feed, which keeps a key and a later change of Ctrl, Shift, Alt or Super
    // in separate frames. The pointer's positions are turned from window units into pixels here.
    InputFeed input([&](const SDL_Event& event) {
        if (event.type == SDL_MOUSEMOTION) {
            const float pixels = pixels_per_unit();
            io.AddMouseSourceEvent(ImGuiMouseSource_Mouse);
            io.AddMousePosEvent(static_cast<float>(event.motion.x) * pixels,
                                static_cast<float>(event.motion.y) * pixels);
        } else {
            ImGui_ImplSDL2_ProcessEvent(&event);
        }
    });
    for (;;) {
        // ImGui hands fast input to the pages one key or click per frame (a press and its release in separate
        // frames, so a short tap is never lost): frames go on until its queue is empty.
        const bool input_queued = imgui_door::queued_input_events(*context_) != 0 || input.holding();
        const std::optional<FramePacer::Time> text_cursor_change =
            io.WantTextInput ? std::optional(FramePacer::Time(text_cursor_wait_ms())) : std::nullopt;
        const FramePacer::Time wait = pacer.wait(ticks(), panel.next_frame_within, input_queued, text_cursor_change);
        SDL_Event event;
        bool have_event = wait.count() > 0 ? SDL_WaitEventTimeout(&event, static_cast<int>(wait.count())) != 0
                                           : SDL_PollEvent(&event) != 0;
        if (compositor_lost()) {
            stats.write_totals();
            std::fprintf(stderr, "Error: the connection to the Wayland compositor was lost\n");
            std::fflush(nullptr);
            std::_Exit(1); // nothing of the window can be released over a dead connection
        }
        // A close asked for (the close button, Ctrl+Q, Ctrl+W) ends the loop unless the panel first asks about
        // unsaved edits; it ends it once the user has answered "close".
        bool quit = false;
        const auto close_requested = [&] {
            if (panel.request_close())
                quit = true;
            else
                pacer.input_arrived(); // draw the question
        };
        while (have_event) {
            input.push(context_, event);
            // Ctrl+Q and Ctrl+W close the window like its close button.
            if (event.type == SDL_KEYDOWN && (event.key.keysym.mod & KMOD_CTRL) &&
                (event.key.keysym.sym == SDLK_q || event.key.keysym.sym == SDLK_w))
                close_requested();
            // The session ends (SIGTERM, SIGINT): the window closes without asking, and without saving.
            if (event.type == SDL_QUIT) {
                if (panel.has_unsaved_edits())
                    std::fprintf(stderr, "Les paramètres modifiés n'ont pas été enregistrés : le panneau a été "
                                         "fermé par la fin de la session.\n");
                if (const auto unwatched = panel.unwatched_after_close())
                    std::fprintf(stderr, "%s\n", unwatched->c_str());
                quit = true;
            }
            if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE &&
                event.window.windowID == SDL_GetWindowID(window_))
                close_requested();
            if (is_input(event))
                pacer.input_arrived();
            if (event.type == SDL_WINDOWEVENT)
                pacer.window_changed();
            // A poller result: a frame only when it changes what the window shows. The periodic frame covers
            // the rest, so an idle panel draws one frame per poller cycle, not two.
            if (event.type == status_event_ && panel.collect_status())
                pacer.status_changed();
            if (event.type == accessibility_event_)
                pacer.accessibility_request();
            if (event.type == glyph_event_) // a search has ended: its atlas is taken in the next frame
                pacer.atlas_ready();
            if (event_handler_ && event_handler_(event)) // a raise, a restart or an error to show
                pacer.accessibility_request();
            have_event = SDL_PollEvent(&event) != 0;
        }
        if (quit)
            break;
        if (!pacer.lay_out(ticks(), panel.next_frame_within, io.WantTextInput))
            continue;

        const auto frame_start = std::chrono::steady_clock::now();
        const double frame_start_cpu = thread_cpu_ms();
        frame(panel, accessibility, input, pacer, stats);
        if (!watching_accessibility) { // after the first frame: nothing of it delays the window
            accessibility.start_watching();
            watching_accessibility = true;
        }
        pacer.frame_done(ticks());
        if (glyphs_.wanted()) // drawn as U+FFFD: their glyphs are looked for meanwhile, off this thread
            glyphs_.begin();
        stats.frame_done(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - frame_start).count(),
            thread_cpu_ms() - frame_start_cpu);
        if (panel.close_confirmed) // answered "close" to the question about unsaved edits
            break;
    }
    stats.write_totals();
}

void Window::frame(ControlPanel& panel, a11y::Accessibility& accessibility, InputFeed& input, FramePacer& pacer,
                   FrameStats& stats) {
    ImGuiIO& io = ImGui::GetIO();
    // Characters earlier frames drew as U+FFFD, or a new scale: the atlas a search built, before the atlas is used
    // again. A new scale comes with its atlas: the layout and the theme take it in the same frame.
    if (glyphs_.searching()) {
        const auto adopt_start = std::chrono::steady_clock::now();
        if (adopt_glyphs()) {
            stats.atlas_adopted(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - adopt_start).count());
            if (glyphs_.scale() != scale_) {
                scale_ = glyphs_.scale(); // named in the context: the layout follows
                apply_theme(ImGui::GetStyle());
                pacer.rescaled(); // shown from the next frame, laid out on this one's content
            }
            pacer.window_changed(); // the new texture is shown even if nothing else changed
        }
        if (!glyphs_.searching() && asked_scale_) { // the search that was to build it has ended
            if (glyphs_.scale() != *asked_scale_)
                failed_scale_ = asked_scale_;
            asked_scale_.reset();
        }
    }
    // On Wayland, the window moved to an output of another scale (its buffer has another number of pixels per unit):
    // the atlas is built again at the new number of pixels per point, off this thread, after this frame. Until then
    // no frame is shown: one at the old scale would fill the new buffer at the wrong size, while the compositor keeps
    // showing the last one, scaled to the new output. A scale whose atlas could not be built is not asked for again
    // (the frames keep the old scale) until the window has been back at the atlas's scale. (On X11 a window's pixels
    // per unit are always 1.)
    const float wanted_scale = compositor_ ? look_factor_ * pixels_per_unit() : scale_;
    if (compositor_ && !glyphs_.searching()) {
        if (wanted_scale == scale_)
            failed_scale_.reset();
        if (wanted_scale != failed_scale_) {
            glyphs_.rescale(wanted_scale);
            asked_scale_ = wanted_scale != scale_ ? std::optional(wanted_scale) : std::nullopt;
        }
    }
    const bool awaiting_scale = wanted_scale != scale_ && wanted_scale != failed_scale_;
    input.feed(context_);
    ImGui_ImplSDLRenderer2_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    // The backend measures the window in units and may read the pointer from the global position minus the
    // window position, which SDL may not know exactly (no window manager, or one that places the window
    // itself). The panel lays out in pixels, and takes the pointer from the window-relative state.
    int pixels_w = 0, pixels_h = 0;
    SDL_GetRendererOutputSize(renderer_, &pixels_w, &pixels_h);
    io.DisplaySize = ImVec2(static_cast<float>(pixels_w), static_cast<float>(pixels_h));
    io.DisplayFramebufferScale = ImVec2(1, 1);
    // (Not while input is held back: the pointer's present position would come before older clicks.)
    if (SDL_GetMouseFocus() == window_ && !input.holding()) {
        int x = 0, y = 0;
        SDL_GetMouseState(&x, &y);
        const float pixels = pixels_per_unit();
        io.AddMousePosEvent(static_cast<float>(x) * pixels, static_cast<float>(y) * pixels);
    }
    accessibility.begin_frame(context_);
    ImGui::NewFrame();
    panel.update(context_);
    ImGui::Render();
    // While queued input is still being handed over (one key or click per frame), the frames in between are
    // laid out but not rasterised: only the frame that has taken it all is shown. Typing on a busy machine
    // then costs layouts, not full repaints. Nor is a frame shown while the atlas of a new scale is awaited.
    const bool catching_up = imgui_door::queued_input_events(*context_) != 0 || input.holding() || awaiting_scale;
    if (pacer.present(draw_fingerprint(*ImGui::GetDrawData()), catching_up)) {
        SDL_SetRenderDrawColor(renderer_, 248, 248, 252, 255);
        SDL_RenderClear(renderer_);
        ImGui_ImplSDLRenderer2_RenderDrawData(ImGui::GetDrawData());
        SDL_RenderPresent(renderer_);
    }
    int window_x = 0, window_y = 0;
    SDL_GetWindowPosition(window_, &window_x, &window_y);
    const float window_pixels = pixels_per_unit();
    accessibility.end_frame(context_,
                            {.window_x = static_cast<int>(std::lround(static_cast<float>(window_x) * window_pixels)),
                             .window_y = static_cast<int>(std::lround(static_cast<float>(window_y) * window_pixels)),
                             .width = pixels_w,
                             .height = pixels_h,
                             .active = (SDL_GetWindowFlags(window_) & SDL_WINDOW_INPUT_FOCUS) != 0,
                             .focused = panel.reported_focus(),
                             .window_name = kTitle});
}

void Window::close() {
    ImGui_ImplSDLRenderer2_Shutdown();
    ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext(context_);
    context_ = nullptr;
}

float Window::pixels_per_unit() const {
    int units_w = 0, units_h = 0, pixels_w = 0, pixels_h = 0;
    SDL_GetWindowSize(window_, &units_w, &units_h);
    SDL_GetRendererOutputSize(renderer_, &pixels_w, &pixels_h);
    return units_w > 0 && pixels_w > 0 ? static_cast<float>(pixels_w) / static_cast<float>(units_w) : 1.f;
}

bool Window::compositor_lost() const {
    return compositor_ && wl_display_get_error(compositor_) != 0;
}

} // namespace shell
