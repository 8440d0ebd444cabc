// A stand-in for the desktop's accessibility bus launcher, as far as the panel asks it: on the session bus of its
// environment (DBUS_SESSION_BUS_ADDRESS) it owns org.a11y.Bus and serves org.a11y.Status on /org/a11y/bus, with the
// two writable booleans IsEnabled and ScreenReaderEnabled; a change of either is signalled with PropertiesChanged,
// as the launcher does.
//
// Options, through environment variables:
//   STANDIN_A11Y_ENABLED     "true": IsEnabled starts true (false otherwise)
//   STANDIN_A11Y_READY_FILE  written (empty) once the name is owned
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <systemd/sd-bus.h>

namespace {

bool is_enabled = false, screen_reader_enabled = false;

bool& flag_named(const char* property) {
    return std::strcmp(property, "IsEnabled") == 0 ? is_enabled : screen_reader_enabled;
}

int get_flag(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", static_cast<int>(flag_named(property)));
}

int set_flag(sd_bus* bus, const char* path, const char* interface, const char* property, sd_bus_message* value, void*,
             sd_bus_error*) {
    int flag = 0;
    const int r = sd_bus_message_read(value, "b", &flag);
    if (r < 0)
        return r;
    flag_named(property) = flag != 0;
    return sd_bus_emit_properties_changed(bus, path, interface, property, nullptr);
}

const sd_bus_vtable kStatus[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_WRITABLE_PROPERTY("IsEnabled", "b", get_flag, set_flag, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_WRITABLE_PROPERTY("ScreenReaderEnabled", "b", get_flag, set_flag, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END,
};

} // namespace

int main() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) {
        std::fprintf(stderr, "standin-a11y-status: no session bus\n");
        return 1;
    }
    const char* enabled = std::getenv("STANDIN_A11Y_ENABLED");
    is_enabled = enabled && std::strcmp(enabled, "true") == 0;
    if (sd_bus_add_object_vtable(bus, nullptr, "/org/a11y/bus", "org.a11y.Status", kStatus, nullptr) < 0 ||
        sd_bus_request_name(bus, "org.a11y.Bus", 0) < 0) {
        std::fprintf(stderr, "standin-a11y-status: cannot serve org.a11y.Bus\n");
        return 1;
    }
    if (const char* ready = std::getenv("STANDIN_A11Y_READY_FILE"))
        if (FILE* file = std::fopen(ready, "w"))
            std::fclose(file);
    for (;;) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0)
            return 0; // the bus went away
        if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0)
            return 0;
    }
}
