#include "a11y/accessibility.hpp"

#include "imgui_door/imgui_door.hpp"
#include "platform/session_bus.hpp"

#include <atomic>
#include <cstdlib>
#include <dbus/dbus.h>
#include <dlfcn.h>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace a11y {

struct Accessibility::Shared {
    std::function<void()> wake;
    std::atomic<Bridge*> bridge{nullptr};
    std::atomic<bool> wanted{false};           // the bus says an assistive technology wants the tree
    std::atomic<bool> requests_waiting{false}; // the module holds requests
};

namespace {

constexpr const char* kModuleName = "libvexora-panel-a11y.so";

// libdbus, opened only by the watching thread: the program does not link it.
struct Dbus {
    void* library = nullptr;
#define PANEL_DBUS_FUNCTION(name) decltype(&::name) name = nullptr
    PANEL_DBUS_FUNCTION(dbus_error_init);
    PANEL_DBUS_FUNCTION(dbus_error_free);
    PANEL_DBUS_FUNCTION(dbus_connection_open_private);
    PANEL_DBUS_FUNCTION(dbus_connection_set_exit_on_disconnect);
    PANEL_DBUS_FUNCTION(dbus_bus_register);
    PANEL_DBUS_FUNCTION(dbus_bus_add_match);
    PANEL_DBUS_FUNCTION(dbus_message_new_method_call);
    PANEL_DBUS_FUNCTION(dbus_message_append_args);
    PANEL_DBUS_FUNCTION(dbus_message_set_auto_start);
    PANEL_DBUS_FUNCTION(dbus_connection_send_with_reply_and_block);
    PANEL_DBUS_FUNCTION(dbus_message_unref);
    PANEL_DBUS_FUNCTION(dbus_message_iter_init);
    PANEL_DBUS_FUNCTION(dbus_message_iter_get_arg_type);
    PANEL_DBUS_FUNCTION(dbus_message_iter_recurse);
    PANEL_DBUS_FUNCTION(dbus_message_iter_get_basic);
    PANEL_DBUS_FUNCTION(dbus_connection_read_write);
    PANEL_DBUS_FUNCTION(dbus_connection_pop_message);
    PANEL_DBUS_FUNCTION(dbus_message_is_signal);
#undef PANEL_DBUS_FUNCTION

    bool open() {
        library = dlopen("libdbus-1.so.3", RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return false;
        bool complete = true;
        auto find = [&](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(library, name));
            complete = complete && function;
        };
        find(dbus_error_init, "dbus_error_init");
        find(dbus_error_free, "dbus_error_free");
        find(dbus_connection_open_private, "dbus_connection_open_private");
        find(dbus_connection_set_exit_on_disconnect, "dbus_connection_set_exit_on_disconnect");
        find(dbus_bus_register, "dbus_bus_register");
        find(dbus_bus_add_match, "dbus_bus_add_match");
        find(dbus_message_new_method_call, "dbus_message_new_method_call");
        find(dbus_message_append_args, "dbus_message_append_args");
        find(dbus_message_set_auto_start, "dbus_message_set_auto_start");
        find(dbus_connection_send_with_reply_and_block, "dbus_connection_send_with_reply_and_block");
        find(dbus_message_unref, "dbus_message_unref");
        find(dbus_message_iter_init, "dbus_message_iter_init");
        find(dbus_message_iter_get_arg_type, "dbus_message_iter_get_arg_type");
        find(dbus_message_iter_recurse, "dbus_message_iter_recurse");
        find(dbus_message_iter_get_basic, "dbus_message_iter_get_basic");
        find(dbus_connection_read_write, "dbus_connection_read_write");
        find(dbus_connection_pop_message, "dbus_connection_pop_message");
        find(dbus_message_is_signal, "dbus_message_is_signal");
        return complete;
    }
};

bool bridge_refused() {
    const char* no_bridge = std::getenv("NO_AT_BRIDGE");
    return no_bridge && std::atoi(no_bridge) == 1;
}

// One boolean property of org.a11y.Status, false when the accessibility bus launcher does not answer. The call
// never starts the launcher: a desktop without one has no assistive technology.
bool status_property(Dbus& dbus, DBusConnection* connection, const char* property) {
    DBusMessage* call =
        dbus.dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get");
    if (!call)
        return false;
    const char* interface = "org.a11y.Status";
    dbus.dbus_message_append_args(call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
    dbus.dbus_message_set_auto_start(call, false);
    DBusError error;
    dbus.dbus_error_init(&error);
    DBusMessage* reply = dbus.dbus_connection_send_with_reply_and_block(connection, call, 5000, &error);
    dbus.dbus_message_unref(call);
    dbus.dbus_error_free(&error);
    if (!reply)
        return false;
    bool value = false;
    DBusMessageIter iter, variant;
    if (dbus.dbus_message_iter_init(reply, &iter) && dbus.dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_VARIANT) {
        dbus.dbus_message_iter_recurse(&iter, &variant);
        if (dbus.dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_BOOLEAN) {
            dbus_bool_t flag = false;
            dbus.dbus_message_iter_get_basic(&variant, &flag);
            value = flag;
        }
    }
    dbus.dbus_message_unref(reply);
    return value;
}

// The ATK module: beside the program (a build tree), else in ../lib/vexora-panel/modules (an installed one; a
// folder below lib/vexora-panel keeps the package's scripts from running ldconfig for a private module).
Bridge* start_module(void (*wake)(void*), void* wake_data) {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return nullptr;
    const std::filesystem::path directory = program.parent_path();
    for (const std::filesystem::path& candidate :
         {directory / kModuleName, directory / ".." / "lib" / "vexora-panel" / "modules" / kModuleName}) {
        if (!std::filesystem::exists(candidate, error))
            continue;
        void* module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module)
            return nullptr;
        auto start = reinterpret_cast<StartFunction>(dlsym(module, kStartSymbol));
        return start ? start("Vexora Driver", wake, wake_data) : nullptr;
    }
    return nullptr;
}

void on_requests(void* data) {
    auto& shared = **static_cast<std::shared_ptr<Accessibility::Shared>*>(data);
    shared.requests_waiting = true;
    if (shared.wake)
        shared.wake();
}

// Follows org.a11y.Status on the session bus: whenever an assistive technology wants the tree, the module is
// loaded (once) and frames record it; when none does any more, frames stop recording. Ends with the bus.
void watch(std::shared_ptr<Accessibility::Shared> shared) {
    Dbus dbus;
    if (!dbus.open())
        return;
    const std::optional<std::string> address = session_bus_address();
    if (!address)
        return;
    DBusError error;
    dbus.dbus_error_init(&error);
    DBusConnection* connection = dbus.dbus_connection_open_private(address->c_str(), &error);
    dbus.dbus_error_free(&error);
    if (!connection)
        return;
    dbus.dbus_connection_set_exit_on_disconnect(connection, false);
    dbus.dbus_error_init(&error);
    const bool registered = dbus.dbus_bus_register(connection, &error);
    dbus.dbus_error_free(&error);
    if (!registered)
        return; // the connection is left open: closing it needs more of libdbus, and the thread ends here
    // Changes of the status, and the launcher appearing (a desktop starting its accessibility bus late).
    dbus.dbus_bus_add_match(connection,
                            "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
                            "path='/org/a11y/bus',arg0='org.a11y.Status'",
                            nullptr);
    dbus.dbus_bus_add_match(connection,
                            "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                            "member='NameOwnerChanged',arg0='org.a11y.Bus'",
                            nullptr);
    bool module_tried = false;
    for (;;) {
        const bool wanted =
            status_property(dbus, connection, "IsEnabled") || status_property(dbus, connection, "ScreenReaderEnabled");
        if (wanted && !module_tried) {
            module_tried = true;
            // The module lives as long as the process; so does this reference of its wake-up data.
            if (Bridge* bridge = start_module(on_requests, new std::shared_ptr<Accessibility::Shared>(shared)))
                shared->bridge.store(bridge, std::memory_order_release);
        }
        const bool was_wanted = shared->wanted.exchange(wanted);
        if (wanted != was_wanted && shared->wake)
            shared->wake();
        // Sleeps until one of the signals above arrives; ends when the bus goes away.
        bool changed = false;
        while (!changed) {
            if (!dbus.dbus_connection_read_write(connection, -1))
                return;
            while (DBusMessage* message = dbus.dbus_connection_pop_message(connection)) {
                changed =
                    changed ||
                    dbus.dbus_message_is_signal(message, "org.freedesktop.DBus.Properties", "PropertiesChanged") ||
                    dbus.dbus_message_is_signal(message, "org.freedesktop.DBus", "NameOwnerChanged");
                dbus.dbus_message_unref(message);
            }
        }
    }
}

} // namespace

Accessibility::Accessibility(std::function<void()> wake) : shared_(std::make_shared<Shared>()) {
    shared_->wake = std::move(wake);
}

Accessibility::~Accessibility() = default;

void Accessibility::start_watching() {
    if (bridge_refused())
        return;
    std::thread(watch, shared_).detach();
}

void Accessibility::begin_frame(ImGuiContext* context) {
    Bridge* bridge = shared_->bridge.load(std::memory_order_acquire);
    if (!bridge || !shared_->wanted.load()) {
        if (attached_) { // no assistive technology any more: frames go back to recording nothing
            recorder_.detach(attached_);
            attached_ = nullptr;
            requests_.clear();
        }
        return;
    }
    if (attached_ != context) {
        recorder_.attach(context);
        attached_ = context;
    }
    recorder_.clear();
    recorder_.text_requests.clear();
    if (shared_->requests_waiting.exchange(false))
        for (Request& request : bridge->take_requests())
            requests_.push_back(std::move(request));
    // One activation per frame (ImGui activates one item at a time); texts all at once. A request for a widget
    // the last frame did not draw is dropped: it never reaches another control.
    bool activated = false;
    while (!requests_.empty()) {
        Request& request = requests_.front();
        if (!drawn_widgets_.contains(request.widget)) {
            requests_.pop_front();
            continue;
        }
        if (request.kind == Request::Kind::SetText) {
            recorder_.text_requests[request.widget] = std::move(request.text);
        } else {
            if (activated)
                break;
            ImGui::SetCurrentContext(context);
            imgui_door::activate_control(request.widget);
            activated = true;
        }
        requests_.pop_front();
    }
    if (!requests_.empty() && shared_->wake)
        shared_->wake();
}

void Accessibility::end_frame(ImGuiContext* context, const FrameView& view) {
    if (attached_ != context)
        return;
    drawn_widgets_.clear();
    for (const RecordedItem& item : recorder_.items)
        if (!item.is_text && !item.label.empty())
            drawn_widgets_.insert(item.id);
    recorder_.text_requests.clear(); // texts for fields this frame did not draw are dropped
    if (Bridge* bridge = shared_->bridge.load(std::memory_order_acquire))
        bridge->publish(build_tree(recorder_, view));
}

Accessibility::Pause::Pause(Accessibility& owner) : bridge(owner.shared_->bridge.load(std::memory_order_acquire)) {
    if (bridge)
        bridge->pause();
}

Accessibility::Pause::~Pause() {
    if (bridge)
        bridge->resume();
}

void Accessibility::shutdown() {
    if (Bridge* bridge = shared_->bridge.load(std::memory_order_acquire))
        bridge->shutdown();
}

} // namespace a11y
