// The open-file dialog. With the desktop portal on the session bus, its FileChooser is asked through sd-bus, so that
// it gets the panel's window as the dialog's parent ("x11:<window id>", or "wayland:<handle>" with the handle exported
// through xdg-foreign). When no portal answers, GTK 3 is opened with dlopen and its functions (with those of GLib and
// GObject, reached through GTK's own dependencies) are looked up by name; its own dialog opens, transient for the
// panel's window.
#include "shell/file_dialog.hpp"

#include "platform/bus_handles.hpp"
#include "platform/desktop_bus.hpp"
#include "platform/system_text.hpp"

// GTK's headers only for types and constants: no GTK function is linked.
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <clocale>
#include <cstdio>
#include <string>
#include <string_view>
#include <systemd/sd-bus.h>
#include <vector>

namespace shell {

// Every function GTK's dialog needs: the member, and the library's symbol.
struct FileDialogs::Gtk {
    decltype(&::g_free) free = nullptr;
    decltype(&::g_list_free) list_free = nullptr;
    decltype(&::g_main_context_iteration) main_context_iteration = nullptr;
    decltype(&::g_main_context_pending) main_context_pending = nullptr;
    decltype(&::g_timeout_add) timeout_add = nullptr;
    decltype(&::g_source_remove) source_remove = nullptr;
    decltype(&::g_object_unref) object_unref = nullptr;
    decltype(&::g_signal_connect_data) signal_connect_data = nullptr;
    decltype(&::g_type_check_instance_is_a) instance_is_a = nullptr;
    decltype(&::gdk_set_allowed_backends) set_allowed_backends = nullptr;
    decltype(&::gdk_display_get_default) display_get_default = nullptr;
    decltype(&::gdk_x11_display_get_type) x11_display_get_type = nullptr;
    decltype(&::gdk_x11_window_foreign_new_for_display) x11_foreign_window = nullptr;
    decltype(&::gdk_window_set_transient_for) window_set_transient_for = nullptr;
    decltype(&::gdk_wayland_display_get_type) wayland_display_get_type = nullptr;
    decltype(&::gdk_wayland_window_set_transient_for_exported) wayland_set_transient_for_exported = nullptr;
    decltype(&::gtk_disable_setlocale) disable_setlocale = nullptr;
    decltype(&::gtk_init_check) init_check = nullptr;
    decltype(&::gtk_window_list_toplevels) list_toplevels = nullptr;
    decltype(&::gtk_widget_realize) widget_realize = nullptr;
    decltype(&::gtk_widget_get_window) widget_get_window = nullptr;
    decltype(&::gtk_file_chooser_dialog_get_type) file_chooser_dialog_get_type = nullptr;
    decltype(&::gtk_file_chooser_native_new) file_chooser_native_new = nullptr;
    decltype(&::gtk_file_chooser_get_filename) file_chooser_get_filename = nullptr;
    decltype(&::gtk_native_dialog_set_modal) native_dialog_set_modal = nullptr;
    decltype(&::gtk_native_dialog_show) native_dialog_show = nullptr;
    decltype(&::gtk_native_dialog_destroy) native_dialog_destroy = nullptr;

    template <typename Find> void bind(Find&& find) {
        find(free, "g_free");
        find(list_free, "g_list_free");
        find(main_context_iteration, "g_main_context_iteration");
        find(main_context_pending, "g_main_context_pending");
        find(timeout_add, "g_timeout_add");
        find(source_remove, "g_source_remove");
        find(object_unref, "g_object_unref");
        find(signal_connect_data, "g_signal_connect_data");
        find(instance_is_a, "g_type_check_instance_is_a");
        find(set_allowed_backends, "gdk_set_allowed_backends");
        find(display_get_default, "gdk_display_get_default");
        find(x11_display_get_type, "gdk_x11_display_get_type");
        find(x11_foreign_window, "gdk_x11_window_foreign_new_for_display");
        find(window_set_transient_for, "gdk_window_set_transient_for");
        find(wayland_display_get_type, "gdk_wayland_display_get_type");
        find(wayland_set_transient_for_exported, "gdk_wayland_window_set_transient_for_exported");
        find(disable_setlocale, "gtk_disable_setlocale");
        find(init_check, "gtk_init_check");
        find(list_toplevels, "gtk_window_list_toplevels");
        find(widget_realize, "gtk_widget_realize");
        find(widget_get_window, "gtk_widget_get_window");
        find(file_chooser_dialog_get_type, "gtk_file_chooser_dialog_get_type");
        find(file_chooser_native_new, "gtk_file_chooser_native_new");
        find(file_chooser_get_filename, "gtk_file_chooser_get_filename");
        find(native_dialog_set_modal, "gtk_native_dialog_set_modal");
        find(native_dialog_show, "gtk_native_dialog_show");
        find(native_dialog_destroy, "gtk_native_dialog_destroy");
    }
};

namespace {

using Gtk = FileDialogs::Gtk;

// While a dialog is open the waiting loop wakes at least this often, so the panel's window is repainted.
constexpr guint kWakeIntervalMs = 20;
// How long the panel waits for the session bus to say whether the portal is there.
constexpr int kPortalQueryTimeoutMs = 500;
// How long the portal may take to take a request (it may have to start its back-end first).
constexpr std::uint64_t kPortalRequestTimeoutUs = 25'000'000;
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// Runs GLib's main loop until `done`, calling the parent's `while_open` after every pass.
void wait_while_open(const Gtk& gtk, const bool& done, const DialogParent& parent) {
    const guint tick = gtk.timeout_add(
        kWakeIntervalMs, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done) {
        gtk.main_context_iteration(nullptr, TRUE);
        if (parent.while_open)
            parent.while_open();
    }
    gtk.source_remove(tick);
}

// Whether org.freedesktop.portal.Desktop has an owner on the bus.
bool portal_on_bus(sd_bus* bus) {
    BusError error;
    sd_bus_message* raw = nullptr;
    const int called = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                          "NameHasOwner", &error.error, &raw, "s", kPortal);
    const MessagePtr reply(raw);
    int has_owner = 0;
    return called >= 0 && sd_bus_message_read(reply.get(), "b", &has_owner) >= 0 && has_owner != 0;
}

// The parent as the portal names it: "x11:" and the window id in hexadecimal, or "wayland:" and the handle the
// compositor gave the exported window. Nothing when the window has no such name.
std::string portal_parent(const DialogParent& parent) {
    if (parent.system == DialogParent::System::Wayland && !parent.wayland_handle.empty())
        return "wayland:" + parent.wayland_handle;
    if (parent.system != DialogParent::System::X11 || parent.x11_window == 0)
        return "";
    char text[32];
    std::snprintf(text, sizeof text, "x11:%llx", static_cast<unsigned long long>(parent.x11_window));
    return text;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The local path a file: URI names ("file:///…" or "file://localhost/…", bytes written %XX decoded); nothing for
// another scheme, another host, or a broken escape.
std::optional<std::string> path_from_file_uri(std::string_view uri) {
    constexpr std::string_view scheme = "file://";
    if (!uri.starts_with(scheme))
        return std::nullopt;
    uri.remove_prefix(scheme.size());
    if (uri.starts_with("localhost/"))
        uri.remove_prefix(std::string_view("localhost").size());
    if (!uri.starts_with('/'))
        return std::nullopt;
    std::string path;
    for (std::size_t i = 0; i < uri.size(); ++i) {
        if (uri[i] != '%') {
            path += uri[i];
            continue;
        }
        const int high = i + 2 < uri.size() ? hex_digit(uri[i + 1]) : -1;
        const int low = i + 2 < uri.size() ? hex_digit(uri[i + 2]) : -1;
        if (high < 0 || low < 0)
            return std::nullopt;
        path += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return path;
}

// The portal's answer to one request.
struct PortalWait {
    std::string expected_path, returned_path;
    bool done = false;
    std::uint32_t response = 2;
    std::vector<std::string> uris;
};

// Reads the "uris" entry (and skips the others) of a Response's results, a{sv}.
void read_uris(sd_bus_message* message, std::vector<std::string>& uris) {
    if (sd_bus_message_enter_container(message, 'a', "{sv}") <= 0)
        return;
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(message, "s", &key) < 0)
            return;
        if (std::string_view(key) == "uris" && sd_bus_message_enter_container(message, 'v', "as") > 0) {
            if (sd_bus_message_enter_container(message, 'a', "s") > 0) {
                const char* uri = nullptr;
                while (sd_bus_message_read(message, "s", &uri) > 0)
                    uris.emplace_back(uri);
                sd_bus_message_exit_container(message);
            }
            sd_bus_message_exit_container(message);
        } else if (sd_bus_message_skip(message, "v") < 0) {
            return;
        }
        sd_bus_message_exit_container(message);
    }
    sd_bus_message_exit_container(message);
}

int on_portal_response(sd_bus_message* message, void* data, sd_bus_error*) {
    auto& wait = *static_cast<PortalWait*>(data);
    const char* path = sd_bus_message_get_path(message);
    if (wait.done || !path || (path != wait.expected_path && path != wait.returned_path))
        return 0;
    if (sd_bus_message_read(message, "u", &wait.response) < 0)
        wait.response = 2;
    read_uris(message, wait.uris);
    wait.done = true;
    return 0;
}

struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};

struct DialogWait {
    bool done = false;
    gint response = GTK_RESPONSE_NONE;
};

void on_dialog_response(GtkNativeDialog*, gint response, gpointer data) {
    auto& wait = *static_cast<DialogWait*>(data);
    wait.response = response;
    wait.done = true;
}

// GtkFileChooserNative builds its GTK dialog when it is created, as a toplevel window of its own: the one that was
// not there before.
GtkWidget* new_file_chooser_window(const Gtk& gtk, GList* before) {
    GList* now = gtk.list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* item = now; item && !found; item = item->next) {
        bool existed = false;
        for (GList* old = before; old && !existed; old = old->next)
            existed = old->data == item->data;
        if (!existed && gtk.instance_is_a(static_cast<GTypeInstance*>(item->data), gtk.file_chooser_dialog_get_type()))
            found = static_cast<GtkWidget*>(item->data);
    }
    gtk.list_free(now);
    return found;
}

} // namespace

std::string library_failure_text(const LibraryFailure& failure) {
    if (failure.symbol.empty())
        return failure.detail;
    return "fonction " + failure.symbol + " absente de " + failure.library;
}

FileDialogs::FileDialogs(std::string gtk_library) : library_(std::move(gtk_library)) {}

FileDialogs::~FileDialogs() {
    if (gtk_)
        gtk_->library.keep_loaded(); // GTK cannot be unloaded once initialised
}

// GTK, opened and initialised once, on the display server the panel's window is on; it leaves the locale alone (see
// use_desktop_language). Else why it cannot give a dialog.
std::expected<const FileDialogs::Gtk*, std::string> FileDialogs::gtk(const DialogParent& parent) {
    if (!loading_tried_) {
        loading_tried_ = true;
        auto loaded = load_library<Gtk>(library_);
        if (!loaded) {
            gtk_missing_ = library_failure_text(loaded.error());
        } else {
            gtk_ = std::make_unique<LoadedLibrary<Gtk>>(std::move(*loaded));
            use_desktop_language();
            const Gtk& functions = gtk_->functions;
            if (parent.system == DialogParent::System::X11)
                functions.set_allowed_backends("x11");
            else if (parent.system == DialogParent::System::Wayland)
                functions.set_allowed_backends("wayland");
            functions.disable_setlocale();
            if (functions.init_check(nullptr, nullptr) == FALSE)
                gtk_missing_ = "GTK ne peut pas ouvrir l'affichage";
        }
    }
    if (!gtk_missing_.empty())
        return std::unexpected(gtk_missing_);
    return &gtk_->functions;
}

PickedFile FileDialogs::pick_file(const DialogParent& parent, const std::string& title) {
    if (auto picked = pick_with_portal(parent, title))
        return *picked;
    const auto gtk = this->gtk(parent);
    if (!gtk)
        return std::unexpected(gtk.error());
    return pick_with_gtk(**gtk, parent, title);
}

// The portal's FileChooser.OpenFile. Nothing when there is no portal or it fails (GTK's dialog is used then); else
// what the user chose, or nothing inside when the user cancelled.
std::optional<std::optional<std::string>> FileDialogs::pick_with_portal(const DialogParent& parent,
                                                                        const std::string& title) {
    const BusPtr bus = connect_session_bus(kPortalQueryTimeoutMs);
    if (!bus || !portal_on_bus(bus.get()))
        return std::nullopt;

    // The request's object path follows from the panel's bus name and a token of its own; the answer is listened
    // for before asking, so it cannot be missed.
    const std::string token = "vexora_panel_" + std::to_string(++requests_);
    const char* unique_name = nullptr;
    if (sd_bus_get_unique_name(bus.get(), &unique_name) < 0)
        return std::nullopt;
    std::string sender = unique_name;
    if (!sender.empty() && sender.front() == ':')
        sender.erase(0, 1);
    for (char& c : sender)
        if (c == '.')
            c = '_';
    PortalWait wait{.expected_path = std::string(kPortalPath) + "/request/" + sender + "/" + token};
    sd_bus_slot* raw_slot = nullptr;
    if (sd_bus_match_signal(bus.get(), &raw_slot, nullptr, nullptr, "org.freedesktop.portal.Request", "Response",
                            on_portal_response, &wait) < 0)
        return std::nullopt;
    const std::unique_ptr<sd_bus_slot, SlotUnref> subscription(raw_slot);

    sd_bus_message* raw_call = nullptr;
    if (sd_bus_message_new_method_call(bus.get(), &raw_call, kPortal, kPortalPath, "org.freedesktop.portal.FileChooser",
                                       "OpenFile") < 0)
        return std::nullopt;
    const MessagePtr call(raw_call);
    if (sd_bus_message_append(call.get(), "ssa{sv}", portal_parent(parent).c_str(), title.c_str(), 2, "handle_token",
                              "s", token.c_str(), "modal", "b", 1) < 0)
        return std::nullopt;
    BusError error;
    sd_bus_message* raw_reply = nullptr;
    if (sd_bus_call(bus.get(), call.get(), kPortalRequestTimeoutUs, &error.error, &raw_reply) < 0)
        return std::nullopt;
    const MessagePtr reply(raw_reply);
    const char* handle = nullptr;
    if (sd_bus_message_read(reply.get(), "o", &handle) < 0)
        return std::nullopt;
    wait.returned_path = handle; // an older portal ignores the token and names the request itself

    // The bus is served until the answer comes, the parent's window kept painted meanwhile.
    for (;;) {
        const int processed = sd_bus_process(bus.get(), nullptr);
        if (processed < 0)
            return std::nullopt; // the bus went away: no answer will come
        if (parent.while_open)
            parent.while_open();
        if (wait.done)
            break;
        if (processed == 0 && sd_bus_wait(bus.get(), kWakeIntervalMs * 1000) < 0)
            return std::nullopt;
    }

    // 0: chosen, 1: cancelled by the user, 2: ended otherwise (the portal could not show its dialog).
    if (wait.response != 0 && wait.response != 1)
        return std::nullopt;
    std::optional<std::optional<std::string>> outcome;
    outcome.emplace();
    if (wait.response == 0 && !wait.uris.empty())
        if (const std::optional<std::string> path = path_from_file_uri(wait.uris.front()))
            *outcome = display_text(*path);
    return outcome;
}

// GTK's own dialog, transient for the panel's window: its X11 window, or its exported Wayland handle.
std::optional<std::string> FileDialogs::pick_with_gtk(const Gtk& gtk, const DialogParent& parent,
                                                      const std::string& title) {
    GList* before = gtk.list_toplevels();
    GtkFileChooserNative* native =
        gtk.file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkWidget* window = new_file_chooser_window(gtk, before);
    gtk.list_free(before);
    auto* dialog = reinterpret_cast<GtkNativeDialog*>(native);
    gtk.native_dialog_set_modal(dialog, TRUE);

    // The panel's window is not GTK's, so it is named to the window manager or compositor directly, before the
    // dialog is mapped.
    GdkWindow* panel_window = nullptr;
    GdkDisplay* display = window ? gtk.display_get_default() : nullptr;
    const auto display_is = [&](GType type) {
        return display && gtk.instance_is_a(reinterpret_cast<GTypeInstance*>(display), type);
    };
    if (parent.system == DialogParent::System::X11 && parent.x11_window != 0 &&
        display_is(gtk.x11_display_get_type())) {
        panel_window = gtk.x11_foreign_window(display, static_cast<Window>(parent.x11_window));
        if (panel_window) {
            gtk.widget_realize(window);
            gtk.window_set_transient_for(gtk.widget_get_window(window), panel_window);
        }
    } else if (parent.system == DialogParent::System::Wayland && !parent.wayland_handle.empty() &&
               display_is(gtk.wayland_display_get_type())) {
        gtk.widget_realize(window);
        std::string handle = parent.wayland_handle; // GTK takes it as a mutable string
        gtk.wayland_set_transient_for_exported(gtk.widget_get_window(window), handle.data());
    }

    DialogWait wait;
    gtk.signal_connect_data(native, "response", reinterpret_cast<GCallback>(on_dialog_response), &wait, nullptr,
                            static_cast<GConnectFlags>(0));
    gtk.native_dialog_show(dialog);
    wait_while_open(gtk, wait.done, parent);

    std::optional<std::string> picked;
    if (wait.response == GTK_RESPONSE_ACCEPT)
        if (gchar* path = gtk.file_chooser_get_filename(reinterpret_cast<GtkFileChooser*>(native))) {
            picked = display_text(path);
            gtk.free(path);
        }
    gtk.native_dialog_destroy(dialog);
    gtk.object_unref(native);
    // The dialog's window goes away only once GTK has handled its last events.
    while (gtk.main_context_pending(nullptr))
        gtk.main_context_iteration(nullptr, FALSE);
    if (panel_window)
        gtk.object_unref(panel_window);
    return picked;
}

bool use_desktop_language() {
    const bool ctype = std::setlocale(LC_CTYPE, "") != nullptr;
    const bool messages = std::setlocale(LC_MESSAGES, "") != nullptr;
    return ctype && messages;
}

} // namespace shell
