/*
 * Builds a windowless ImGui context for the tests and drives a ControlPanel through it. Each frame
 * clears the item recorder, draws the panel and renders, so the recorder then holds only what that
 * frame drew. The input helpers find an item by label in a fresh frame, queue mouse or key events
 * through ImGuiIO, and draw more frames so ImGui takes them in. The free functions build a
 * TestPanel wired to channels in place of the poller and the service watch, and feed it statuses
 * and unit states; each feed ends with collect_status, so the panel takes the value at once.
 */
#include "ui_harness.hpp"
#include "imgui_door/imgui_door.hpp"

#include "fonts/fonts.hpp"
#include "look/theme.hpp"
#include "look/units.hpp"

#include <gtest/gtest.h>
#include <stdexcept>

UiHarness::UiHarness(float pixels_per_point) : pixels_per_point_(pixels_per_point) {
    context_ = ImGui::CreateContext();
    use_pixels_per_point(pixels_per_point_);
    ImGuiIO& io = ImGui::GetIO();
    // With no ini or log file, the tests write no files and every harness starts from the same
    // layout.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = px(ImVec2(840, 640));
    // A fixed 60 Hz step keeps timing the same on every run, whatever the machine's speed.
    io.DeltaTime = 1.f / 60.f;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    if (auto fonts = load_fonts(*io.Fonts, pixels_per_point_); !fonts)
        throw std::runtime_error("fonts: " + fonts.error());
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    // The atlas must be built before the first NewFrame; with no renderer, the pixels are not used
    // past this point.
    io.Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
    apply_theme(ImGui::GetStyle());
    recorder_.attach(context_);
}

UiHarness::~UiHarness() {
    ImGui::DestroyContext(context_);
}

void UiHarness::frame(ControlPanel& panel) {
    ImGui::SetCurrentContext(context_);
    // Cleared before NewFrame, so find and focused never see items from an earlier frame.
    recorder_.clear();
    ImGui::NewFrame();
    panel.update(context_);
    ImGui::Render();
}

const RecordedItem* UiHarness::find(std::string_view label) const {
    if (const RecordedItem* item = recorder_.widget(label))
        return item;
    if (const RecordedItem* item = recorder_.text(label))
        return item;
    // This is a non-fatal failure, so the test goes on, and callers stop on the null result.
    ADD_FAILURE() << "nothing labelled \"" << label << "\" on screen";
    return nullptr;
}

void UiHarness::move_mouse_to(const RecordedItem& item) {
    // The centre of the rect: a rect from (100, 40) to (200, 60) puts the mouse at (150, 50).
    ImGui::GetIO().AddMousePosEvent((item.rect.min.x + item.rect.max.x) * 0.5f,
                                    (item.rect.min.y + item.rect.max.y) * 0.5f);
}

void UiHarness::hover(ControlPanel& panel, std::string_view label) {
    frame(panel);
    const RecordedItem* item = find(label);
    if (!item)
        return;
    move_mouse_to(*item);
    // The first frame takes the queued move; the second draws with the hover seen in the first.
    frame(panel);
    frame(panel);
}

void UiHarness::click(ControlPanel& panel, std::string_view label, ImGuiMouseButton button) {
    frame(panel); // a fresh layout: the last action may have moved things
    const RecordedItem* item = find(label);
    if (!item)
        return;
    move_mouse_to(*item);
    ImGuiIO& io = ImGui::GetIO();
    frame(panel);
    // Press and release land in separate frames, so ImGui sees a full click rather than both edges
    // at once.
    io.AddMouseButtonEvent(button, true);
    frame(panel);
    io.AddMouseButtonEvent(button, false);
    frame(panel);
}

void UiHarness::type(ControlPanel& panel, std::string_view text) {
    // Copied into a std::string, because a string_view need not end in a null character.
    ImGui::GetIO().AddInputCharactersUTF8(std::string(text).c_str());
    frame(panel);
}

void UiHarness::press(ControlPanel& panel, ImGuiKey key, bool ctrl, bool shift, bool alt) {
    ImGuiIO& io = ImGui::GetIO();
    if (ctrl)
        io.AddKeyEvent(ImGuiMod_Ctrl, true);
    if (shift)
        io.AddKeyEvent(ImGuiMod_Shift, true);
    if (alt)
        io.AddKeyEvent(ImGuiMod_Alt, true);
    // The modifiers are queued before the key, so the key event sees them held; they are released
    // after it, in reverse order.
    io.AddKeyEvent(key, true);
    frame(panel);
    io.AddKeyEvent(key, false);
    if (alt)
        io.AddKeyEvent(ImGuiMod_Alt, false);
    if (shift)
        io.AddKeyEvent(ImGuiMod_Shift, false);
    if (ctrl)
        io.AddKeyEvent(ImGuiMod_Ctrl, false);
    frame(panel);
}

std::string UiHarness::focused() const {
    const ImGuiID id = imgui_door::focused_id();
    // An id of 0 means nothing has the focus.
    if (id == 0)
        return {};
    for (const RecordedItem& item : recorder_.items)
        if (!item.is_text && item.id == id)
            return item.label;
    // Something has the focus, but it was not drawn in the last recorded frame.
    return "(not drawn)";
}

ProbeResult probe_result(const ControlPanel& panel, DriverStatus status) {
    return ProbeResult{.status = std::move(status),
                       .started_at = std::chrono::steady_clock::now(),
                       .address = {panel.config.driver_host, panel.config.driver_port, panel.config.driver_binary}};
}

void take_status(TestPanel& test, DriverStatus status) {
    test.sender.send(probe_result(test.panel, std::move(status)));
    test.panel.collect_status();
}

void take_unit(TestPanel& test, ServiceState state) {
    UnitState unit;
    unit.installed = state != ServiceState::NotInstalled;
    // Starting and Restarting both map to "activating"; sub_state below sets Restarting apart. Any
    // other state, such as Stopped, maps to "inactive".
    unit.active_state = state == ServiceState::Running      ? "active"
                        : state == ServiceState::Starting   ? "activating"
                        : state == ServiceState::Restarting ? "activating"
                        : state == ServiceState::Stopping   ? "deactivating"
                        : state == ServiceState::Failed     ? "failed"
                                                            : "inactive";
    unit.sub_state = state == ServiceState::Restarting ? "auto-restart" : "";
    test.units.send(unit);
    test.panel.collect_status();
}

TestPanel make_test_panel(const DriverConfig& config) {
    StatusChannel channel = make_status_channel();
    AddressChannel addresses = make_address_channel();
    Channel<UnitState> units = make_channel<UnitState>();
    // Members are built in declaration order, so panel copies channel.sender into status_tx before
    // sender moves it out.
    TestPanel test{.panel = {.config = config,
                             .status_rx = std::move(channel.receiver),
                             .address_tx = std::move(addresses.sender),
                             .status_tx = channel.sender,
                             .unit_rx = std::move(units.receiver)},
                   .sender = std::move(channel.sender),
                   .addresses = std::move(addresses.receiver),
                   .units = std::move(units.sender)};
    test.panel.driver.address_changed("http://" + config.driver_host + ":" + std::to_string(config.driver_port),
                                      DriverState::Clock::time_point{});
    test.panel.saved_config = config; // as loaded: no unsaved edits
    test.panel.config_directory = config_dir();
    test.panel.timings.restart_pause = std::chrono::milliseconds(50); // nothing the tests check waits on it
    // A default-constructed expected holds an empty optional: the picker succeeds with no path
    // chosen.
    test.panel.pick_file = [](const std::string&) { return std::expected<std::optional<std::string>, std::string>{}; };
    // Both lambdas share test.primary, so text set here is what get_primary_selection returns.
    test.panel.set_primary_selection = [primary = test.primary](const std::string& text) { *primary = text; };
    test.panel.get_primary_selection = [primary = test.primary] { return *primary; };
    return test;
}
