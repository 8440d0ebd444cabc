#include "a11y/accessibility.hpp"

#include "imgui_door/imgui_door.hpp"
#include "platform/bus_handles.hpp"
#include "platform/desktop_bus.hpp"
#include "platform/shared_library.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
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

// How long the accessibility bus launcher may take to answer.
constexpr std::uint64_t kStatusTimeoutUs = 5'000'000;

// The module's entry point, looked up by name.
struct ModuleFunctions {
    StartFunction start = nullptr;
    template <typename Find> void bind(Find&& find) { find(start, kStartSymbol); }
};

bool bridge_refused() {
    const char* no_bridge = std::getenv("NO_AT_BRIDGE");
    return no_bridge && std::atoi(no_bridge) == 1;
}

// One boolean property of org.a11y.Status, false when the accessibility bus launcher does not answer. The call
// never starts the launcher: a desktop without one has no assistive technology.
bool status_property(sd_bus* bus, const char* property) {
    sd_bus_message* raw_call = nullptr;
    if (sd_bus_message_new_method_call(bus, &raw_call, "org.a11y.Bus", "/org/a11y/bus",
                                       "org.freedesktop.DBus.Properties", "Get") < 0)
        return false;
    const MessagePtr call(raw_call);
    if (sd_bus_message_set_auto_start(call.get(), 0) < 0 ||
        sd_bus_message_append(call.get(), "ss", "org.a11y.Status", property) < 0)
        return false;
    BusError error;
    sd_bus_message* raw_reply = nullptr;
    if (sd_bus_call(bus, call.get(), kStatusTimeoutUs, &error.error, &raw_reply) < 0)
        return false;
    const MessagePtr reply(raw_reply);
    int value = 0;
    return sd_bus_message_read(reply.get(), "v", "b", &value) > 0 && value != 0;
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
        auto module = load_library<ModuleFunctions>(candidate.string());
        if (!module)
            return nullptr;
        module->library.keep_loaded(); // its threads serve the accessibility bus for the rest of the process
        return module->functions.start("Vexora Driver", wake, wake_data);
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
    const BusPtr bus = connect_session_bus();
    if (!bus)
        return;
    // Changes of the status, and the launcher appearing (a desktop starting its accessibility bus late).
    bool changed = false;
    const auto on_signal = [](sd_bus_message*, void* data, sd_bus_error*) {
        *static_cast<bool*>(data) = true;
        return 0;
    };
    if (sd_bus_add_match(bus.get(), nullptr,
                         "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
                         "path='/org/a11y/bus',arg0='org.a11y.Status'",
                         on_signal, &changed) < 0 ||
        sd_bus_add_match(bus.get(), nullptr,
                         "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                         "member='NameOwnerChanged',arg0='org.a11y.Bus'",
                         on_signal, &changed) < 0)
        return;
    bool module_tried = false;
    for (;;) {
        changed = false; // a signal that comes while the status is read makes it read again
        const bool wanted =
            status_property(bus.get(), "IsEnabled") || status_property(bus.get(), "ScreenReaderEnabled");
        if (wanted && !module_tried) {
            module_tried = true;
            // A module that starts lives as long as the process; so does this reference of its wake-up data.
            auto wake_data = std::make_unique<std::shared_ptr<Accessibility::Shared>>(shared);
            if (Bridge* bridge = start_module(on_requests, wake_data.get())) {
                (void)wake_data.release();
                shared->bridge.store(bridge, std::memory_order_release);
            }
        }
        const bool was_wanted = shared->wanted.exchange(wanted);
        if (wanted != was_wanted && shared->wake)
            shared->wake();
        // Sleeps until one of the signals above arrives; ends when the bus goes away.
        while (!changed) {
            const int processed = sd_bus_process(bus.get(), nullptr);
            if (processed < 0)
                return;
            if (processed == 0 && sd_bus_wait(bus.get(), UINT64_MAX) < 0)
                return;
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

bool Accessibility::technology_wanted() const {
    return shared_->wanted.load();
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
    if (Bridge* bridge = shared_->bridge.load(std::memory_order_acquire)) {
        Tree tree = build_tree(recorder_, view);
        pages_.keep_left_page(tree);
        bridge->publish(std::move(tree));
    }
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
