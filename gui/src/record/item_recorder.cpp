// ImGui's item hooks (imgui_door) feed the UI tests' recorder, and the accessibility tree's while an assistive
// technology asks for it; otherwise no recorder is attached.
#include "record/item_recorder.hpp"

namespace {
// The recorder watching this context, or null when none is attached; every record_ function below
// then returns without doing anything.
ItemRecorder* recorder_of(const ImGuiContext* context) {
    return static_cast<ItemRecorder*>(imgui_door::item_watch(context, imgui_door::WatchKind::Recorder));
}

std::string_view visible_part(std::string_view label) {
    // ImGui hides everything from "##" on, so "Save##dialog" is shown as "Save".
    const auto hashes = label.find("##");
    return hashes == std::string_view::npos ? label : label.substr(0, hashes);
}

// The last widget (or, for `text`, the last drawn text) recorded.
RecordedItem* last_item(ItemRecorder& recorder, bool text) {
    // Searched from the newest item, so the record_ calls below annotate what was drawn just
    // before them.
    for (auto it = recorder.items.rbegin(); it != recorder.items.rend(); ++it)
        if (it->is_text == text)
            return &*it;
    return nullptr;
}

RecordedItem* last_widget() {
    ItemRecorder* recorder = recorder_of(ImGui::GetCurrentContext());
    return recorder ? last_item(*recorder, false) : nullptr;
}

imgui_door::Rect last_item_rect() {
    // The rect of the item ImGui submitted last, which record_text gives to the text it records.
    return {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
}
} // namespace

ItemRecorder::~ItemRecorder() {
    imgui_door::forget_watch(this);
}

void ItemRecorder::attach(ImGuiContext* context) {
    imgui_door::watch_items(context, imgui_door::WatchKind::Recorder, this);
}

void ItemRecorder::detach(ImGuiContext* context) {
    // Clears the watch only when this recorder is the one attached, so detaching an old recorder
    // leaves a newer one in place.
    if (imgui_door::item_watch(context, imgui_door::WatchKind::Recorder) == this)
        imgui_door::watch_items(context, imgui_door::WatchKind::Recorder, nullptr);
}

void ItemRecorder::added(const imgui_door::AddedItem& item) {
    // The item takes the section set by the latest record_section call; its label is filled in
    // afterwards by labelled.
    items.push_back({.id = item.id,
                     .rect = item.rect,
                     .disabled = item.disabled,
                     .is_window = item.is_window,
                     .section = section,
                     .in_tooltip = item.in_tooltip,
                     .in_menu = item.in_menu});
}

void ItemRecorder::labelled(ImGuiID id, const char* label, imgui_door::ItemStatus status) {
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        // The newest widget with this id gets the label, and text items are skipped even when
        // their id is equal. The label and status are also kept in known_labels by id. An id with
        // no recorded widget leaves both unchanged.
        if (it->id == id && !it->is_text) {
            it->label = label;
            it->status = status;
            known_labels[id] = {label, status};
            return;
        }
    }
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

void record_text(std::string_view text, float size, ImU32 colour) {
    if (ItemRecorder* recorder = recorder_of(ImGui::GetCurrentContext()))
        recorder->items.push_back({.rect = last_item_rect(),
                                   .label = std::string(text),
                                   .text_size = size,
                                   .colour = colour,
                                   .is_text = true,
                                   .section = recorder->section,
                                   .in_tooltip = imgui_door::in_tooltip()});
}

void record_section(ItemSection section, std::string_view name, std::uint64_t serial, bool is_error) {
    ItemRecorder* recorder = recorder_of(ImGui::GetCurrentContext());
    if (!recorder)
        return;
    // Items and texts added after this call carry this section until the next record_section.
    recorder->section = section;
    // The section's enum value indexes sections.
    RecordedSection& recorded = recorder->sections[static_cast<std::size_t>(section)];
    recorded.drawn = true;
    recorded.rect = imgui_door::current_window_rect();
    recorded.name = name;
    recorded.serial = serial;
    recorded.is_error = is_error;
}

void record_role(ItemRole role, bool selected) {
    ItemRecorder* recorder = recorder_of(ImGui::GetCurrentContext());
    if (!recorder)
        return;
    // A StateText role goes to the last recorded text, and every other role goes to the last
    // widget.
    if (RecordedItem* item = last_item(*recorder, role == ItemRole::StateText)) {
        item->role = role;
        item->selected = selected;
    }
}

void record_heading(int level) {
    ItemRecorder* recorder = recorder_of(ImGui::GetCurrentContext());
    if (!recorder)
        return;
    // The level goes to the last recorded text, not to a widget.
    if (RecordedItem* item = last_item(*recorder, true)) {
        item->role = ItemRole::Heading;
        item->heading_level = level;
    }
}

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
        // A null value marks the field as masked and leaves its recorded value as it was.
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

std::optional<std::string> take_text_request(ImGuiID id) {
    ItemRecorder* recorder = recorder_of(ImGui::GetCurrentContext());
    // A request is handed out once: it is erased here, so a later call with the same id gets
    // nothing.
    if (!recorder || recorder->text_requests.empty())
        return std::nullopt;
    auto found = recorder->text_requests.find(id);
    if (found == recorder->text_requests.end())
        return std::nullopt;
    std::string text = std::move(found->second);
    recorder->text_requests.erase(found);
    if (imgui_door::active_id() == id)
        imgui_door::release_active_control();
    return text;
}

void record_label(const char* label) {
    ItemRecorder* recorder = recorder_of(ImGui::GetCurrentContext());
    if (!recorder)
        return;
    for (auto it = recorder->items.rbegin(); it != recorder->items.rend(); ++it) {
        // Matches by ImGui's last item id; unlike labelled, it leaves the status and known_labels
        // alone.
        if (it->id == ImGui::GetItemID() && !it->is_text) {
            it->label = label;
            return;
        }
    }
}
