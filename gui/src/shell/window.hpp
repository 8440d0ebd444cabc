#pragma once

#include "fonts/glyph_supply.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

class AtlasBuilder;
struct ControlPanel;
struct ImFontAtlas;
struct ImGuiContext;
struct SDL_Renderer;
struct SDL_Window;
union SDL_Event;
struct wl_display;
namespace a11y {
class Accessibility;
}

namespace shell {

class FramePacer;
class FrameStats;
class InputFeed;

// The panel's window: SDL on Wayland when the session offers a usable compositor, else X11; laid out in pixels, its
// sizes in points times the desktop's scale; drawn by SDL's software renderer through ImGui's SDL back-ends; and its
// event loop, which lays out and presents frames when the frame pacer says so.
class Window {
public:
    Window() = default;
    // Destroys the renderer and the window and leaves SDL.
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Starts SDL, opens the window at its size in points for the desktop's scale (which `fonts` is given, to
    // rasterise the atlas at), creates its renderer and ImGui's context over `atlas` with the SDL back-ends.
    // The error says why no window could open. `background` (the session's autostart): the window shows without
    // taking the keyboard focus from the window the user is in.
    std::expected<void, std::string> open(ImFontAtlas& atlas, AtlasBuilder& fonts, bool background = false);

    ImGuiContext* context() const { return context_; }
    // Calls that wake the event loop, from any thread: a status result waits, an assistive tool asks for frames.
    std::function<void()> status_waker() const;
    std::function<void()> accessibility_waker() const;

    // Gives the panel this window's open-file dialog (which keeps the window painted while open, the accessibility
    // module held still meanwhile) and the desktop's PRIMARY selection.
    void connect(ControlPanel& panel, a11y::Accessibility& accessibility);
    // Another part's events (the desktop bus's): `handler` returns true when the event was its own and the window
    // needs frames.
    void on_event(std::function<bool(const SDL_Event&)> handler) { event_handler_ = std::move(handler); }
    SDL_Window* sdl_window() const { return window_; }
    // Waits for the atlas and hands its glyphs to the renderer; glyphs the texts then lack are added to it
    // between frames.
    std::expected<void, std::string> upload_fonts(AtlasBuilder& fonts);

    // The event loop, until the window is closed (its close button, Ctrl+Q or Ctrl+W). Ends the program when the
    // Wayland compositor goes away.
    void run(ControlPanel& panel, a11y::Accessibility& accessibility);

    // Shuts ImGui's back-ends down and destroys its context.
    void close();

private:
    // One frame: hands the held input over, lays the panel out, presents it when the pacer says so, and gives
    // the accessibility module its tree.
    void frame(ControlPanel& panel, a11y::Accessibility& accessibility, InputFeed& input, FramePacer& pacer,
               FrameStats& stats);
    // The atlas's pixels into a new texture, then freed.
    void create_fonts_texture();
    // Takes the atlas a glyph search built, when it has ended, and uploads it; true when it changed.
    bool adopt_glyphs();
    // Window units (SDL's sizes and mouse positions) against the pixels drawn: 1 on X11, the output scale for a
    // Wayland window.
    float pixels_per_unit() const;
    // A compositor that went away leaves the window without a screen: SDL 2.26 keeps waking without events.
    bool compositor_lost() const;

    bool sdl_started_ = false;
    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    wl_display* compositor_ = nullptr;   // a Wayland window's connection; null on X11
    float scale_ = 1.f;                  // pixels per point, named in the ImGui context
    float look_factor_ = 1.f;            // pixels per point for each pixel of the buffer per window unit
    std::optional<float> asked_scale_;   // the scale of an atlas asked of the glyph search, not yet taken
    std::optional<float> failed_scale_;  // a scale whose atlas could not be built
    int min_width_ = 0, min_height_ = 0; // the window's least size, in units
    ImGuiContext* context_ = nullptr;
    GlyphSupply glyphs_; // serves the atlas once uploaded
    std::uint32_t status_event_ = 0, accessibility_event_ = 0, glyph_event_ = 0;
    std::function<bool(const SDL_Event&)> event_handler_;
};

} // namespace shell
