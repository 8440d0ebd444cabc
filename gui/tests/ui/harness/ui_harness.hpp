#pragma once

#include "app/control_panel.hpp"
#include "record/item_recorder.hpp"

#include <imgui.h>
#include <memory>
#include <string>
#include <string_view>

// Drives the real pages in an ImGui context without a window: the real font atlas, mouse and keyboard
// fed through ImGuiIO, widgets found by label through the item recorder. The window is 840 × 640 points, laid out
// in pixels at `pixels_per_point`.
class UiHarness {
public:
    explicit UiHarness(float pixels_per_point = 1.f);
    ~UiHarness();
    UiHarness(const UiHarness&) = delete;
    UiHarness& operator=(const UiHarness&) = delete;

    ImGuiContext* context() const { return context_; }
    const ItemRecorder& items() const { return recorder_; }

    // One frame of the panel; the recorder then holds what it drew.
    void frame(ControlPanel& panel);
    // The widget with this label, else the drawn text; fails the test when neither is on screen.
    const RecordedItem* find(std::string_view label) const;
    // Draws a fresh frame, moves the mouse over the item, presses and releases the button (four frames).
    void click(ControlPanel& panel, std::string_view label, ImGuiMouseButton button = ImGuiMouseButton_Left);
    void hover(ControlPanel& panel, std::string_view label);
    // Types UTF-8 text into the focused field (one frame).
    void type(ControlPanel& panel, std::string_view text);
    // Presses and releases a key, with Ctrl, Shift or Alt held when asked (two frames).
    void press(ControlPanel& panel, ImGuiKey key, bool ctrl = false, bool shift = false, bool alt = false);
    // The label of the control that has the keyboard focus, empty when none has.
    std::string focused() const;

private:
    void move_mouse_to(const RecordedItem& item);
    float pixels_per_point_;
    ImGuiContext* context_ = nullptr;
    ItemRecorder recorder_;
};

// A panel built without the poller and the service query; statuses are fed through `sender`, and the addresses it
// sends the poller wait in `addresses`. The desktop's
// PRIMARY selection is the text `primary` points to.
struct TestPanel {
    ControlPanel panel;
    StatusSender sender;
    // What the panel sends the poller: each saved address.
    AddressReceiver addresses;
    // The unit's states, as the watch on the service manager sends them.
    ChannelSender<UnitState> units;
    std::shared_ptr<std::string> primary = std::make_shared<std::string>();
};
TestPanel make_test_panel(const DriverConfig& config = {});
// A probe result for the panel's configured address, stamped now, as the poller sends it.
ProbeResult probe_result(const ControlPanel& panel, DriverStatus status);
// Sends that result and takes it, as the window does when the poller wakes it.
void take_status(TestPanel& test, DriverStatus status);
// The unit's state as the service manager would report it, taken at once.
void take_unit(TestPanel& test, ServiceState state);
