#pragma once

#include <imgui.h>
#include <imgui_internal.h>
#include <string>
#include <string_view>
#include <vector>

// What the UI tests see of a frame: each widget's rectangle and label, and each label's text, size and
// colour. Attached to a context through its TestEngine slot; without one, recording costs a pointer test.
struct RecordedItem {
    ImGuiID id = 0;
    ImRect rect;
    std::string label;     // a widget's label (with any ##suffix), or a drawn text
    float text_size = 0;   // drawn texts only
    ImU32 colour = 0;      // drawn texts only
    bool is_text = false;  // a drawn text rather than a widget
    bool disabled = false; // a widget drawn disabled
    ImGuiItemStatusFlags status = 0;
};

struct ItemRecorder {
    std::vector<RecordedItem> items;

    void attach(ImGuiContext* context);
    void clear() { items.clear(); }
    // The first widget whose label (before any "##") or full label equals `label`.
    const RecordedItem* widget(std::string_view label) const;
    // The first drawn text equal to `text`.
    const RecordedItem* text(std::string_view text) const;
    // The first drawn text containing `part`.
    const RecordedItem* text_containing(std::string_view part) const;
};

// Records a drawn text when a recorder is attached to the current context.
void record_text(std::string_view text, float size, ImU32 colour);
