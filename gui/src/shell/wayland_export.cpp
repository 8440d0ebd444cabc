/*
 * Exports a Wayland toplevel through xdg-foreign and fetches its handle synchronously on a private
 * queue. create builds the chain in order: queue, a display wrapper bound to it, a registry on the
 * wrapper, the exporter, and the exported object. Two roundtrips on that queue let the listeners
 * fill in the exporter, then the handle. Objects owns every proxy, so each early return frees
 * whatever was made.
 */
#include "shell/wayland_export.hpp"

#include "xdg-foreign-unstable-v2-client-protocol.h"

#include <cstring>
#include <wayland-client.h>

namespace shell {

// The listeners hold a pointer to this struct, so it stays at one heap address behind a
// unique_ptr.
struct ExportedToplevel::Objects {
    wl_display* display = nullptr;
    wl_event_queue* queue = nullptr;
    wl_display* display_on_queue = nullptr; // a wrapper of the display whose new objects use `queue`
    wl_registry* registry = nullptr;
    zxdg_exporter_v2* exporter = nullptr;
    zxdg_exported_v2* exported = nullptr;
    std::string handle;

    // Releases each object only if it was made, in reverse order of creation, so a half-built set
    // from a failed create is freed as well.
    ~Objects() {
        if (exported)
            zxdg_exported_v2_destroy(exported);
        if (exporter)
            zxdg_exporter_v2_destroy(exporter);
        if (registry)
            wl_registry_destroy(registry);
        if (display_on_queue)
            wl_proxy_wrapper_destroy(display_on_queue);
        if (queue) {
            wl_display_flush(display); // the destroy requests leave before their queue goes
            wl_event_queue_destroy(queue);
        }
    }
};

namespace {

using Objects = ExportedToplevel::Objects;

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    auto& objects = *static_cast<Objects*>(data);
    // Only the first advertised exporter is bound, at version 1.
    if (!objects.exporter && std::strcmp(interface, zxdg_exporter_v2_interface.name) == 0)
        objects.exporter =
            static_cast<zxdg_exporter_v2*>(wl_registry_bind(registry, name, &zxdg_exporter_v2_interface, 1));
}

// libwayland calls both members of the listener; a removed global is ignored.
void on_global_remove(void*, wl_registry*, uint32_t) {}

constexpr wl_registry_listener kRegistryListener{.global = on_global, .global_remove = on_global_remove};

void on_handle(void* data, zxdg_exported_v2*, const char* handle) {
    // Copied into a std::string rather than keeping the library's pointer.
    static_cast<Objects*>(data)->handle = handle;
}

constexpr zxdg_exported_v2_listener kExportedListener{.handle = on_handle};

} // namespace

ExportedToplevel::ExportedToplevel(std::unique_ptr<Objects> objects)
    : objects_(std::move(objects)), handle_(objects_->handle) {}

ExportedToplevel::~ExportedToplevel() = default;

std::unique_ptr<ExportedToplevel> ExportedToplevel::create(wl_display* display, wl_surface* surface) {
    if (!display || !surface)
        return nullptr;
    auto objects = std::make_unique<Objects>();
    objects->display = display;
    objects->queue = wl_display_create_queue(display);
    if (!objects->queue)
        return nullptr;
    // A wrapper rather than the display itself, so moving it to the private queue leaves the
    // toolkit's objects on their own queue.
    objects->display_on_queue = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
    if (!objects->display_on_queue)
        return nullptr;
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(objects->display_on_queue), objects->queue);
    // Made from the wrapper, so registry events and the objects bound through it go to the private
    // queue.
    objects->registry = wl_display_get_registry(objects->display_on_queue);
    wl_registry_add_listener(objects->registry, &kRegistryListener, objects.get());
    // The first roundtrip delivers the globals, and on_global binds the exporter; a failed
    // roundtrip or no exporter returns null.
    if (wl_display_roundtrip_queue(display, objects->queue) < 0 || !objects->exporter)
        return nullptr;
    objects->exported = zxdg_exporter_v2_export_toplevel(objects->exporter, surface);
    zxdg_exported_v2_add_listener(objects->exported, &kExportedListener, objects.get());
    // The handle comes as the first event of the exported object.
    if (wl_display_roundtrip_queue(display, objects->queue) < 0 || objects->handle.empty())
        return nullptr;
    // new rather than make_unique: the constructor is private.
    return std::unique_ptr<ExportedToplevel>(new ExportedToplevel(std::move(objects)));
}

} // namespace shell
