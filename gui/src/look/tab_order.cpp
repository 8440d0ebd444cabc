#include "look/tab_order.hpp"

namespace {
// Entries of the navigation root's state storage.
ImGuiID key(const char* name) {
    return ImHashStr(name);
}
} // namespace

void count_tab_stops() {
    ImGui::GetCurrentContext()->TestEngineHookItems = true;
}

void count_tab_stop(ImGuiContext& context, ImGuiID id, const ImGuiLastItemData& data) {
    ImGuiWindow* window = context.CurrentWindow;
    if (!window || id == 0 || data.ID != id || (data.InFlags & (ImGuiItemFlags_NoNav | ImGuiItemFlags_Disabled)))
        return;
    ImGuiStorage& storage = window->RootWindowForNav->StateStorage;
    static const ImGuiID frame_key = key("tab order frame"), count_key = key("tab order count"),
                         focused_key = key("tab order focused"), place_key = key("tab order focused place");
    int count = storage.GetInt(count_key);
    if (storage.GetInt(frame_key, -1) != context.FrameCount) {
        storage.SetInt(frame_key, context.FrameCount);
        count = 0;
    }
    // Which control, in which window, holds each place: the focus can go to one at once, by its place.
    storage.SetInt(ImHashData(&count, sizeof count, key("tab order id")), static_cast<int>(id));
    storage.SetInt(ImHashData(&count, sizeof count, key("tab order window")), static_cast<int>(window->ID));
    if (id == context.NavId) {
        // Where the focus ring goes: the control's rectangle, in the window it is drawn in.
        storage.SetFloat(key("focus min x"), data.NavRect.Min.x);
        storage.SetFloat(key("focus min y"), data.NavRect.Min.y);
        storage.SetFloat(key("focus max x"), data.NavRect.Max.x);
        storage.SetFloat(key("focus max y"), data.NavRect.Max.y);
        storage.SetInt(key("focus window"), static_cast<int>(window->ID));
        storage.SetInt(key("focus frame"), context.FrameCount);
        storage.SetInt(focused_key, static_cast<int>(id));
        storage.SetInt(place_key, count);
    }
    storage.SetInt(count_key, count + 1);
}

TabOrder tab_order(ImGuiWindow& root) {
    const ImGuiStorage& storage = root.StateStorage;
    return {.count = storage.GetInt(key("tab order count")),
            .focused = static_cast<ImGuiID>(storage.GetInt(key("tab order focused"))),
            .focused_place = storage.GetInt(key("tab order focused place"))};
}

void focus_tab_stop(ImGuiWindow& root, int place) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ImGui::FocusWindow(&root);
    // From no control: the count runs from the first item on, not from the one focused before.
    ImGui::SetNavID(0, ImGuiNavLayer_Main, root.NavRootFocusScopeId, ImRect());
    // As SetKeyboardFocusHere does, without activating the control (a field gets the focus, not the typing), and
    // leaving the focus ring shown or hidden as it is.
    ImGui::NavMoveRequestSubmit(ImGuiDir_None, ImGuiDir_Down,
                                ImGuiNavMoveFlags_IsTabbing | ImGuiNavMoveFlags_FocusApi |
                                    ImGuiNavMoveFlags_NoSetNavHighlight,
                                ImGuiScrollFlags_KeepVisibleEdgeX | ImGuiScrollFlags_KeepVisibleEdgeY);
    g.NavTabbingDir = 1;
    g.NavTabbingCounter = place + 1;
}

TabStop tab_stop_at(ImGuiWindow& root, int place) {
    const ImGuiStorage& storage = root.StateStorage;
    if (place < 0 || place >= storage.GetInt(key("tab order count")))
        return {};
    return {.id = static_cast<ImGuiID>(storage.GetInt(ImHashData(&place, sizeof place, key("tab order id")))),
            .window = static_cast<ImGuiID>(storage.GetInt(ImHashData(&place, sizeof place, key("tab order window"))))};
}

std::optional<FocusedControl> focused_control() {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    if (!g.NavWindow || !g.NavWindow->RootWindowForNav)
        return std::nullopt;
    const ImGuiStorage& storage = g.NavWindow->RootWindowForNav->StateStorage;
    if (g.NavId == 0 || storage.GetInt(key("focus frame"), -1) != g.FrameCount ||
        static_cast<ImGuiID>(storage.GetInt(key("tab order focused"))) != g.NavId)
        return std::nullopt;
    return FocusedControl{.rect = ImRect(storage.GetFloat(key("focus min x")), storage.GetFloat(key("focus min y")),
                                         storage.GetFloat(key("focus max x")), storage.GetFloat(key("focus max y"))),
                          .window = static_cast<ImGuiID>(storage.GetInt(key("focus window")))};
}
