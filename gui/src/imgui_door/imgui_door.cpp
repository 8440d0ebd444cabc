// Each internal reached is named in a note: what it is, and what later Dear ImGui versions call it when they
// renamed it ("same name" up to 1.92 otherwise).
#include "imgui_door/imgui_door.hpp"

#include <algorithm>
#include <array>
#include <imgui_internal.h>
#include <vector>

namespace imgui_door {

namespace {

Rect rect_of(const ImRect& r) {
    return {r.Min, r.Max};
}

ImGuiWindow* window_by_id(ImGuiID id) {
    // ImGui::FindWindowByID: the window of that id among the context's windows (same name).
    return id != 0 ? ImGui::FindWindowByID(id) : nullptr;
}

} // namespace

ImGuiID current_window() {
    // ImGuiContext::CurrentWindow: the window Begin() opened last and End() has not closed (same name);
    // ImGuiWindow::ID its id (same name).
    const ImGuiWindow* window = GImGui->CurrentWindow;
    return window ? window->ID : 0;
}

Rect current_window_rect() {
    // ImGuiWindow::Rect(): the window's outer rectangle (same name).
    const ImGuiWindow* window = GImGui->CurrentWindow;
    return window ? rect_of(window->Rect()) : Rect{};
}

bool in_tooltip() {
    // ImGuiWindow::Flags: the flags the window was begun with (same name).
    const ImGuiWindow* window = GImGui->CurrentWindow;
    return window && (window->Flags & ImGuiWindowFlags_Tooltip);
}

bool in_menu() {
    const ImGuiWindow* window = GImGui->CurrentWindow;
    return window && (window->Flags & ImGuiWindowFlags_Popup) &&
           !(window->Flags & (ImGuiWindowFlags_Modal | ImGuiWindowFlags_Tooltip));
}

bool window_exists(ImGuiID id) {
    return window_by_id(id) != nullptr;
}

bool window_drawn(ImGuiID id) {
    // ImGuiWindow::Active: Begin() was called for the window in this frame (same name).
    const ImGuiWindow* window = window_by_id(id);
    return window && window->Active;
}

std::optional<Rect> window_clip_rect(ImGuiID id) {
    // ImGuiWindow::InnerClipRect: the inner rectangle less half the padding, the content's clip (same name).
    const ImGuiWindow* window = window_by_id(id);
    return window ? std::optional(rect_of(window->InnerClipRect)) : std::nullopt;
}

ImGuiStorage* window_storage(ImGuiID id) {
    // ImGuiWindow::StateStorage: the window's own key-value storage, kept between frames (same name).
    ImGuiWindow* window = window_by_id(id);
    return window ? &window->StateStorage : nullptr;
}

std::vector<WindowView> windows() {
    std::vector<WindowView> views;
    // ImGuiContext::Windows: every window, back to front (same name); ImGuiWindow::Name, ParentWindow, ScrollMax:
    // its name, the window it is a child of; Scroll, ScrollMax: how far its content is scrolled, and can be (same
    // names).
    for (const ImGuiWindow* window : GImGui->Windows)
        views.push_back({.id = window->ID,
                         .name = window->Name,
                         .parent_name = window->ParentWindow ? window->ParentWindow->Name : "",
                         .drawn = window->Active,
                         .scroll = window->Scroll,
                         .scroll_max = window->ScrollMax});
    return views;
}

ImGuiID focused_id() {
    // ImGuiContext::NavId: the control that has the keyboard focus (same name).
    return GImGui->NavId;
}

ImGuiID focused_window() {
    // ImGuiContext::NavWindow: the window that has the keyboard focus (same name).
    return GImGui->NavWindow ? GImGui->NavWindow->ID : 0;
}

ImGuiID focused_navigation_root() {
    // ImGuiWindow::RootWindowForNav: the window itself, or its first ancestor not flattened into its parent's
    // navigation (same name).
    const ImGuiWindow* window = GImGui->NavWindow;
    return window && window->RootWindowForNav ? window->RootWindowForNav->ID : 0;
}

bool focused_control_drawn() {
    // ImGuiContext::NavIdIsAlive: the focused control was submitted in this frame (same name).
    return GImGui->NavId != 0 && GImGui->NavIdIsAlive;
}

bool focus_ring_shown() {
    // ImGuiContext::NavDisableHighlight: the focus ring is hidden (after a click). From 1.91.4 on the inverse,
    // NavCursorVisible.
    return !GImGui->NavDisableHighlight;
}

void show_focus_ring() {
    ImGuiContext& g = *GImGui;
    g.NavDisableHighlight = false;
    // ImGuiContext::NavDisableMouseHover: the pointer's hovering does not highlight until the pointer moves. From
    // 1.91.4 on NavHighlightItemUnderNav.
    g.NavDisableMouseHover = true;
}

bool focus_being_placed() {
    const ImGuiContext& g = *GImGui;
    // NavInitRequest: a first focus in a window asked for; NavInitResult: the candidate found for it so far;
    // NavMoveSubmitted: a move (Tab, arrows, a focus request) asked for in this frame (same names).
    return g.NavInitRequest || g.NavInitResult.ID != 0 || g.NavMoveSubmitted;
}

bool focus_moving() {
    const ImGuiContext& g = *GImGui;
    // NavMoveScoringItems: this frame's items are scored as the move's candidates; NavNextActivateId,
    // NavActivateId: a control activated from the keyboard, in the next frame or in this one (same names).
    return focus_being_placed() || g.NavMoveScoringItems || g.NavNextActivateId != 0 || g.NavActivateId != 0;
}

bool window_switcher_open() {
    // ImGuiContext::NavWindowingTarget: the window the Ctrl+Tab switcher shows (same name).
    return GImGui->NavWindowingTarget != nullptr;
}

void turn_window_switcher_keys_off() {
    // ImGuiContext::ConfigNavWindowingKeyNext, ConfigNavWindowingKeyPrev: the switcher's key chords (same names).
    GImGui->ConfigNavWindowingKeyNext = 0;
    GImGui->ConfigNavWindowingKeyPrev = 0;
}

void tab_on_from_focused_control() {
    ImGuiContext& g = *GImGui;
    // NavMoveFlags: the move's kind, ImGuiNavMoveFlags_IsTabbing for Tab; NavTabbingDir: Tab's direction, 0 when
    // Tab only shows the ring where the focus is (same names).
    if (g.NavMoveSubmitted && (g.NavMoveFlags & ImGuiNavMoveFlags_IsTabbing) && g.NavTabbingDir == 0 && g.NavId != 0)
        g.NavTabbingDir = +1;
}

void cancel_focus_move() {
    // ImGui::NavMoveRequestCancel: drops the move asked for (same name).
    ImGui::NavMoveRequestCancel();
}

bool focus_control(ImGuiID control, ImGuiID window) {
    ImGuiWindow* found = window_by_id(window);
    if (!found)
        return false;
    // ImGui::SetFocusID: gives the control of that window the focus, ring as it is (same name).
    ImGui::SetFocusID(control, found);
    return true;
}

void focus_control_here(ImGuiID control) {
    ImGui::SetFocusID(control, GImGui->CurrentWindow);
}

namespace {
// Focuses the navigation root window with no control focused: a request then counts from its first item on.
// Null when there is no such window.
ImGuiWindow* focus_no_control_in(ImGuiID root) {
    ImGuiWindow* window = window_by_id(root);
    if (!window)
        return nullptr;
    // ImGui::FocusWindow: brings the window to the front and gives it the focus (same name).
    ImGui::FocusWindow(window);
    // ImGui::SetNavID: puts the focus on a control (here none) of the window's focus scope (same name);
    // ImGuiWindow::NavRootFocusScopeId: the root's focus scope (same name).
    ImGui::SetNavID(0, ImGuiNavLayer_Main, window->NavRootFocusScopeId, ImRect());
    return window;
}
} // namespace

void focus_first_control(ImGuiID root) {
    ImGuiContext& g = *GImGui;
    if (!focus_no_control_in(root))
        return;
    // As ImGui::NavInitWindow asks: the first control drawn takes the focus (same names; NavInitRequestFromMove
    // says the request came from no move).
    g.NavInitRequest = true;
    g.NavInitRequestFromMove = false;
    g.NavInitResult.ID = 0;
    // NavAnyRequest: a request is pending, so the items are scored (same name).
    g.NavAnyRequest = true;
}

void focus_tab_place(ImGuiID root, int place) {
    ImGuiContext& g = *GImGui;
    // From no control: the count runs from the first item on, not from the one focused before.
    if (!focus_no_control_in(root))
        return;
    // ImGui::NavMoveRequestSubmit: asks for a move (same name). As SetKeyboardFocusHere does, without
    // ImGuiNavMoveFlags_Activate; ImGuiNavMoveFlags_NoSetNavHighlight (ImGuiNavMoveFlags_NoSetNavCursorVisible from
    // 1.91.4 on) leaves the ring as it is.
    ImGui::NavMoveRequestSubmit(ImGuiDir_None, ImGuiDir_Down,
                                ImGuiNavMoveFlags_IsTabbing | ImGuiNavMoveFlags_FocusApi |
                                    ImGuiNavMoveFlags_NoSetNavHighlight,
                                ImGuiScrollFlags_KeepVisibleEdgeX | ImGuiScrollFlags_KeepVisibleEdgeY);
    // NavTabbingCounter: the tab stop, counted from 1, the move lands on (same name).
    g.NavTabbingDir = 1;
    g.NavTabbingCounter = place + 1;
}

ImGuiID active_id() {
    // ImGui::GetActiveID: the control held active (same name).
    return ImGui::GetActiveID();
}

void activate_control(ImGuiID control) {
    // ImGui::ActivateItemByID: activates the item of that id in the next frame (same name).
    ImGui::ActivateItemByID(control);
}

void release_active_control() {
    // ImGui::ClearActiveID: lets go of it (same name).
    ImGui::ClearActiveID();
}

bool control_held() {
    const ImGuiContext& g = *GImGui;
    // ActiveIdIsAlive: the active control was submitted in this frame; ActiveIdWindow: its window;
    // ImGuiWindow::MoveId: the id a press on the window's empty space holds (same names).
    return g.ActiveId != 0 &&
           (g.ActiveIdIsAlive == g.ActiveId || (g.ActiveIdWindow && g.ActiveId == g.ActiveIdWindow->MoveId));
}

bool popup_open() {
    // ImGuiContext::OpenPopupStack: the pop-ups open, outermost first (same name).
    return GImGui->OpenPopupStack.Size > 0;
}

float* field_cursor_blink(ImGuiID field) {
    // ImGui::GetInputTextState: the editing state of the field being edited, if it is that one (same name);
    // ImGuiInputTextState::CursorAnim: the time its cursor blink has run (same name).
    ImGuiInputTextState* state = ImGui::GetInputTextState(field);
    return state ? &state->CursorAnim : nullptr;
}

std::optional<ImVec2> field_cursor_place(ImGuiID field) {
    const ImGuiContext& g = *GImGui;
    // ImGuiContext::PlatformImeData: what the input method is told this frame: whether a text cursor shows
    // (WantVisible) and where (InputPos) (same names; 1.92 adds WantTextInput).
    if (!ImGui::GetInputTextState(field) || g.ActiveId != field || !g.PlatformImeData.WantVisible)
        return std::nullopt;
    return g.PlatformImeData.InputPos;
}

void draw_focus_highlight() {
    // ImGui::RenderNavHighlight: the focus ring around an item, when it is focused and the ring shows. From 1.91.4
    // on RenderNavCursor.
    ImGui::RenderNavHighlight(ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()), ImGui::GetItemID());
}

void draw_check_mark(ImDrawList* draw_list, ImVec2 at, ImU32 colour, float size) {
    // ImGui::RenderCheckMark: the check box's mark (same name).
    ImGui::RenderCheckMark(draw_list, at, colour, size);
}

const char* drawn_text_end(const char* text, const char* end) {
    // ImGui::FindRenderedTextEnd: where a label's drawn part ends, at "##" (same name).
    return ImGui::FindRenderedTextEnd(text, end);
}

int decode_utf8(unsigned int& code_point, const char* text, const char* end) {
    // ImTextCharFromUtf8: ImGui's UTF-8 decoder (same name).
    return ImTextCharFromUtf8(&code_point, text, end);
}

const char* encode_utf8(char (&out)[5], unsigned int code_point) {
    // ImTextCharToUtf8: ImGui's UTF-8 encoder (same name).
    return ImTextCharToUtf8(out, code_point);
}

bool triangle_contains(ImVec2 a, ImVec2 b, ImVec2 c, ImVec2 point) {
    // ImTriangleContainsPoint: ImGui's test of a point in a triangle (same name).
    return ImTriangleContainsPoint(a, b, c, point);
}

ImGuiID hash_text(std::string_view text, ImGuiID seed) {
    // ImHashStr: ImGui's hash of a text (same name); a size of 0 means up to the NUL.
    return text.empty() ? ImHashStr("", 0, seed) : ImHashStr(text.data(), text.size(), seed);
}

ImGuiID hash_bytes(const void* bytes, std::size_t size, ImGuiID seed) {
    // ImHashData: ImGui's hash of bytes (same name).
    return ImHashData(bytes, size, seed);
}

bool other_key_queued(const ImGuiContext& context) {
    // ImGuiContext::InputEventsQueue: the input events given to ImGui and not yet applied; ImGuiInputEvent::Key
    // a key's press or release (same names).
    for (const ImGuiInputEvent& queued : context.InputEventsQueue) {
        if (queued.Type != ImGuiInputEventType_Key)
            continue;
        const ImGuiKey key = queued.Key.Key;
        const bool modifier = (key >= ImGuiKey_LeftCtrl && key <= ImGuiKey_RightSuper) || (key & ImGuiMod_Mask_) != 0;
        if (!modifier)
            return true;
    }
    return false;
}

std::size_t queued_input_events(const ImGuiContext& context) {
    return static_cast<std::size_t>(context.InputEventsQueue.Size);
}

// What is called when a context is destroyed, by context: one shutdown hook per context calls them all.
namespace {

struct Farewell {
    ImGuiContext* context;
    void (*callback)(ImGuiContext*);
};

std::vector<Farewell>& farewells() {
    static std::vector<Farewell> entries;
    return entries;
}

void say_farewells(ImGuiContext* context, ImGuiContextHook*) {
    std::vector<Farewell> due;
    std::erase_if(farewells(), [&](const Farewell& farewell) {
        if (farewell.context != context)
            return false;
        due.push_back(farewell);
        return true;
    });
    for (const Farewell& farewell : due)
        farewell.callback(context);
}

} // namespace

void when_destroyed(ImGuiContext* context, void (*callback)(ImGuiContext*)) {
    if (!context)
        return;
    if (std::ranges::none_of(farewells(), [&](const Farewell& f) { return f.context == context; })) {
        // ImGui::AddContextHook: a call at a point of the context's life, here its shutdown in DestroyContext
        // (same name).
        ImGuiContextHook hook;
        hook.Type = ImGuiContextHookType_Shutdown;
        hook.Callback = say_farewells;
        ImGui::AddContextHook(context, &hook);
    }
    farewells().push_back({context, callback});
}

// The registry of item watches, by context. Entries leave with their context or their watch.
namespace {

struct Watched {
    ImGuiContext* context = nullptr;
    std::array<ItemWatch*, 2> watches{};
};

std::vector<Watched>& registry() {
    static std::vector<Watched> entries;
    return entries;
}

Watched* entry_of(const ImGuiContext* context) {
    auto& entries = registry();
    auto found = std::ranges::find(entries, context, &Watched::context);
    return found == entries.end() ? nullptr : &*found;
}

// ImGuiContext::TestEngineHookItems: ImGui calls the item hooks below (built with IMGUI_ENABLE_TEST_ENGINE) while
// it is set (same name).
void update_hook(ImGuiContext& context, const Watched& entry) {
    context.TestEngineHookItems = std::ranges::any_of(entry.watches, [](ItemWatch* w) { return w != nullptr; });
}

void forget_context(ImGuiContext* context) {
    std::erase_if(registry(), [&](const Watched& entry) { return entry.context == context; });
}

} // namespace

void watch_items(ImGuiContext* context, WatchKind kind, ItemWatch* watch) {
    if (!context)
        return;
    Watched* entry = entry_of(context);
    if (!entry) {
        if (!watch)
            return;
        when_destroyed(context, forget_context);
        entry = &registry().emplace_back(Watched{.context = context, .watches = {}});
    }
    entry->watches[static_cast<std::size_t>(kind)] = watch;
    update_hook(*context, *entry);
}

ItemWatch* item_watch(const ImGuiContext* context, WatchKind kind) {
    const Watched* entry = context ? entry_of(context) : nullptr;
    return entry ? entry->watches[static_cast<std::size_t>(kind)] : nullptr;
}

void forget_watch(ItemWatch* watch) {
    for (Watched& entry : registry())
        for (ItemWatch*& held : entry.watches)
            if (held == watch) {
                held = nullptr;
                update_hook(*entry.context, entry);
            }
}

} // namespace imgui_door

// ImGui's item hooks. Windows register themselves too, without item data.
void ImGuiTestEngineHook_ItemAdd(ImGuiContext* context, ImGuiID id, const ImRect& bb, const ImGuiLastItemData* data) {
    using namespace imgui_door;
    const Watched* entry = entry_of(context);
    if (!entry || id == 0)
        return;
    // ImGuiLastItemData::InFlags: the item's flags (ItemFlags from 1.91.0 on); NavRect: the rectangle its focus
    // ring goes around (same name).
    const ImGuiWindow* window = context->CurrentWindow;
    const ImGuiItemFlags flags = data ? data->InFlags : 0;
    AddedItem item{.id = id,
                   .rect = rect_of(bb),
                   .is_window = data == nullptr,
                   .disabled = (flags & ImGuiItemFlags_Disabled) != 0,
                   .tab_stop =
                       data && window && data->ID == id && !(flags & (ImGuiItemFlags_NoNav | ImGuiItemFlags_Disabled)),
                   .focus_rect = data ? rect_of(data->NavRect) : Rect{},
                   .window = window ? window->ID : 0,
                   .root = window && window->RootWindowForNav ? window->RootWindowForNav->ID : 0,
                   .frame = context->FrameCount,
                   .in_tooltip = in_tooltip(),
                   .in_menu = in_menu()};
    // Copied: a watch may change the registry.
    const auto watches = entry->watches;
    for (ItemWatch* watch : watches)
        if (watch)
            watch->added(item);
}

void ImGuiTestEngineHook_ItemInfo(ImGuiContext* context, ImGuiID id, const char* label, ImGuiItemStatusFlags flags) {
    const imgui_door::Watched* entry = imgui_door::entry_of(context);
    if (!entry || !label)
        return;
    // ImGuiItemStatusFlags_Checkable, _Checked: a check box, and its state (same names).
    const imgui_door::ItemStatus status{.checkable = (flags & ImGuiItemStatusFlags_Checkable) != 0,
                                        .checked = (flags & ImGuiItemStatusFlags_Checked) != 0};
    const auto watches = entry->watches;
    for (imgui_door::ItemWatch* watch : watches)
        if (watch)
            watch->labelled(id, label, status);
}

void ImGuiTestEngineHook_Log(ImGuiContext*, const char*, ...) {}

const char* ImGuiTestEngine_FindItemDebugLabel(ImGuiContext*, ImGuiID) {
    return nullptr;
}
