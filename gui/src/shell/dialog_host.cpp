#include "shell/dialog_host.hpp"

#include "platform/file_dialog.hpp"

#include <SDL_syswm.h>
#include <vector>

namespace {

DialogParent parent_of(SDL_Window* window) {
    DialogParent parent;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info))
        return parent;
    if (info.subsystem == SDL_SYSWM_X11) {
        parent.system = DialogParent::System::X11;
        parent.x11_window = info.info.x11.window;
    } else if (info.subsystem == SDL_SYSWM_WAYLAND) {
        parent.system = DialogParent::System::Wayland;
    }
    return parent;
}

// The frame on screen when the dialog opened. The software renderer draws into the window's own surface, which
// still holds that frame while the next one is being laid out: it is read back once and painted again on demand,
// at the top left, the rest of a grown window in the colour frames are cleared with.
class HeldFrame {
public:
    explicit HeldFrame(SDL_Renderer* renderer) : renderer_(renderer) {
        SDL_GetRenderDrawColor(renderer, &background_.r, &background_.g, &background_.b, &background_.a);
        int width = 0, height = 0;
        if (SDL_GetRendererOutputSize(renderer, &width, &height) != 0 || width <= 0 || height <= 0)
            return;
        SDL_Surface* pixels = SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_ARGB8888);
        if (!pixels)
            return;
        if (SDL_RenderReadPixels(renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, pixels->pixels, pixels->pitch) == 0)
            texture_ = SDL_CreateTextureFromSurface(renderer, pixels);
        SDL_FreeSurface(pixels);
        size_ = {0, 0, width, height};
    }
    ~HeldFrame() {
        if (texture_)
            SDL_DestroyTexture(texture_);
    }
    HeldFrame(const HeldFrame&) = delete;
    HeldFrame& operator=(const HeldFrame&) = delete;

    void paint() {
        if (!texture_)
            return;
        // Pixel for pixel, whatever scale the frames are drawn at.
        float scale_x = 1, scale_y = 1;
        SDL_RenderGetScale(renderer_, &scale_x, &scale_y);
        SDL_RenderSetScale(renderer_, 1, 1);
        SDL_SetRenderDrawColor(renderer_, background_.r, background_.g, background_.b, background_.a);
        SDL_RenderClear(renderer_);
        SDL_RenderCopy(renderer_, texture_, nullptr, &size_);
        SDL_RenderPresent(renderer_);
        SDL_RenderSetScale(renderer_, scale_x, scale_y);
    }

private:
    SDL_Renderer* renderer_;
    SDL_Color background_{};
    SDL_Texture* texture_ = nullptr;
    SDL_Rect size_{};
};

bool shows_less_than_before(const SDL_WindowEvent& event) {
    switch (event.event) {
    case SDL_WINDOWEVENT_SHOWN:
    case SDL_WINDOWEVENT_EXPOSED:
    case SDL_WINDOWEVENT_RESIZED:
    case SDL_WINDOWEVENT_SIZE_CHANGED:
    case SDL_WINDOWEVENT_RESTORED:
    case SDL_WINDOWEVENT_MAXIMIZED:
        return true;
    default:
        return false;
    }
}

} // namespace

std::optional<std::string> pick_file_for_window(FileDialogs& dialogs, SDL_Window* window, SDL_Renderer* renderer,
                                                const std::string& title) {
    HeldFrame frame(renderer);
    std::vector<SDL_Event> window_events;
    DialogParent parent = parent_of(window);
    parent.while_open = [&] {
        SDL_PumpEvents();
        SDL_FlushEvents(SDL_KEYDOWN, SDL_MULTIGESTURE); // keyboard, mouse, touch: the panel takes no input now
        SDL_Event events[16];
        bool repaint = false;
        int count = 0;
        while ((count = SDL_PeepEvents(events, 16, SDL_GETEVENT, SDL_WINDOWEVENT, SDL_WINDOWEVENT)) > 0)
            for (int i = 0; i < count; ++i) {
                repaint = repaint || shows_less_than_before(events[i].window);
                window_events.push_back(events[i]);
            }
        if (repaint)
            frame.paint();
    };
    std::optional<std::string> picked = dialogs.pick_file(parent, title);
    if (!window_events.empty())
        SDL_PeepEvents(window_events.data(), static_cast<int>(window_events.size()), SDL_ADDEVENT, 0, 0);
    return picked;
}
