// A stand-in for the desktop portal's file chooser, for the file dialog's tests. On the session bus of its
// environment (DBUS_SESSION_BUS_ADDRESS) it owns org.freedesktop.portal.Desktop and answers
// org.freedesktop.portal.FileChooser.OpenFile on /org/freedesktop/portal/desktop.
//
// Options, through environment variables:
//   STANDIN_PORTAL_ANSWER      "pick:<path>": the request's Response carries the file's URI (response 0);
//                              "cancel": response 1; "fail": response 2 (the portal could not show a dialog);
//                              "error": a D-Bus error instead of a request
//   STANDIN_PORTAL_LOG         each request is appended to this file: "parent=<parent_window>", "title=<title>",
//                              "modal=<true|false>" and "token=<handle_token>" lines
//   STANDIN_PORTAL_READY_FILE  written (empty) once the name is owned
#include <gio/gio.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

constexpr const char* kInterface = R"(<node>
  <interface name='org.freedesktop.portal.FileChooser'>
    <method name='OpenFile'>
      <arg type='s' name='parent_window' direction='in'/>
      <arg type='s' name='title' direction='in'/>
      <arg type='a{sv}' name='options' direction='in'/>
      <arg type='o' name='handle' direction='out'/>
    </method>
  </interface>
</node>)";

std::string option(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

void open_file(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar*,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    const gchar* parent = nullptr;
    const gchar* title = nullptr;
    GVariant* options = nullptr;
    g_variant_get(parameters, "(&s&s@a{sv})", &parent, &title, &options);
    const gchar* token = "none";
    gboolean modal = FALSE;
    g_variant_lookup(options, "handle_token", "&s", &token);
    g_variant_lookup(options, "modal", "b", &modal);
    std::ofstream(option("STANDIN_PORTAL_LOG"), std::ios::app)
        << "parent=" << parent << "\ntitle=" << title << "\nmodal=" << (modal ? "true" : "false") << "\ntoken=" << token
        << "\n";

    const std::string answer = option("STANDIN_PORTAL_ANSWER");
    if (answer == "error") {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.Failed",
                                                   "the stand-in portal refuses");
        g_variant_unref(options);
        return;
    }
    std::string caller = sender + 1; // the unique name without its ":", dots as underscores
    for (char& c : caller)
        if (c == '.')
            c = '_';
    const std::string path = "/org/freedesktop/portal/desktop/request/" + caller + "/" + token;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));

    guint32 response = 2;
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (answer.starts_with("pick:")) {
        response = 0;
        gchar* uri = g_filename_to_uri(answer.c_str() + 5, nullptr, nullptr);
        const gchar* uris[] = {uri, nullptr};
        g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, 1));
        g_free(uri);
    } else if (answer == "cancel") {
        response = 1;
    }
    g_dbus_connection_emit_signal(connection, nullptr, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", response, &results), nullptr);
    g_variant_unref(options);
}

const GDBusInterfaceVTable kVTable = {open_file, nullptr, nullptr, {}};

void on_bus(GDBusConnection* connection, const gchar*, gpointer data) {
    g_dbus_connection_register_object(connection, "/org/freedesktop/portal/desktop",
                                      static_cast<GDBusNodeInfo*>(data)->interfaces[0], &kVTable, nullptr, nullptr,
                                      nullptr);
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
    std::ofstream(option("STANDIN_PORTAL_READY_FILE"));
}

void on_name_lost(GDBusConnection*, const gchar*, gpointer) {
    std::exit(1);
}

} // namespace

int main() {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                   on_name_lost, node, nullptr);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
