#pragma once

#include "imgui_door/imgui_door.hpp"
#include <array>
#include <cstdint>

#include <imgui.h>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// Where an item stands in the window, for assistive technologies: set by record_section as each part is drawn.
enum class ItemSection : std::uint8_t { None, TopBar, Page, Footer, MessageBar, Dialog };

// What the hooks cannot tell from the widget itself: a selectable label used as a page tab or as one choice of a
// set, a text that states something (a driver or service state) whose changes are announced, and a heading.
enum class ItemRole : std::uint8_t { Automatic, PageTab, Choice, StateText, Heading };

// What the UI tests and the accessibility tree see of a frame: each widget's rectangle and label, and each
// label's text, size and colour. Attached to a context as its recorder (imgui_door's registry of item watches);
// without one, recording costs a look-up.
struct RecordedItem {
    ImGuiID id = 0;
    imgui_door::Rect rect;
    std::string label;             // a widget's label (with any ##suffix), or a drawn text
    float text_size = 0;           // drawn texts only
    ImU32 colour = 0;              // drawn texts only
    bool is_text = false;          // a drawn text rather than a widget
    bool disabled = false;         // a widget drawn disabled
    imgui_door::ItemStatus status; // a control: whether it is checkable, and checked
    bool is_window = false;        // a window registering itself (its label is the window's name)
    ItemSection section = ItemSection::None;
    bool in_tooltip = false;
    bool in_menu = false; // drawn in a pop-up menu: a menu item
    ItemRole role = ItemRole::Automatic;
    bool selected = false;   // a page tab or choice shown selected
    int heading_level = 0;   // a heading: 1 for a page's title, 2 for a section's
    std::string name;        // a name given where the label has none (a symbol-only button)
    std::string hint;        // the hover text
    std::string placeholder; // a field's hint, shown grey while it is empty
    bool is_field = false;   // a text field: `value` holds its text unless it is masked
    bool masked = false;     // a masked field: its text is never recorded
    std::string value;
    std::string field_label;      // a field: the text of the label naming it, as drawn
    bool read_only_lines = false; // a field showing lines that cannot be edited (a log)
    bool is_number = false;       // a field holding a whole number from 0 to `maximum`
    std::uint64_t maximum = 0;
};

struct RecordedSection {
    bool drawn = false;
    imgui_door::Rect rect;
    std::string name;         // the message bar: the message
    std::uint64_t serial = 0; // the message bar: which message this is (a repeated text is a new message)
    bool is_error = false;    // the message bar: the message tells of a failure
};

struct ItemRecorder final : imgui_door::ItemWatch {
    ItemRecorder() = default;
    // Leaves every context it records.
    ~ItemRecorder();
    ItemRecorder(const ItemRecorder&) = delete;
    ItemRecorder& operator=(const ItemRecorder&) = delete;

    std::vector<RecordedItem> items;
    ItemSection section = ItemSection::None;
    std::array<RecordedSection, 6> sections{};
    // Texts an assistive tool asked to put into fields, by the field's id: taken by the field when it is drawn.
    std::unordered_map<ImGuiID, std::string> text_requests;
    // Each control's label and state as last drawn in full, kept from frame to frame.
    std::unordered_map<ImGuiID, std::pair<std::string, imgui_door::ItemStatus>> known_labels;

    // Records the items of that context from its next one on; detach() stops.
    void attach(ImGuiContext* context);
    void detach(ImGuiContext* context);
    void added(const imgui_door::AddedItem& item) override;
    void labelled(ImGuiID id, const char* label, imgui_door::ItemStatus status) override;
    void clear() {
        items.clear();
        section = ItemSection::None;
        sections = {};
    }
    // The first widget whose label (before any "##") or full label equals `label`.
    const RecordedItem* widget(std::string_view label) const;
    // The first drawn text equal to `text`.
    const RecordedItem* text(std::string_view text) const;
    // The first drawn text containing `part`.
    const RecordedItem* text_containing(std::string_view part) const;
};

// Records a drawn text when a recorder is attached to the current context.
void record_text(std::string_view text, float size, ImU32 colour);

// Notes for assistive technologies, each a no-op without a recorder.
// The part of the window drawn from here on (called inside that part's window); the message bar gives its message
// and the message's serial number, and whether it tells of a failure.
void record_section(ItemSection section, std::string_view name = {}, std::uint64_t serial = 0, bool is_error = false);
// The role of the last widget (page tab, choice) or of the last text (state text).
void record_role(ItemRole role, bool selected = false);
// The last text is a heading of that level: 1 for a page's title, 2 for a section's.
void record_heading(int level);
// The name of the last widget, for one whose label is only a symbol.
void record_name(std::string_view name);
// The hover text of the last widget.
void record_hint(std::string_view text);
// The last widget is a text field named by the label drawn with the text `label`, showing `value`, or a masked one
// when `value` is null; `hint` may be null.
void record_field(std::string_view label, const std::string* value, const char* hint);
// The last widget, a text field, shows lines that cannot be edited.
void record_read_only_lines();
// The last widget, a text field, holds a whole number from 0 to `maximum`.
void record_number(std::uint64_t maximum);
// A text an assistive tool asked to put into the field with this id, taken once; nothing otherwise. A field
// being edited gives up the keyboard first, so that the new text shows.
std::optional<std::string> take_text_request(ImGuiID id);
// Gives the last widget recorded the label as the page wrote it (ImGui saw it as the atlas draws it).
void record_label(const char* label);
