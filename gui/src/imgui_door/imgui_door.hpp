#pragma once

// The one door to Dear ImGui's internals (imgui_internal.h): every other file of the program uses only the public
// API (imgui.h) and the small named functions here. imgui_door.cpp is the only file that includes imgui_internal.h;
// beside each internal it reaches it notes what that internal does and its name in later Dear ImGui versions (the
// one built here is the one in .deps, 1.90.1).

#include <cstddef>
#include <imgui.h>
#include <optional>
#include <string_view>
#include <vector>

namespace imgui_door {

// A rectangle in the window's pixels, from its top-left corner to its bottom-right one.
struct Rect {
    ImVec2 min;
    ImVec2 max;

    float width() const { return max.x - min.x; }
    float height() const { return max.y - min.y; }
    ImVec2 center() const { return ImVec2((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f); }
    bool contains(ImVec2 point) const {
        return point.x >= min.x && point.y >= min.y && point.x < max.x && point.y < max.y;
    }
    bool overlaps(const Rect& other) const {
        return other.min.y < max.y && other.max.y > min.y && other.min.x < max.x && other.max.x > min.x;
    }
    // The rectangle grown by `by` on each side.
    Rect expanded(float by) const { return {ImVec2(min.x - by, min.y - by), ImVec2(max.x + by, max.y + by)}; }
};

// --- Windows, named by their id.

// The window items are drawn into now; 0 outside any.
ImGuiID current_window();
// Its whole rectangle, title bar included; empty outside any window.
Rect current_window_rect();
// Whether the window items are drawn into is a tooltip, or a pop-up menu (a pop-up neither tooltip nor modal).
bool in_tooltip();
bool in_menu();
// Whether there is such a window (drawn in this frame or before).
bool window_exists(ImGuiID window);
// Whether the window was drawn in this frame.
bool window_drawn(ImGuiID window);
// The part of the window its content is clipped to; nothing when there is no such window.
std::optional<Rect> window_clip_rect(ImGuiID window);
// The window's own key-value storage (ImGui keeps one per window, from frame to frame); null when there is no such
// window.
ImGuiStorage* window_storage(ImGuiID window);

// What a window is, as the UI tests look at it.
struct WindowView {
    ImGuiID id = 0;
    std::string_view name;
    std::string_view parent_name; // empty for a window with no parent
    bool drawn = false;           // drawn in this frame
    ImVec2 scroll;                // how far its content is scrolled
    ImVec2 scroll_max;            // how far its content scrolls, 0 where it fits
};
// The context's windows.
std::vector<WindowView> windows();

// --- The keyboard focus (ImGui's navigation).

// The focused control, 0 for none.
ImGuiID focused_id();
// The window that holds the focus, 0 for none.
ImGuiID focused_window();
// The navigation root of that window (the window Tab's order runs through), 0 for none.
ImGuiID focused_navigation_root();
// Whether the focused control was drawn in this frame.
bool focused_control_drawn();
// Whether the focus ring shows (after the keyboard, not after a click).
bool focus_ring_shown();
// Shows the ring on the focused control, and keeps the pointer's hovering from taking the highlight until the
// pointer moves.
void show_focus_ring();
// Whether ImGui places the focus itself in a coming frame: a first focus asked for, or a move (Tab, arrows) asked
// for and not yet resolved.
bool focus_being_placed();
// The same, or a move whose candidates are being scored in this frame, or a control being activated from the
// keyboard.
bool focus_moving();
// Whether ImGui's own window switcher (Ctrl+Tab) is open.
bool window_switcher_open();
// Turns ImGui's own window switcher keys (Ctrl+Tab, Ctrl+Shift+Tab) off for this frame.
void turn_window_switcher_keys_off();
// A Tab move asked for in this frame goes on from the focused control even when its ring is hidden (ImGui's own
// Tab only shows the ring where the focus is, then).
void tab_on_from_focused_control();
// Drops a focus move asked for and not yet resolved.
void cancel_focus_move();
// Gives the focus to the control in that window (no ring change); false when there is no such window.
bool focus_control(ImGuiID control, ImGuiID window);
// Gives the focus to the control in the current window.
void focus_control_here(ImGuiID control);
// Asks for the first control drawn from here on in `root` (a navigation root window), as the focus of the next
// frame.
void focus_first_control(ImGuiID root);
// Asks for the control at `place` (from 0) in Tab's order of `root`, counted from the items drawn after this call,
// as Tab would reach it, without activating it (a field gets the focus, not the typing), and the ring left shown or
// hidden as it is.
void focus_tab_place(ImGuiID root, int place);

// --- The control held active (pressed, or a field taking the typing).

// The active control, 0 for none.
ImGuiID active_id();
// Activates the control as a click or Enter would, in the next frame.
void activate_control(ImGuiID control);
// Lets go of the active control (a field gives up the typing).
void release_active_control();
// Whether a control is held active and was drawn in this frame, or the press on a window's empty space that holds
// the window itself.
bool control_held();
// Whether a pop-up (menu, tooltip-less modal, question) is open.
bool popup_open();

// --- Text fields.

// The time the field's cursor blink has run, in seconds; null when the field has no editing state.
float* field_cursor_blink(ImGuiID field);
// Where the field's text cursor is, the left end of the column the input method is told of, while the field takes
// the typing and shows its cursor; nothing otherwise.
std::optional<ImVec2> field_cursor_place(ImGuiID field);

// --- Drawing and text.

// The focus ring ImGui draws around the last item when it is focused (for items that draw no frame of their own).
void draw_focus_highlight();
// ImGui's check mark, `size` pixels wide, at `at`.
void draw_check_mark(ImDrawList* draw_list, ImVec2 at, ImU32 colour, float size);
// Where the drawn part of a label ends: at its "##", or at its end.
const char* drawn_text_end(const char* text, const char* end = nullptr);
// Decodes one UTF-8 character from `text` (up to `end`) into `code_point` as ImGui does; the bytes read (0 at the
// end). A broken sequence decodes to U+FFFD.
int decode_utf8(unsigned int& code_point, const char* text, const char* end);
// Encodes the code point as UTF-8 into `out` (5 bytes, NUL-terminated); gives `out`.
const char* encode_utf8(char (&out)[5], unsigned int code_point);
// Whether the point lies in the triangle.
bool triangle_contains(ImVec2 a, ImVec2 b, ImVec2 c, ImVec2 point);
// ImGui's hash (the one its ids are made of) of a text or of bytes, from `seed`.
ImGuiID hash_text(std::string_view text, ImGuiID seed = 0);
ImGuiID hash_bytes(const void* bytes, std::size_t size, ImGuiID seed = 0);

// --- Input.

// Whether a press or release of a key other than a modifier (Ctrl, Shift, Alt, Super) waits in the context's input
// queue.
bool other_key_queued(const ImGuiContext& context);
// How many input events wait in the context's queue.
std::size_t queued_input_events(const ImGuiContext& context);

// --- The context's life.

// Calls `callback` when the context is destroyed (ImGui::DestroyContext), once.
void when_destroyed(ImGuiContext* context, void (*callback)(ImGuiContext*));

// --- Items as ImGui adds them.

// An item as ImGui's item hook sees it when it is added to the current window.
struct AddedItem {
    ImGuiID id = 0;
    Rect rect;
    bool is_window = false;  // a window registering itself (no item data)
    bool disabled = false;   // drawn disabled
    bool tab_stop = false;   // a control a focus request can land on: not disabled, not out of navigation
    Rect focus_rect;         // the rectangle its focus ring goes around
    ImGuiID window = 0;      // the window it is drawn in
    ImGuiID root = 0;        // that window's navigation root
    int frame = 0;           // the context's frame count
    bool in_tooltip = false; // drawn in a tooltip
    bool in_menu = false;    // drawn in a pop-up menu
};

// What a control says of itself with its label: whether it can be checked (a check box) and whether it is.
struct ItemStatus {
    bool checkable = false;
    bool checked = false;
};

// What watches the items of a context: told of each one added, and of the label and status flags of each
// control that gives them.
class ItemWatch {
public:
    virtual void added(const AddedItem& item) = 0;
    virtual void labelled(ImGuiID id, const char* label, ItemStatus status) = 0;

protected:
    ~ItemWatch() = default;
};

// The watches a context may have: Tab's order, counted every frame, and a recorder of what is drawn (for the UI
// tests and the accessibility tree).
enum class WatchKind { TabOrder, Recorder };

// ImGui's item hook receives only the context: this registry maps a context to its watches. `watch` (null to
// remove one) stays the context's watch of that kind until replaced, removed, or the context is destroyed; while
// the context has any, ImGui calls the hook for every item.
void watch_items(ImGuiContext* context, WatchKind kind, ItemWatch* watch);
// The context's watch of that kind; null when it has none, or for no context.
ItemWatch* item_watch(const ImGuiContext* context, WatchKind kind);
// Removes the watch from every context that has it (a watch going away).
void forget_watch(ItemWatch* watch);

} // namespace imgui_door
