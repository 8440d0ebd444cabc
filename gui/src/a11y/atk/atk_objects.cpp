/*
 * Keeps a set of ATK objects that mirror the newest Tree: each node becomes a GObject whose
 * subtype, chosen from its role, decides which ATK interfaces it answers, and every callback reads
 * the NodeData stored in the instance. Objects::apply matches each tree against the previous one
 * by key, keeps an object whose role and GType still match, rebuilds every child list and emits
 * the ATK signals for what changed. Objects that leave the tree turn defunct instead of being
 * destroyed, so a tool still holding one gets empty answers. Clicks and text edits become Requests
 * handed to the callback given to Objects.
 */
#include "a11y/atk/atk_objects.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_set>

namespace a11y {
namespace {

// What an object knows: its node as the last tree gave it, its children, and whether it is gone.
struct NodeData {
    // The node of the last applied tree; apply overwrites it in place when the object is kept, so
    // every callback answers for the newest frame.
    Node node;
    // Released in object_finalize, or at once when the object turns defunct.
    std::vector<AtkObject*> children; // one reference each
    // The Objects that made it, not owned: it gives the window's position and activity and takes
    // the requests.
    const Objects* owner = nullptr;
    // Set once, when the key is missing from a new tree; from then on live_node gives null and the
    // children are empty.
    bool defunct = false;
    // True only for the root made by the Objects constructor; its node carries just the
    // application name.
    bool application = false;
    // Compared by relate, so an unchanged label adds and removes no relation.
    AtkObject* label = nullptr; // the label related to a field (the relations hold it)
};

// The GObject types: a base with the Component interface, and one subtype per set of further interfaces.
struct PanelAccessible {
    AtkObject parent_instance;
    // Owned by the instance: set right after g_object_new, deleted in object_finalize.
    NodeData* data;
};
struct PanelAccessibleClass {
    AtkObjectClass parent_class;
};
// The subtypes differ only in the interfaces they add; a field derives from a label so it also
// answers Text, and a number field from a field so it also answers EditableText.
struct PanelWindow {
    PanelAccessible parent_instance;
};
struct PanelWindowClass {
    PanelAccessibleClass parent_class;
};
struct PanelControl {
    PanelAccessible parent_instance;
};
struct PanelControlClass {
    PanelAccessibleClass parent_class;
};
struct PanelLabel {
    PanelAccessible parent_instance;
};
struct PanelLabelClass {
    PanelAccessibleClass parent_class;
};
struct PanelField {
    PanelLabel parent_instance;
};
struct PanelFieldClass {
    PanelLabelClass parent_class;
};
struct PanelNumberField {
    PanelField parent_instance;
};
struct PanelNumberFieldClass {
    PanelFieldClass parent_class;
};

// Declared ahead because the type macros below name them before their definitions.
void component_init(AtkComponentIface* iface);
void action_init(AtkActionIface* iface);
void text_init(AtkTextIface* iface);
void editable_text_init(AtkEditableTextIface* iface);
void value_init(AtkValueIface* iface);
// The frame implements AtkWindow with no methods of its own; its activate and deactivate signals
// are emitted by name in apply.
void window_init(AtkWindowIface*) {}

// Each macro defines the get_type function and parent_class pointer, and expects the _init and
// _class_init functions defined further down.
G_DEFINE_TYPE_WITH_CODE(PanelAccessible, panel_accessible, ATK_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_COMPONENT, component_init))
G_DEFINE_TYPE_WITH_CODE(PanelWindow, panel_window, panel_accessible_get_type(),
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_WINDOW, window_init))
G_DEFINE_TYPE_WITH_CODE(PanelControl, panel_control, panel_accessible_get_type(),
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_ACTION, action_init))
G_DEFINE_TYPE_WITH_CODE(PanelLabel, panel_label, panel_accessible_get_type(),
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_TEXT, text_init))
G_DEFINE_TYPE_WITH_CODE(PanelField, panel_field, panel_label_get_type(),
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_EDITABLE_TEXT, editable_text_init))
G_DEFINE_TYPE_WITH_CODE(PanelNumberField, panel_number_field, panel_field_get_type(),
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_VALUE, value_init))

NodeData* data_of(gpointer object) {
    // The type check lets any pointer in, such as an accessible_parent that may be null or not one
    // of these objects, and gives null for those.
    if (!object || !G_TYPE_CHECK_INSTANCE_TYPE(object, panel_accessible_get_type()))
        return nullptr;
    return static_cast<PanelAccessible*>(object)->data;
}

// The node of a live object, null once it is gone.
const Node* live_node(gpointer object) {
    const NodeData* data = data_of(object);
    // Null for the application root too, so the Component, Action, Text and Value callbacks answer
    // nothing for it.
    return data && !data->defunct && !data->application ? &data->node : nullptr;
}

AtkRole atk_role(Role role) {
    switch (role) {
    case Role::Frame:
        return ATK_ROLE_FRAME;
    case Role::Panel:
        return ATK_ROLE_PANEL;
    case Role::PageTabList:
        return ATK_ROLE_PAGE_TAB_LIST;
    case Role::PageTab:
        return ATK_ROLE_PAGE_TAB;
    case Role::PushButton:
        return ATK_ROLE_PUSH_BUTTON;
    case Role::CheckBox:
        return ATK_ROLE_CHECK_BOX;
    case Role::RadioButton:
        return ATK_ROLE_RADIO_BUTTON;
    case Role::Text:
        return ATK_ROLE_TEXT;
    case Role::PasswordText:
        return ATK_ROLE_PASSWORD_TEXT;
    case Role::Label:
        return ATK_ROLE_LABEL;
    case Role::Heading:
        return ATK_ROLE_HEADING;
    case Role::Notification:
        return ATK_ROLE_NOTIFICATION;
    case Role::Dialog:
        return ATK_ROLE_DIALOG;
    case Role::Menu:
        return ATK_ROLE_MENU;
    case Role::MenuItem:
        return ATK_ROLE_MENU_ITEM;
    }
    // Reached only by a value outside the enum.
    return ATK_ROLE_UNKNOWN;
}

// apply keeps an object only while its GType equals this result, so a Text node whose `number`
// flips gets a new object of the other field type and the old one turns defunct.
GType type_for(const Node& node) {
    switch (node.role) {
    case Role::Frame:
        return panel_window_get_type();
    case Role::PageTab:
    case Role::PushButton:
    case Role::CheckBox:
    case Role::RadioButton:
    case Role::MenuItem:
        return panel_control_get_type();
    case Role::Text:
        return node.number ? panel_number_field_get_type() : panel_field_get_type();
    case Role::PasswordText:
        // A masked field never gets the Value interface, whatever its `number` flag says.
        return panel_field_get_type();
    case Role::Label:
    case Role::Heading:
        return panel_label_get_type();
    // Containers, messages and dialogs answer only AtkObject and Component.
    case Role::Panel:
    case Role::PageTabList:
    case Role::Notification:
    case Role::Dialog:
    case Role::Menu:
        break;
    }
    return panel_accessible_get_type();
}

// AtkObject

const gchar* object_name(AtkObject* object) {
    const NodeData* data = data_of(object);
    // Points into the node's string, which stays valid until apply replaces the node; a defunct
    // object keeps its last name.
    return data ? data->node.name.c_str() : "";
}

const gchar* object_description(AtkObject* object) {
    const NodeData* data = data_of(object);
    return data ? data->node.description.c_str() : "";
}

gint object_child_count(AtkObject* object) {
    const NodeData* data = data_of(object);
    return data && !data->defunct ? static_cast<gint>(data->children.size()) : 0;
}

AtkObject* object_child(AtkObject* object, gint index) {
    const NodeData* data = data_of(object);
    if (!data || data->defunct || index < 0 || static_cast<std::size_t>(index) >= data->children.size())
        return nullptr;
    // The caller receives a reference of its own, as ATK's ref_ callbacks require; a bad index
    // gives null.
    return static_cast<AtkObject*>(g_object_ref(data->children[static_cast<std::size_t>(index)]));
}

gint object_index_in_parent(AtkObject* object) {
    // Found by a linear search of the parent's list; -1 for a defunct object or a parent that is
    // not one of these objects.
    const NodeData* data = data_of(object);
    const NodeData* parent = data && !data->defunct ? data_of(object->accessible_parent) : nullptr;
    if (!parent || parent->defunct)
        return -1;
    const auto found = std::find(parent->children.begin(), parent->children.end(), object);
    return found == parent->children.end() ? -1 : static_cast<gint>(found - parent->children.begin());
}

AtkStateSet* object_states(AtkObject* object) {
    // Built afresh on each call; the caller owns the set.
    AtkStateSet* states = atk_state_set_new();
    const NodeData* data = data_of(object);
    if (!data || data->defunct) {
        atk_state_set_add_state(states, ATK_STATE_DEFUNCT);
        return states;
    }
    // A hidden page's objects are visible but not showing, as the widgets of a notebook's hidden page.
    atk_state_set_add_state(states, ATK_STATE_VISIBLE);
    // The application root is always showing, enabled and sensitive, and gets no role states
    // below.
    if (data->application || !data->node.hidden)
        atk_state_set_add_state(states, ATK_STATE_SHOWING);
    if (data->application || !data->node.disabled) {
        atk_state_set_add_state(states, ATK_STATE_ENABLED);
        atk_state_set_add_state(states, ATK_STATE_SENSITIVE);
    }
    if (data->application)
        return states;
    const Node& node = data->node;
    const auto add = [states](AtkStateType state) { atk_state_set_add_state(states, state); };
    switch (node.role) {
    case Role::Frame:
        add(ATK_STATE_RESIZABLE);
        // The owner's flag is the last tree's, the same one apply uses for the frame's activate
        // and deactivate signals.
        if (data->owner->window_active())
            add(ATK_STATE_ACTIVE);
        break;
    case Role::PageTab:
        add(ATK_STATE_FOCUSABLE);
        add(ATK_STATE_SELECTABLE);
        if (node.selected)
            add(ATK_STATE_SELECTED);
        break;
    case Role::PushButton:
        add(ATK_STATE_FOCUSABLE);
        break;
    case Role::MenuItem:
        add(ATK_STATE_FOCUSABLE);
        add(ATK_STATE_SELECTABLE);
        break;
    case Role::CheckBox:
    case Role::RadioButton:
        add(ATK_STATE_FOCUSABLE);
        add(ATK_STATE_CHECKABLE);
        if (node.checked)
            add(ATK_STATE_CHECKED);
        break;
    case Role::Text:
    case Role::PasswordText:
        add(ATK_STATE_FOCUSABLE);
        if (node.read_only_lines) {
            add(ATK_STATE_READ_ONLY);
            add(ATK_STATE_MULTI_LINE);
        } else {
            add(ATK_STATE_EDITABLE);
            add(ATK_STATE_SINGLE_LINE);
        }
        break;
    case Role::Panel:
    case Role::PageTabList:
    case Role::Label:
    case Role::Heading:
    case Role::Notification:
    case Role::Menu:
        break;
    case Role::Dialog:
        add(ATK_STATE_MODAL);
        break;
    }
    // Comes from the node itself, whatever the role.
    if (node.focused)
        add(ATK_STATE_FOCUSED);
    return states;
}

AtkAttributeSet* with_attribute(AtkAttributeSet* set, const char* name, gchar* value) {
    // Name and value are GLib allocations so the caller can free the set with the ATK
    // attribute-set functions; `value` must be freshly allocated and is taken over.
    auto* attribute = static_cast<AtkAttribute*>(g_malloc(sizeof(AtkAttribute)));
    attribute->name = g_strdup(name);
    attribute->value = value;
    return g_slist_prepend(set, attribute);
}

// A heading's level; a field's hint as its placeholder (what screen readers say of an empty field, never as its
// value); a message's urgency as a live region's politeness: "assertive" for a failure, "polite" for a success.
AtkAttributeSet* object_attributes(AtkObject* object) {
    // The roles are exclusive, so at most one of the branches below applies and the set holds one
    // attribute or none.
    const Node* node = live_node(object);
    if (!node)
        return nullptr;
    if (node->role == Role::Heading)
        return with_attribute(nullptr, "level", g_strdup_printf("%d", node->heading_level));
    if ((node->role == Role::Text || node->role == Role::PasswordText) && !node->placeholder.empty())
        return with_attribute(nullptr, "placeholder-text", g_strdup(node->placeholder.c_str()));
    if (node->role == Role::Notification)
        return with_attribute(nullptr, "live", g_strdup(node->urgent ? "assertive" : "polite"));
    return nullptr;
}

void object_finalize(GObject* object) {
    // Drops the references still held to children (a defunct object holds none), frees the node
    // data and clears the pointer before chaining up, so nothing reads freed data during the
    // parent class's finalize.
    if (NodeData* data = data_of(object)) {
        for (AtkObject* child : data->children)
            g_object_unref(child);
        delete data;
        static_cast<PanelAccessible*>(static_cast<gpointer>(object))->data = nullptr;
    }
    G_OBJECT_CLASS(panel_accessible_parent_class)->finalize(object);
}

void panel_accessible_init(PanelAccessible* self) {
    // create and the constructor fill `data` right after g_object_new; until then every callback
    // sees null.
    self->data = nullptr;
}

void panel_accessible_class_init(PanelAccessibleClass* klass) {
    // Every subtype inherits these, so all objects answer from their NodeData.
    AtkObjectClass* object = ATK_OBJECT_CLASS(klass);
    object->get_name = object_name;
    object->get_description = object_description;
    object->get_n_children = object_child_count;
    object->ref_child = object_child;
    object->get_index_in_parent = object_index_in_parent;
    object->ref_state_set = object_states;
    object->get_attributes = object_attributes;
    G_OBJECT_CLASS(klass)->finalize = object_finalize;
}

void panel_window_init(PanelWindow*) {}
void panel_window_class_init(PanelWindowClass*) {}
void panel_control_init(PanelControl*) {}
void panel_control_class_init(PanelControlClass*) {}
void panel_label_init(PanelLabel*) {}
void panel_label_class_init(PanelLabelClass*) {}
void panel_field_init(PanelField*) {}
void panel_field_class_init(PanelFieldClass*) {}
void panel_number_field_init(PanelNumberField*) {}
void panel_number_field_class_init(PanelNumberFieldClass*) {}

// Component: the node's rectangle, on screen or in the window. Nothing for the application or a gone object.

void component_extents(AtkComponent* component, gint* x, gint* y, gint* width, gint* height, AtkCoordType type) {
    // Both come from the same object; `data` is non-null whenever `node` is.
    const NodeData* data = data_of(component);
    const Node* node = live_node(component);
    Rect rect = node ? node->rect : Rect{};
    // Node rectangles are relative to the window; on screen they move by the window's origin from
    // the last tree, e.g. x 10 in a window at 200 gives 210.
    if (node && type == ATK_XY_SCREEN) {
        rect.x += data->owner->window_x();
        rect.y += data->owner->window_y();
    } else if (node && type == ATK_XY_PARENT) {
        if (const Node* parent = live_node(ATK_OBJECT(component)->accessible_parent)) {
            rect.x -= parent->rect.x;
            rect.y -= parent->rect.y;
        }
    }
    // Any of the out pointers may be null.
    if (x)
        *x = rect.x;
    if (y)
        *y = rect.y;
    if (width)
        *width = rect.width;
    if (height)
        *height = rect.height;
}

AtkLayer component_layer(AtkComponent* component) {
    const Node* node = live_node(component);
    // Only the frame sits on the window layer; the application root and gone objects report the
    // widget layer.
    return node && node->role == Role::Frame ? ATK_LAYER_WINDOW : ATK_LAYER_WIDGET;
}

void component_init(AtkComponentIface* iface) {
    iface->get_extents = component_extents;
    iface->get_layer = component_layer;
}

// Action: one "click", carried out by the interface thread in its next frame as a click would be.

gint action_count(AtkAction* action) {
    // Every live control offers exactly one action; a gone one offers none.
    return live_node(action) ? 1 : 0;
}

gboolean action_do(AtkAction* action, gint index) {
    const Node* node = live_node(action);
    // Refused for a wrong index, a node without a widget id, a greyed control or one of the hidden
    // page; true only means queued, and the interface thread still drops it if the widget was not
    // drawn.
    if (!node || index != 0 || node->widget == 0 || node->disabled || node->hidden)
        return false;
    data_of(action)->owner->request({.kind = Request::Kind::Activate, .widget = node->widget});
    return true;
}

const gchar* action_name(AtkAction*, gint index) {
    // The name does not depend on the object being live.
    return index == 0 ? "click" : nullptr;
}

void action_init(AtkActionIface* iface) {
    iface->get_n_actions = action_count;
    iface->do_action = action_do;
    iface->get_name = action_name;
}

// Text: a label's or a field's text, by characters. A masked field has none.

const std::string& text_of(gpointer object) {
    // A static empty string keeps the returned reference valid for gone objects.
    static const std::string none;
    const Node* node = live_node(object);
    return node ? node->text : none;
}

gint character_count(AtkText* text) {
    const std::string& value = text_of(text);
    // Counted in characters, not bytes: "né" is three bytes and two characters.
    return static_cast<gint>(g_utf8_strlen(value.c_str(), static_cast<gssize>(value.size())));
}

gchar* text_between(AtkText* text, gint start, gint end) {
    const std::string& value = text_of(text);
    const glong count = g_utf8_strlen(value.c_str(), static_cast<gssize>(value.size()));
    // Offsets are clamped into the text and a negative end means its end; with five characters,
    // start -2 and end 3 give characters 0 to 3, and an end before the start gives an empty
    // string.
    const glong from = std::clamp<glong>(start, 0, count);
    const glong to = end < 0 ? count : std::clamp<glong>(end, from, count);
    return g_utf8_substring(value.c_str(), from, to);
}

gunichar character_at(AtkText* text, gint offset) {
    const std::string& value = text_of(text);
    // An offset outside the text gives character 0.
    if (offset < 0 || offset >= character_count(text))
        return 0;
    return g_utf8_get_char(g_utf8_offset_to_pointer(value.c_str(), offset));
}

gint caret_offset(AtkText*) {
    // No caret is tracked; it is always reported at the start.
    return 0;
}

// Characters one by one; a line runs to its line break, included (a field's text is one line); every larger unit is
// the whole text.
gchar* string_at(AtkText* text, gint offset, AtkTextGranularity granularity, gint* start, gint* end) {
    const gint count = character_count(text);
    gint from = 0, to = count;
    if (granularity == ATK_TEXT_GRANULARITY_CHAR) {
        // One character at the clamped offset; at the end of the text the string is empty, from
        // count to count.
        from = std::clamp(offset, 0, count);
        to = std::min(from + 1, count);
    } else if (granularity == ATK_TEXT_GRANULARITY_LINE) {
        const std::string& value = text_of(text);
        // The byte where the character at the clamped offset begins.
        const std::size_t at = static_cast<std::size_t>(
            g_utf8_offset_to_pointer(value.c_str(), std::clamp(offset, 0, count)) - value.c_str());
        // Searching back from the byte before `at` makes a break just before the offset start the
        // line there. For "ab\ncd", offset 3 gives bytes 3 to 5, "cd"; offset 2, on the break,
        // gives 0 to 3, "ab\n".
        const std::size_t line_start = at == 0 ? 0 : value.rfind('\n', at - 1) + 1; // npos + 1 is 0
        const std::size_t line_break = value.find('\n', at);
        const std::size_t line_end = line_break == std::string::npos ? value.size() : line_break + 1;
        from = static_cast<gint>(g_utf8_pointer_to_offset(value.c_str(), value.c_str() + line_start));
        to = static_cast<gint>(g_utf8_pointer_to_offset(value.c_str(), value.c_str() + line_end));
    }
    if (start)
        *start = from;
    if (end)
        *end = to;
    return text_between(text, from, to);
}

gchar* text_at(AtkText* text, gint offset, AtkTextBoundary boundary, gint* start, gint* end) {
    // Every boundary but a character is answered as a line.
    return string_at(text, offset,
                     boundary == ATK_TEXT_BOUNDARY_CHAR ? ATK_TEXT_GRANULARITY_CHAR : ATK_TEXT_GRANULARITY_LINE, start,
                     end);
}

// The text has one look throughout: one run without attributes of its own, over the whole text.
AtkAttributeSet* run_attributes(AtkText* text, gint, gint* start, gint* end) {
    // One run covering the whole text, whatever the offset.
    if (start)
        *start = 0;
    if (end)
        *end = character_count(text);
    return nullptr;
}

AtkAttributeSet* default_attributes(AtkText*) {
    return nullptr;
}

void text_init(AtkTextIface* iface) {
    iface->get_run_attributes = run_attributes;
    iface->get_default_attributes = default_attributes;
    iface->get_text = text_between;
    iface->get_character_count = character_count;
    iface->get_character_at_offset = character_at;
    iface->get_caret_offset = caret_offset;
    iface->get_string_at_offset = string_at;
    iface->get_text_at_offset = text_at;
}

// Editable text: the new text goes to the interface thread, which sets it as typing would.

void set_text(AtkEditableText* editable, const gchar* contents) {
    const Node* node = live_node(editable);
    // Refused for a field of the hidden page, a log, a missing text or bad UTF-8; the node's text
    // stays as it is until a later tree shows the field's new text.
    if (!node || node->hidden || node->read_only_lines || !contents || !g_utf8_validate(contents, -1, nullptr))
        return;
    data_of(editable)->owner->request({.kind = Request::Kind::SetText, .widget = node->widget, .text = contents});
}

// Inserting and deleting work on the text as shown; a masked field shows none, so only whole texts are set.
void insert_text(AtkEditableText* editable, const gchar* inserted, gint length, gint* position) {
    const Node* node = live_node(editable);
    // A masked field's text is empty here, so offsets into it mean nothing and only set_text can
    // change it.
    if (!node || node->role == Role::PasswordText || node->read_only_lines || !inserted || !position)
        return;
    // A negative length means the piece ends at its NUL.
    const std::string_view piece(inserted, length < 0 ? std::strlen(inserted) : static_cast<std::size_t>(length));
    if (!g_utf8_validate(piece.data(), static_cast<gssize>(piece.size()), nullptr))
        return;
    const std::string& value = node->text;
    const glong count = g_utf8_strlen(value.c_str(), static_cast<gssize>(value.size()));
    const glong at = std::clamp<glong>(*position, 0, count);
    // The character position, clamped into the text, turned into a byte position.
    const auto byte = static_cast<std::size_t>(g_utf8_offset_to_pointer(value.c_str(), at) - value.c_str());
    std::string changed = value;
    changed.insert(byte, piece);
    *position = static_cast<gint>(at + g_utf8_strlen(piece.data(), static_cast<gssize>(piece.size())));
    // Passing through set_text keeps its checks for hidden fields and logs.
    set_text(editable, changed.c_str());
}

void delete_text(AtkEditableText* editable, gint start, gint end) {
    const Node* node = live_node(editable);
    // A log is not refused here; set_text refuses it.
    if (!node || node->role == Role::PasswordText)
        return;
    const std::string& value = node->text;
    const glong count = g_utf8_strlen(value.c_str(), static_cast<gssize>(value.size()));
    const glong from = std::clamp<glong>(start, 0, count);
    // Clamped as in text_between: deleting 1 to 3 from "hello" sends "hlo".
    const glong to = end < 0 ? count : std::clamp<glong>(end, from, count);
    const char* text = value.c_str();
    std::string changed(text, static_cast<const char*>(g_utf8_offset_to_pointer(text, from)));
    changed += g_utf8_offset_to_pointer(text, to);
    set_text(editable, changed.c_str());
}

void editable_text_init(AtkEditableTextIface* iface) {
    iface->set_text_contents = set_text;
    iface->insert_text = insert_text;
    iface->delete_text = delete_text;
}

// Value: a number field's whole number, from 0 to its maximum. The bridge answers its SetCurrentValue method with
// what set_current_value returns (EditableText's answer is always a success): a value with a fraction or out of
// range is refused there and changes nothing; an accepted one goes to the interface thread as its text, which the
// field stores as typed.

double number_shown(gpointer object) {
    const Node* node = live_node(object);
    // Parsed with the C locale whatever the process's locale; a text that is not a number reads as
    // 0, as does a field that is not a number field.
    return node && node->number ? g_ascii_strtod(node->text.c_str(), nullptr) : 0;
}

double number_maximum(gpointer object) {
    const Node* node = live_node(object);
    return node && node->number ? static_cast<double>(node->maximum) : 0;
}

void set_double(GValue* value, double number) {
    // `value` must come in unset; GLib does not initialise a GValue twice.
    g_value_init(value, G_TYPE_DOUBLE);
    g_value_set_double(value, number);
}

void value_current(AtkValue* value, GValue* out) {
    set_double(out, number_shown(value));
}

void value_minimum(AtkValue*, GValue* out) {
    set_double(out, 0);
}

void value_maximum(AtkValue* value, GValue* out) {
    set_double(out, number_maximum(value));
}

void value_step(AtkValue*, GValue* out) {
    set_double(out, 1);
}

gboolean value_set(AtkValue* value, const GValue* wanted) {
    const Node* node = live_node(value);
    if (!node || node->hidden || !node->number || !wanted)
        return false;
    GValue number = G_VALUE_INIT;
    g_value_init(&number, G_TYPE_DOUBLE);
    // Any type GLib can transform to a double is taken; a failed transform is refused by the check
    // on `converted` below.
    const bool converted = g_value_transform(wanted, &number);
    const double requested = g_value_get_double(&number);
    g_value_unset(&number);
    // With a maximum of 100, 42.0 is accepted and sent as the text "42"; 42.5, -1, 101, infinity
    // and NaN are refused.
    if (!converted || !std::isfinite(requested) || requested < 0 || requested > static_cast<double>(node->maximum) ||
        requested != std::floor(requested))
        return false;
    data_of(value)->owner->request({.kind = Request::Kind::SetText,
                                    .widget = node->widget,
                                    .text = std::to_string(static_cast<std::uint64_t>(requested))});
    return true;
}

void value_and_text(AtkValue* value, gdouble* number, gchar** text) {
    if (number)
        *number = number_shown(value);
    // The text is the field's own, as drawn, not a formatting of the number.
    if (text)
        *text = g_strdup(text_of(value).c_str());
}

AtkRange* value_range(AtkValue* value) {
    // The caller owns the returned range.
    return atk_range_new(0, number_maximum(value), nullptr);
}

gdouble value_increment(AtkValue*) {
    return 1;
}

void value_init(AtkValueIface* iface) {
    iface->get_current_value = value_current;
    iface->get_minimum_value = value_minimum;
    iface->get_maximum_value = value_maximum;
    iface->get_minimum_increment = value_step;
    iface->set_current_value = value_set;
    iface->get_value_and_text = value_and_text;
    iface->get_range = value_range;
    iface->get_increment = value_increment;
}

} // namespace

Objects::Objects(std::string application_name, std::function<void(Request)> request) : request_(std::move(request)) {
    // The root is not in by_key_ and its one reference belongs to this Objects; its node has key 0
    // and only the name.
    root_ = ATK_OBJECT(g_object_new(panel_accessible_get_type(), nullptr));
    auto* data = new NodeData{.node = {.name = std::move(application_name)}, .owner = this, .application = true};
    static_cast<PanelAccessible*>(static_cast<gpointer>(root_))->data = data;
    root_->role = ATK_ROLE_APPLICATION;
}

Objects::~Objects() {
    // Releases only this side's references: an object a tool still holds lives on until the tool
    // lets go.
    for (auto& [key, object] : by_key_)
        g_object_unref(object);
    g_object_unref(root_);
}

AtkObject* Objects::create(const Node& node) {
    // The caller gets the one reference g_object_new gives; apply hands it to `next` and so to
    // by_key_.
    AtkObject* object = ATK_OBJECT(g_object_new(type_for(node), nullptr));
    static_cast<PanelAccessible*>(static_cast<gpointer>(object))->data = new NodeData{.node = node, .owner = this};
    object->role = atk_role(node.role);
    if (!node.id.empty())
        atk_object_set_accessible_id(object, node.id.c_str());
    return object;
}

// Gives the parent its new children, telling assistive technologies which ones went and which came.
void Objects::set_children(AtkObject* parent, std::vector<AtkObject*> children) {
    // New children are referenced before the old list is released, so an object in both lists
    // never drops to zero references between the two.
    NodeData* data = data_of(parent);
    std::vector<AtkObject*> before = std::move(data->children);
    for (AtkObject* child : children) {
        g_object_ref(child);
        // The parent is set only when it differs, so a kept child is not told of a new parent
        // every frame.
        if (child->accessible_parent != parent)
            atk_object_set_parent(child, parent);
    }
    data->children = std::move(children);
    const std::unordered_set<AtkObject*> now(data->children.begin(), data->children.end());
    const std::unordered_set<AtkObject*> then(before.begin(), before.end());
    // Removals carry their index in the old list and go from its end backwards, so each reported
    // index stays right after the earlier removals; additions carry their index in the new list,
    // in ascending order.
    for (std::size_t i = before.size(); i-- > 0;)
        if (!now.contains(before[i]))
            g_signal_emit_by_name(parent, "children-changed::remove", static_cast<guint>(i), before[i]);
    for (std::size_t i = 0; i < data->children.size(); ++i)
        if (!then.contains(data->children[i]))
            g_signal_emit_by_name(parent, "children-changed::add", static_cast<guint>(i), data->children[i]);
    for (AtkObject* child : before)
        g_object_unref(child);
}

// The events of a kept object whose node changed.
void Objects::update(AtkObject* object, const Node& before, std::unordered_set<std::string>& announced) {
    // apply has already put the new node in place; `before` is the copy of the previous one.
    const Node& node = data_of(object)->node;
    if (node.name != before.name) {
        g_object_notify(G_OBJECT(object), "accessible-name");
        // A state text is said when it changes, wherever the user is (the announcement event of ATK 2.46).
        if (node.announced && announced.insert(node.name).second)
            g_signal_emit_by_name(object, "announcement", node.name.c_str());
    }
    if (node.description != before.description)
        g_object_notify(G_OBJECT(object), "accessible-description");
    // Only plain text fields report their text: the whole old text removed at 0, then the whole
    // new text inserted at 0; a masked field never does.
    if (node.role == Role::Text && node.text != before.text) {
        const auto length = [](const std::string& text) {
            return static_cast<gint>(g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size())));
        };
        if (!before.text.empty())
            g_signal_emit_by_name(object, "text-remove", 0, length(before.text), before.text.c_str());
        if (!node.text.empty())
            g_signal_emit_by_name(object, "text-insert", 0, length(node.text), node.text.c_str());
    }
    // A number field also reports its value changing with its text.
    if (node.number && node.text != before.text)
        g_object_notify(G_OBJECT(object), "accessible-value");
    if (node.checked != before.checked)
        atk_object_notify_state_change(object, ATK_STATE_CHECKED, node.checked);
    if (node.disabled != before.disabled) {
        atk_object_notify_state_change(object, ATK_STATE_ENABLED, !node.disabled);
        atk_object_notify_state_change(object, ATK_STATE_SENSITIVE, !node.disabled);
    }
    if (node.hidden != before.hidden)
        atk_object_notify_state_change(object, ATK_STATE_SHOWING, !node.hidden);
    if (node.selected != before.selected) {
        atk_object_notify_state_change(object, ATK_STATE_SELECTED, node.selected);
        // A page shown is said by its name, however it was chosen.
        if (node.role == Role::PageTab && node.selected)
            g_signal_emit_by_name(object, "announcement", node.name.c_str());
    }
}

void Objects::relate(AtkObject* field, AtkObject* label) {
    // Both directions of the relation are removed and added together, so a field and its label
    // stay paired.
    NodeData* data = data_of(field);
    if (data->label == label)
        return;
    if (data->label) {
        atk_object_remove_relationship(field, ATK_RELATION_LABELLED_BY, data->label);
        atk_object_remove_relationship(data->label, ATK_RELATION_LABEL_FOR, field);
    }
    if (label) {
        atk_object_add_relationship(field, ATK_RELATION_LABELLED_BY, label);
        atk_object_add_relationship(label, ATK_RELATION_LABEL_FOR, field);
    }
    data->label = label;
}

void Objects::apply(Tree tree) {
    // Stored first, so extents asked for after this call use this tree's window position.
    window_x_ = tree.window_x;
    window_y_ = tree.window_y;
    const std::size_t count = tree.nodes.size();

    // The objects of this tree: kept ones (same key, role and type) with their previous node, and new ones.
    std::vector<AtkObject*> objects(count, nullptr);
    std::vector<bool> created(count, false);
    std::vector<std::pair<AtkObject*, Node>> kept;
    std::unordered_map<std::uint64_t, AtkObject*> next;
    for (std::size_t i = 0; i < count; ++i) {
        const Node& node = tree.nodes[i];
        if (next.contains(node.key))
            continue; // the same key twice in a frame: the first one stands
        const auto found = by_key_.find(node.key);
        // A kept object must keep its role and type: a Label turning into a Heading gets a new
        // object, and the old one becomes defunct.
        if (found != by_key_.end() && data_of(found->second)->node.role == node.role &&
            G_OBJECT_TYPE(found->second) == type_for(node)) {
            NodeData* data = data_of(found->second);
            // The previous node moves into `kept` for the comparison in update; the object already
            // holds the new one.
            kept.emplace_back(found->second, std::move(data->node));
            data->node = node;
            objects[i] = found->second;
            // `next` holds a reference of its own; the old references of by_key_ are released
            // further down.
            g_object_ref(objects[i]);
        } else {
            objects[i] = create(node);
            created[i] = true;
        }
        next.emplace(node.key, objects[i]);
    }

    // The new family: the frame under the application, every other node under its parent.
    std::vector<std::vector<AtkObject*>> children(count);
    std::vector<AtkObject*> top;
    for (std::size_t i = 0; i < count; ++i) {
        if (!objects[i])
            continue;
        const int parent = tree.nodes[i].parent;
        // A node without a parent goes under the application root.
        if (parent < 0)
            top.push_back(objects[i]);
        else if (objects[static_cast<std::size_t>(parent)])
            children[static_cast<std::size_t>(parent)].push_back(objects[i]);
    }
    // Gone are the objects whose key is missing from this tree, and those replaced under the same
    // key by an object of another type or role.
    std::vector<AtkObject*> gone;
    for (auto& [key, object] : by_key_) {
        const auto found = next.find(key);
        if (found == next.end() || found->second != object)
            gone.push_back(object);
    }
    // Child lists change before anything turns defunct, so the remove signals name objects that
    // still answer.
    set_children(root_, std::move(top));
    for (std::size_t i = 0; i < count; ++i)
        if (objects[i])
            set_children(objects[i], std::move(children[i]));

    // Fields and the labels that name them.
    for (std::size_t i = 0; i < count; ++i) {
        if (!objects[i] || (tree.nodes[i].role != Role::Text && tree.nodes[i].role != Role::PasswordText))
            continue;
        const auto label = next.find(tree.nodes[i].labelled_by);
        // A field labelled by key 0, or by a key not in this tree, loses its label.
        relate(objects[i], tree.nodes[i].labelled_by != 0 && label != next.end() ? label->second : nullptr);
    }

    // Objects no longer drawn: defunct from now on, for any tool still holding them.
    for (AtkObject* object : gone) {
        // A gone object loses its relation and children now; it is freed when the last tool
        // holding it lets go.
        NodeData* data = data_of(object);
        relate(object, nullptr);
        for (AtkObject* child : data->children)
            g_object_unref(child);
        data->children.clear();
        data->defunct = true;
        atk_object_notify_state_change(object, ATK_STATE_DEFUNCT, true);
    }
    // The old map's references go only now, after every object still in use holds one from `next`.
    for (auto& [key, object] : by_key_)
        g_object_unref(object);
    by_key_ = std::move(next);

    std::unordered_set<std::string> announced;
    for (auto& [object, before] : kept)
        update(object, before, announced);
    // A new message is announced as it appears.
    for (std::size_t i = 0; i < count; ++i)
        if (created[i] && (tree.nodes[i].role == Role::Notification || tree.nodes[i].role == Role::Dialog))
            atk_object_notify_state_change(objects[i], ATK_STATE_SHOWING, true);

    // The window gaining or losing the keyboard, then the keyboard moving between controls.
    for (std::size_t i = 0; i < count; ++i)
        if (objects[i] && tree.nodes[i].role == Role::Frame)
            frame_ = tree.nodes[i].key;
    // The frame's signals fire only on a change, and only when this tree has a frame.
    if (tree.window_active != window_active_) {
        window_active_ = tree.window_active;
        if (const auto frame = by_key_.find(frame_); frame != by_key_.end()) {
            g_signal_emit_by_name(frame->second, window_active_ ? "activate" : "deactivate");
            atk_object_notify_state_change(frame->second, ATK_STATE_ACTIVE, window_active_);
        }
    }
    // The last focused node of the tree wins; 0 means none.
    std::uint64_t focused = 0;
    for (const Node& node : tree.nodes)
        if (node.focused)
            focused = node.key;
    // The control that lost focus hears it first, then the one that gained it; a key no longer in
    // the tree is skipped.
    if (focused != focused_) {
        if (const auto before = by_key_.find(focused_); before != by_key_.end())
            atk_object_notify_state_change(before->second, ATK_STATE_FOCUSED, false);
        if (const auto now = by_key_.find(focused); now != by_key_.end())
            atk_object_notify_state_change(now->second, ATK_STATE_FOCUSED, true);
        focused_ = focused;
    }
}

} // namespace a11y
