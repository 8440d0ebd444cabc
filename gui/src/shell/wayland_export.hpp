#pragma once

#include <memory>
#include <string>

struct wl_display;
struct wl_surface;

namespace shell {

// A toplevel surface exported to other programs through the compositor's xdg-foreign protocol (zxdg_exporter_v2),
// so that a dialog shown by another client (the desktop portal, or GTK's own connection) can name it as its parent.
// The handle stays valid while the object lives.
class ExportedToplevel {
public:
    // Exports `surface` over `display` on a private event queue: the window toolkit's own queue is never
    // dispatched here. Null when the compositor offers no exporter or sends no handle.
    static std::unique_ptr<ExportedToplevel> create(wl_display* display, wl_surface* surface);
    ~ExportedToplevel();
    ExportedToplevel(const ExportedToplevel&) = delete;
    ExportedToplevel& operator=(const ExportedToplevel&) = delete;

    const std::string& handle() const { return handle_; }

    struct Objects;

private:
    explicit ExportedToplevel(std::unique_ptr<Objects> objects);
    std::unique_ptr<Objects> objects_;
    std::string handle_;
};

} // namespace shell
