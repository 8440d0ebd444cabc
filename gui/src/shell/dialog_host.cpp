#include "shell/dialog_host.hpp"

#include "shell/activation.hpp"
#include "shell/wayland_export.hpp"
#include "shell/x11_functions.hpp"

#include <SDL_syswm.h>
#include <memory>
#include <vector>

namespace shell {

namespace {

// The dialog's parent: the X11 window, or the Wayland window exported for the dialog's life (`exported` keeps the
// handle valid).
shell::DialogParent parent_of(SDL_Window* window, std::unique_ptr<shell::ExportedToplevel>& exported) {
    shell::DialogParent parent;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info))
        return parent;
    if (info.subsystem == SDL_SYSWM_X11) {
        parent.system = shell::DialogParent::System::X11;
        parent.x11_window = info.info.x11.window;
    } else if (info.subsystem == SDL_SYSWM_WAYLAND) {
        parent.system = shell::DialogParent::System::Wayland;
        exported = shell::ExportedToplevel::create(info.info.wl.display, info.info.wl.surface);
        if (exported)
            parent.wayland_handle = exported->handle();
    }
    return parent;
}

// Brings the windows transient for the panel's X11 window (the dialog, whether GTK's in this process or the
// portal's in another) above it: raised directly, and asked of a window manager as an activation with the server's
// present time (a window manager that prevents focus stealing refuses a timestamp of 0). A reparenting
// window manager puts them one level down, inside its frames. On Wayland the compositor keeps an attached dialog above
// the panel by itself.
class DialogRaiser {
public:
    explicit DialogRaiser(SDL_Window* window) : window_(window), x_(shell::x11_window(window)) {}

    // True when a dialog was found (and raised).
    bool raise() {
        if (!x_)
            return false;
        const shell::X11Functions& x11 = *x_.x11;
        // A window can go away while it is looked at (one of GTK's popups): such errors are ignored meanwhile
        // rather than ending the program.
        x11.sync(x_.display, False);
        const auto previous = x11.set_error_handler([](Display*, XErrorEvent*) { return 0; });
        const Window root = DefaultRootWindow(x_.display);
        std::vector<Window> dialogs;
        for (const Window top : children(root)) {
            if (transient_for_panel(top))
                dialogs.push_back(top);
            else
                for (const Window inner : children(top))
                    if (transient_for_panel(inner))
                        dialogs.push_back(inner);
        }
        if (!dialogs.empty()) {
            time_ = shell::x11_server_time(window_);
            for (const Window dialog : dialogs)
                raise(dialog, root);
        }
        x11.sync(x_.display, False);
        x11.set_error_handler(previous);
        return !dialogs.empty();
    }

private:
    std::vector<Window> children(Window window) {
        Window root = 0, parent = 0;
        Window* list = nullptr;
        unsigned count = 0;
        std::vector<Window> found;
        if (x_.x11->query_tree(x_.display, window, &root, &parent, &list, &count) && list)
            found.assign(list, list + count);
        if (list)
            x_.x11->free(list);
        return found;
    }
    // A dialog of the panel's that is on screen (a window manager activates only a mapped window).
    bool transient_for_panel(Window window) {
        Window owner = 0;
        XWindowAttributes attributes{};
        return x_.x11->transient_for(x_.display, window, &owner) && owner == x_.id &&
               x_.x11->window_attributes(x_.display, window, &attributes) && attributes.map_state == IsViewable;
    }
    void raise(Window dialog, Window root) {
        x_.x11->raise_window(x_.display, dialog);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = dialog;
        event.xclient.message_type = x_.atom("_NET_ACTIVE_WINDOW");
        event.xclient.format = 32;
        event.xclient.data.l[0] = 1; // asked by the application
        event.xclient.data.l[1] = static_cast<long>(time_);
        event.xclient.data.l[2] = static_cast<long>(x_.id);
        x_.x11->send_event(x_.display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    }

    SDL_Window* window_;
    shell::X11Window x_;
    unsigned long time_ = CurrentTime;
};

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
        SDL_SetRenderDrawColor(renderer_, background_.r, background_.g, background_.b, background_.a);
        SDL_RenderClear(renderer_);
        SDL_RenderCopy(renderer_, texture_, nullptr, &size_);
        SDL_RenderPresent(renderer_);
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

shell::PickedFile pick_file_for_window(shell::FileDialogs& dialogs, SDL_Window* window, SDL_Renderer* renderer,
                                       const std::string& title) {
    HeldFrame frame(renderer);
    DialogRaiser raiser(window);
    std::vector<SDL_Event> held;
    std::unique_ptr<shell::ExportedToplevel> exported;
    shell::DialogParent parent = parent_of(window, exported);
    const Uint32 window_id = SDL_GetWindowID(window);
    int closes_dropped = 0;
    bool dialog_raised = false;
    parent.while_open = [&] {
        SDL_PumpEvents();
        // The panel takes no input now: keyboard, mouse and touch are dropped; a click on the panel brings the
        // dialog forward instead.
        bool clicked = false;
        SDL_Event events[16];
        int count = 0;
        while ((count = SDL_PeepEvents(events, 16, SDL_GETEVENT, SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONDOWN)) > 0)
            for (int i = 0; i < count; ++i)
                clicked = clicked || events[i].button.windowID == window_id;
        SDL_FlushEvents(SDL_KEYDOWN, SDL_MULTIGESTURE);
        // Once the dialog shows, it is asked to the front with the focus, so the keyboard reaches it at once.
        if (clicked || !dialog_raised)
            dialog_raised = raiser.raise() || dialog_raised;
        // Window events go back to the event loop afterwards, except a request to close: that is dropped too,
        // with the quit event SDL sends after it for its last window. A quit of another origin (a signal) stays.
        bool repaint = false;
        while ((count = SDL_PeepEvents(events, 16, SDL_GETEVENT, SDL_WINDOWEVENT, SDL_WINDOWEVENT)) > 0)
            for (int i = 0; i < count; ++i) {
                if (events[i].window.event == SDL_WINDOWEVENT_CLOSE && events[i].window.windowID == window_id) {
                    ++closes_dropped;
                    continue;
                }
                repaint = repaint || shows_less_than_before(events[i].window);
                held.push_back(events[i]);
            }
        while ((count = SDL_PeepEvents(events, 16, SDL_GETEVENT, SDL_QUIT, SDL_QUIT)) > 0)
            for (int i = 0; i < count; ++i) {
                if (closes_dropped > 0)
                    --closes_dropped;
                else
                    held.push_back(events[i]);
            }
        if (repaint)
            frame.paint();
    };
    shell::PickedFile picked = dialogs.pick_file(parent, title);
    if (!held.empty())
        SDL_PeepEvents(held.data(), static_cast<int>(held.size()), SDL_ADDEVENT, 0, 0);
    return picked;
}

} // namespace shell
