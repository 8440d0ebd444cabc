// ImGui's item hooks (built with IMGUI_ENABLE_TEST_ENGINE) feed the UI tests' recorder; the program itself
// never attaches one, so there they return at once.
#include "look/item_recorder.hpp"

#include <cstdarg>

namespace {
// The TestEngine slot holds the recorder that attach stored there, so a null context or a context
// with no recorder yields null and every hook below returns without work.
ItemRecorder* recorder_of(ImGuiContext* context) {
    return context ? static_cast<ItemRecorder*>(context->TestEngine) : nullptr;
}

// The text before the first "##": "Save##dialog" gives "Save", "##x" gives an empty view, and a
// label without "##" comes back whole.
std::string_view visible_part(std::string_view label) {
    const auto hashes = label.find("##");
    return hashes == std::string_view::npos ? label : label.substr(0, hashes);
}
} // namespace

void ImGuiTestEngineHook_ItemAdd(ImGuiContext* context, ImGuiID id, const ImRect& bb, const ImGuiLastItemData* data) {
    // Items with id 0 are not kept, and the disabled flag is read only when ImGui passes item
    // data.
    if (ItemRecorder* recorder = recorder_of(context); recorder && id != 0)
        recorder->items.push_back(
            {.id = id, .rect = bb, .disabled = data && (data->InFlags & ImGuiItemFlags_Disabled) != 0});
}

void ImGuiTestEngineHook_ItemInfo(ImGuiContext* context, ImGuiID id, const char* label, ImGuiItemStatusFlags flags) {
    ItemRecorder* recorder = recorder_of(context);
    if (!recorder || !label)
        return;
    // Newest first, because ImGui reports an item's label after adding it, so the matching entry
    // is near the end; drawn texts are skipped, and a label whose id matches no widget is dropped.
    for (auto it = recorder->items.rbegin(); it != recorder->items.rend(); ++it) {
        if (it->id == id && !it->is_text) {
            it->label = label;
            it->status = flags;
            return;
        }
    }
}

// The build needs these two hooks defined; neither records anything, and no debug label is ever
// offered.
void ImGuiTestEngineHook_Log(ImGuiContext*, const char*, ...) {}

const char* ImGuiTestEngine_FindItemDebugLabel(ImGuiContext*, ImGuiID) {
    return nullptr;
}

// Setting TestEngineHookItems is what makes ImGui call the item hooks at all, so attach must run
// before the frames to be recorded.
void ItemRecorder::attach(ImGuiContext* context) {
    context->TestEngine = this;
    context->TestEngineHookItems = true;
}

// Entries are checked in drawing order, so the first matching widget wins when two share a visible
// label.
const RecordedItem* ItemRecorder::widget(std::string_view label) const {
    for (const auto& item : items)
        if (!item.is_text && (item.label == label || visible_part(item.label) == label))
            return &item;
    return nullptr;
}

const RecordedItem* ItemRecorder::text(std::string_view wanted) const {
    for (const auto& item : items)
        if (item.is_text && item.label == wanted)
            return &item;
    return nullptr;
}

const RecordedItem* ItemRecorder::text_containing(std::string_view part) const {
    for (const auto& item : items)
        if (item.is_text && item.label.find(part) != std::string::npos)
            return &item;
    return nullptr;
}

// The rectangle is the last item's, so this must run right after the text is drawn; the entry
// keeps id 0, so ItemInfo never renames it.
void record_text(std::string_view text, float size, ImU32 colour) {
    ImGuiContext* context = ImGui::GetCurrentContext();
    if (ItemRecorder* recorder = recorder_of(context))
        recorder->items.push_back({.rect = context->LastItemData.Rect,
                                   .label = std::string(text),
                                   .text_size = size,
                                   .colour = colour,
                                   .is_text = true});
}
