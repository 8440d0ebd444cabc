// ImGui's item hooks (built with IMGUI_ENABLE_TEST_ENGINE) count Tab's order, and feed the UI tests' recorder and
// the accessibility tree's while an assistive technology asks for it; otherwise no recorder is attached.
#include "look/item_recorder.hpp"

#include "look/tab_order.hpp"

#include <cstdarg>

namespace {
// Null when there is no context or no recorder; the hooks then record nothing, though ItemAdd
// still counts tab stops.
ItemRecorder* recorder_of(ImGuiContext* context) {
    return context ? static_cast<ItemRecorder*>(context->TestEngine) : nullptr;
}

std::string_view visible_part(std::string_view label) {
    const auto hashes = label.find("##");
    return hashes == std::string_view::npos ? label : label.substr(0, hashes);
}

// Only the window being drawn now is checked, and CurrentWindow may be null between windows.
bool in_tooltip(const ImGuiContext* context) {
    return context->CurrentWindow && (context->CurrentWindow->Flags & ImGuiWindowFlags_Tooltip);
}

// A pop-up menu: a pop-up window that is neither a tooltip nor a modal question.
bool in_menu(const ImGuiContext* context) {
    // As with in_tooltip, only the current window's own flags count; a child window inside a menu
    // is not seen as in it.
    const ImGuiWindow* window = context->CurrentWindow;
    return window && (window->Flags & ImGuiWindowFlags_Popup) &&
           !(window->Flags & (ImGuiWindowFlags_Modal | ImGuiWindowFlags_Tooltip));
}

// The last widget (or, for `text`, the last drawn text) recorded.
RecordedItem* last_item(ItemRecorder& recorder, bool text) {
    // Newest first; with `text` false it also returns windows, which are recorded as widgets
    // without item data. Empty lists give null.
    for (auto it = recorder.items.rbegin(); it != recorder.items.rend(); ++it)
        if (it->is_text == text)
            return &*it;
    return nullptr;
}

RecordedItem* last_widget() {
    ItemRecorder* recorder = recorder_of(ImGui::GetCurrentContext());
    return recorder ? last_item(*recorder, false) : nullptr;
}
} // namespace

// Windows register themselves too, without item data.
void ImGuiTestEngineHook_ItemAdd(ImGuiContext* context, ImGuiID id, const ImRect& bb, const ImGuiLastItemData* data) {
    // Tab counting runs whether or not a recorder is attached; windows come without item data and
    // are never counted.
    if (data)
        count_tab_stop(*context, id, *data);
    // Each item takes the section set by the latest record_section call, so sections must be
    // recorded before their items are drawn.
    if (ItemRecorder* recorder = recorder_of(context); recorder && id != 0)
        recorder->items.push_back({.id = id,
                                   .rect = bb,
                                   .disabled = data && (data->InFlags & ImGuiItemFlags_Disabled) != 0,
                                   .is_window = data == nullptr,
                                   .section = recorder->section,
                                   .in_tooltip = in_tooltip(context),
                                   .in_menu = in_menu(context)});
}

void ImGuiTestEngineHook_ItemInfo(ImGuiContext* context, ImGuiID id, const char* label, ImGuiItemStatusFlags flags) {
    ItemRecorder* recorder = recorder_of(context);
    if (!recorder || !label)
        return;
    for (auto it = recorder->items.rbegin(); it != recorder->items.rend(); ++it) {
        if (it->id == id && !it->is_text) {
            it->label = label;
            it->status = flags;
            // Keyed by id, so a later label for the same id replaces the earlier one.
            recorder->known_labels[id] = {label, flags};
            return;
        }
    }
}

void ImGuiTestEngineHook_Log(ImGuiContext*, const char*, ...) {}

const char* ImGuiTestEngine_FindItemDebugLabel(ImGuiContext*, ImGuiID) {
    return nullptr;
}

// TestEngineHookItems switches on the item hooks that feed both the recorder and the tab count.
void ItemRecorder::attach(ImGuiContext* context) {
    context->TestEngine = this;
    context->TestEngineHookItems = true;
}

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

// Drawn texts get the section and tooltip marks but never in_menu, which stays false for them.
void record_text(std::string_view text, float size, ImU32 colour) {
    ImGuiContext* context = ImGui::GetCurrentContext();
    if (ItemRecorder* recorder = recorder_of(context))
        recorder->items.push_back({.rect = context->LastItemData.Rect,
                                   .label = std::string(text),
                                   .text_size = size,
                                   .colour = colour,
                                   .is_text = true,
                                   .section = recorder->section,
                                   .in_tooltip = in_tooltip(context)});
}

// Besides describing the section, this sets the section every later item is filed under, until the
// next call.
void record_section(ItemSection section, std::string_view name, std::uint64_t serial, bool is_error) {
    ImGuiContext* context = ImGui::GetCurrentContext();
    ItemRecorder* recorder = recorder_of(context);
    if (!recorder)
        return;
    recorder->section = section;
    // Sections are indexed by the enum's value, and an entry records the latest call for that
    // section.
    RecordedSection& recorded = recorder->sections[static_cast<std::size_t>(section)];
    recorded.drawn = true;
    // Outside a window the rectangle is left empty.
    recorded.rect = context->CurrentWindow ? context->CurrentWindow->Rect() : ImRect();
    recorded.name = name;
    recorded.serial = serial;
    recorded.is_error = is_error;
}

void record_role(ItemRole role, bool selected) {
    ItemRecorder* recorder = recorder_of(ImGui::GetCurrentContext());
    if (!recorder)
        return;
    // The state-text role goes to the last drawn text, as status_badge does after its label; every
    // other role goes to the last widget.
    if (RecordedItem* item = last_item(*recorder, role == ItemRole::StateText)) {
        item->role = role;
        item->selected = selected;
    }
}

void record_heading(int level) {
    ItemRecorder* recorder = recorder_of(ImGui::GetCurrentContext());
    if (!recorder)
        return;
    // A heading is always the last drawn text, as page_title (level 1) and section_heading (level
    // 2) produce.
    if (RecordedItem* item = last_item(*recorder, true)) {
        item->role = ItemRole::Heading;
        item->heading_level = level;
    }
}

// With no widget recorded yet, the name and the hint below are dropped.
void record_name(std::string_view name) {
    if (RecordedItem* item = last_widget())
        item->name = name;
}

void record_hint(std::string_view text) {
    if (RecordedItem* item = last_widget())
        item->hint = text;
}

void record_field(std::string_view label, const std::string* value, const char* hint) {
    if (RecordedItem* item = last_widget()) {
        item->is_field = true;
        item->field_label = label;
        // A null value marks the field masked and leaves any earlier value untouched; a null hint
        // leaves the placeholder as it was.
        item->masked = value == nullptr;
        if (value)
            item->value = *value;
        if (hint)
            item->placeholder = hint;
    }
}

void record_read_only_lines() {
    if (RecordedItem* item = last_widget())
        item->read_only_lines = true;
}

void record_number(std::uint64_t maximum) {
    if (RecordedItem* item = last_widget()) {
        item->is_number = true;
        item->maximum = maximum;
    }
}

// A text request is used once: it is erased when taken, and if the field is being edited it is
// deactivated first.
std::optional<std::string> take_text_request(ImGuiID id) {
    ItemRecorder* recorder = recorder_of(ImGui::GetCurrentContext());
    if (!recorder || recorder->text_requests.empty())
        return std::nullopt;
    auto found = recorder->text_requests.find(id);
    if (found == recorder->text_requests.end())
        return std::nullopt;
    std::string text = std::move(found->second);
    recorder->text_requests.erase(found);
    if (ImGui::GetActiveID() == id)
        ImGui::ClearActiveID();
    return text;
}

// Widgets drawn with atlas_label report the atlas's text to ItemInfo; this puts back the text the
// caller passed, so the tests find widgets by their real labels.
void record_label(const char* label) {
    ImGuiContext* context = ImGui::GetCurrentContext();
    ItemRecorder* recorder = recorder_of(context);
    if (!recorder)
        return;
    for (auto it = recorder->items.rbegin(); it != recorder->items.rend(); ++it) {
        // Matched by the last item's id, newest first; drawn texts are skipped, and nothing
        // changes when no widget has that id.
        if (it->id == context->LastItemData.ID && !it->is_text) {
            it->label = label;
            return;
        }
    }
}
