/*
 * Counts, frame by frame, the controls that take part in tab navigation, and stores their order,
 * plus the focused control's place and rectangle, in the ImGui state storage of each navigation
 * root window. count_tab_stops registers one TabCounter as the item watch of the current context,
 * and its added hook runs for each item drawn. tab_order, tab_stop_at and focused_control read the
 * same keys back from that storage. They therefore see the current frame's count as far as it has
 * been drawn, or else the last frame's.
 */
#include "record/tab_order.hpp"

namespace {
// Entries of the navigation root's state storage.
ImGuiID key(const char* name) {
    // Each name hashes to a fixed storage key, so the writer in TabCounter::added and the readers
    // below find the same entries.
    return imgui_door::hash_text(name);
}

// Counts each control added to a window in its navigation root's storage.
class TabCounter final : public imgui_door::ItemWatch {
public:
    void added(const imgui_door::AddedItem& item) override;
    // Labels play no part in the order, so this hook does nothing.
    void labelled(ImGuiID, const char*, imgui_door::ItemStatus) override {}
};

void TabCounter::added(const imgui_door::AddedItem& item) {
    // Only items marked as tab stops get a place.
    if (!item.tab_stop)
        return;
    ImGuiStorage* root = imgui_door::window_storage(item.root);
    // A root without storage gets nothing recorded.
    if (!root)
        return;
    ImGuiStorage& storage = *root;
    // Static, so the names are hashed once, on the first control counted.
    static const ImGuiID frame_key = key("tab order frame"), count_key = key("tab order count"),
                         focused_key = key("tab order focused"), place_key = key("tab order focused place");
    int count = storage.GetInt(count_key);
    // The first tab stop of a new frame finds another frame number (or -1 when none was stored),
    // so the count restarts at 0; entries for places beyond the new count are left as they were
    // but lie outside it.
    if (storage.GetInt(frame_key, -1) != item.frame) {
        storage.SetInt(frame_key, item.frame);
        count = 0;
    }
    // Which control, in which window, holds each place: the focus can go to one at once, by its place.
    storage.SetInt(imgui_door::hash_bytes(&count, sizeof count, key("tab order id")), static_cast<int>(item.id));
    storage.SetInt(imgui_door::hash_bytes(&count, sizeof count, key("tab order window")),
                   static_cast<int>(item.window));
    // The focused control takes the count before it is raised: the third tab stop drawn is noted
    // at place 2.
    if (item.id == imgui_door::focused_id()) {
        // Where the focus ring goes: the control's rectangle, in the window it is drawn in.
        storage.SetFloat(key("focus min x"), item.focus_rect.min.x);
        storage.SetFloat(key("focus min y"), item.focus_rect.min.y);
        storage.SetFloat(key("focus max x"), item.focus_rect.max.x);
        storage.SetFloat(key("focus max y"), item.focus_rect.max.y);
        storage.SetInt(key("focus window"), static_cast<int>(item.window));
        storage.SetInt(key("focus frame"), item.frame);
        storage.SetInt(focused_key, static_cast<int>(item.id));
        storage.SetInt(place_key, count);
    }
    // The count after this control: 3 after the third tab stop.
    storage.SetInt(count_key, count + 1);
}

// It keeps nothing of its own: one serves every context.
TabCounter counter;
} // namespace

void count_tab_stops() {
    imgui_door::watch_items(ImGui::GetCurrentContext(), imgui_door::WatchKind::TabOrder, &counter);
}

TabOrder tab_order(ImGuiID root) {
    const ImGuiStorage* storage = imgui_door::window_storage(root);
    if (!storage)
        return {};
    // A key never set reads as ImGui's default of 0, so a root that has counted nothing gives a
    // zero TabOrder.
    return {.count = storage->GetInt(key("tab order count")),
            .focused = static_cast<ImGuiID>(storage->GetInt(key("tab order focused"))),
            .focused_place = storage->GetInt(key("tab order focused place"))};
}

void focus_tab_stop(ImGuiID root, int place) {
    imgui_door::focus_tab_place(root, place);
}

TabStop tab_stop_at(ImGuiID root, int place) {
    const ImGuiStorage* storage = imgui_door::window_storage(root);
    // Places outside 0 to count − 1 give zeros, so entries left over from a longer earlier frame
    // are never read.
    if (!storage || place < 0 || place >= storage->GetInt(key("tab order count")))
        return {};
    return {
        .id = static_cast<ImGuiID>(storage->GetInt(imgui_door::hash_bytes(&place, sizeof place, key("tab order id")))),
        .window = static_cast<ImGuiID>(
            storage->GetInt(imgui_door::hash_bytes(&place, sizeof place, key("tab order window"))))};
}

std::optional<FocusedControl> focused_control() {
    const ImGuiStorage* storage = imgui_door::window_storage(imgui_door::focused_navigation_root());
    const ImGuiID focused = imgui_door::focused_id();
    // Gives nothing unless the focus entries were written in this very frame and name the control
    // ImGui has focused now; a focused control that was not drawn this frame is not reported.
    if (!storage || focused == 0 || storage->GetInt(key("focus frame"), -1) != ImGui::GetFrameCount() ||
        static_cast<ImGuiID>(storage->GetInt(key("tab order focused"))) != focused)
        return std::nullopt;
    return FocusedControl{
        .rect = {ImVec2(storage->GetFloat(key("focus min x")), storage->GetFloat(key("focus min y"))),
                 ImVec2(storage->GetFloat(key("focus max x")), storage->GetFloat(key("focus max y")))},
        .window = static_cast<ImGuiID>(storage->GetInt(key("focus window")))};
}
