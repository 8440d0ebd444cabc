// The open-file dialog, from GTK 3: GtkFileChooserNative shows the desktop's own chooser through the portal
// when the session offers one, else GTK's dialog. GTK is initialised the first time a dialog is asked for:
// a panel that never opens one never loads it.
#include "platform/file_dialog.hpp"

#include "platform/system_text.hpp"

#include <cstdlib>
#include <filesystem>
#include <gtk/gtk.h>
#include <string>

namespace {

// How long the panel waits for the session bus to say whether the portal is there.
constexpr int kPortalQueryTimeoutMs = 500;

// Only a bus the session names is asked: GDBus would otherwise start one of its own (dbus-launch) just
// to answer this question.
bool session_bus_known() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code error;
    return runtime && *runtime && std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", error);
}

// Whether org.freedesktop.portal.Desktop has an owner on the session bus.
bool portal_on_session_bus() {
    if (!session_bus_known())
        return false;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.freedesktop.portal.Desktop"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        kPortalQueryTimeoutMs, nullptr, &error);
    gboolean has_owner = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &has_owner);
        g_variant_unref(reply);
    } else {
        g_clear_error(&error);
    }
    g_object_unref(bus);
    return has_owner != FALSE;
}

// GTK 3 does not fall back to its own dialog when a portal call fails, so the portal is asked for only
// when it is known to be there.
bool gtk_ready() {
    static const bool ready = [] {
        if (portal_on_session_bus())
            ::setenv("GTK_USE_PORTAL", "1", 1);
        gtk_disable_setlocale(); // the panel's C locale stays as it is
        return gtk_init_check(nullptr, nullptr) != FALSE;
    }();
    return ready;
}

} // namespace

std::optional<std::string> pick_file_dialog() {
    if (!gtk_ready())
        return std::nullopt;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    std::optional<std::string> picked;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            picked = display_text(path);
            g_free(path);
        }
    }
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
    g_object_unref(dialog);
    // The dialog's window goes away only once GTK has handled its last events.
    while (gtk_events_pending())
        gtk_main_iteration();
    return picked;
}
