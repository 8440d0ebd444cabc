#pragma once

#include "imgui_door/imgui_door.hpp"

#include <imgui.h>
#include <optional>

// Tab's order as ImGui's item hooks see the controls: each navigation root window counts, frame by frame, the
// controls a focus request can land on (as ImGui's own tabbing does: not disabled, not out of navigation), and
// notes the place of the focused one the last time it was drawn. Windows are named by their id.

// Turns the counting on in the current context (it runs in ImGui's item hooks); called every frame.
void count_tab_stops();

struct TabOrder {
    int count = 0;         // controls counted in the current (or last) frame
    ImGuiID focused = 0;   // the focused control when it was last counted
    int focused_place = 0; // its place then, from 0
};
TabOrder tab_order(ImGuiID root);

// The control at `place` in `root`'s order as last counted, and its window; zeros when there is none.
struct TabStop {
    ImGuiID id = 0;
    ImGuiID window = 0;
};
TabStop tab_stop_at(ImGuiID root, int place);

// Asks ImGui to focus the control at `place` in `root`'s order, counted from the items drawn after this call.
void focus_tab_stop(ImGuiID root, int place);

// The focused control as drawn in this frame: its rectangle and its window; nothing when it was not drawn.
struct FocusedControl {
    imgui_door::Rect rect;
    ImGuiID window = 0;
};
std::optional<FocusedControl> focused_control();
