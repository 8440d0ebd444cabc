#include "a11y/tree_builder.hpp"

#include "platform/fnv1a.hpp"
#include "platform/system_text.hpp"

#include <cmath>
#include <deque>
#include <initializer_list>
#include <map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace a11y {
namespace {

std::string_view visible_part(std::string_view label) {
    const auto hashes = label.find("##");
    return hashes == std::string_view::npos ? label : label.substr(0, hashes);
}

// The identifier after "##", else the visible label.
std::string_view identifier(std::string_view label) {
    const auto hashes = label.find("##");
    return hashes == std::string_view::npos ? label : label.substr(hashes + 2);
}

// Letters and digits of the scripts the panel writes in (ASCII and the Latin letters with accents).
bool is_word_character(char32_t code) {
    if ((code >= U'a' && code <= U'z') || (code >= U'A' && code <= U'Z') || (code >= U'0' && code <= U'9'))
        return true;
    return code >= 0xC0 && code <= 0x24F && code != 0xD7 && code != 0xF7;
}

bool has_word(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Char c = decode_utf8(text, at);
        if (is_word_character(c.code))
            return true;
        at += c.length;
    }
    return false;
}

// FNV-1a over the parts, with the top bit set so that it never equals a widget's key.
std::uint64_t key_of(std::initializer_list<std::string_view> parts) {
    Fnv1a hash;
    for (std::string_view part : parts) {
        hash.add(part);
        hash.add_byte(0x1F);
    }
    return hash.value() | (1ull << 63);
}

std::uint64_t widget_key(ImGuiID id) {
    return (1ull << 32) | id;
}

constexpr const char* kSectionNames[] = {"", "top bar", "page", "footer", "message bar", "dialog"};

class Builder {
public:
    Builder(const ItemRecorder& recorder, const FrameView& view) : recorder_(recorder), view_(view) {}

    Tree build() {
        for (const RecordedItem& item : recorder_.items)
            if (!item.is_text && !item.label.empty())
                labelled_ids_.insert(item.id);
        tree_.window_x = view_.window_x;
        tree_.window_y = view_.window_y;
        tree_.window_active = view_.active;
        Node frame{.key = key_of({"frame"}),
                   .role = Role::Frame,
                   .name = view_.window_name,
                   .rect = {0, 0, view_.width, view_.height}};
        const int frame_index = add(std::move(frame));
        for (ItemSection section : {ItemSection::TopBar, ItemSection::Page, ItemSection::Footer,
                                    ItemSection::MessageBar, ItemSection::Dialog}) {
            const RecordedSection& recorded = recorder_.sections[static_cast<std::size_t>(section)];
            if (recorded.drawn)
                add_section(section, recorded, frame_index);
        }
        return std::move(tree_);
    }

private:
    int add(Node node) {
        tree_.nodes.push_back(std::move(node));
        return static_cast<int>(tree_.nodes.size()) - 1;
    }

    Rect pixels(const imgui_door::Rect& rect) const {
        const auto at = [](float pixels) { return static_cast<int>(std::lround(pixels)); };
        const int x = at(rect.min.x), y = at(rect.min.y);
        return {x, y, at(rect.max.x) - x, at(rect.max.y) - y};
    }

    void add_section(ItemSection section, const RecordedSection& recorded, int frame_index) {
        const std::string_view section_name = kSectionNames[static_cast<std::size_t>(section)];
        Node container{.role = Role::Panel, .parent = frame_index, .id = std::string(section_name)};
        // The keys of what a page shows are its own: a text of another page is another object.
        std::string scope(section_name);
        if (section == ItemSection::Page) {
            container.name = without_leading_symbols(visible_part(recorded.name)); // its tab's, without emoji
            scope += " " + container.name;
            container.key = key_of({section_name, container.name});
        } else if (section == ItemSection::MessageBar) {
            // Each message is a new notification, so that its appearance is announced by every screen reader that
            // follows notifications (an alert that does not take the focus is not read by all of them); a failure
            // is marked urgent. Its name is the message, without the prefix drawn before it.
            container.role = Role::Notification;
            container.urgent = recorded.is_error;
            container.name = recorded.name;
            container.key = key_of({section_name, recorded.name, std::to_string(recorded.serial)});
        } else if (section == ItemSection::Dialog) {
            // A question asked over the window: a modal dialog, named by its title, holding its buttons.
            container.role = Role::Dialog;
            container.name = recorded.name;
            container.key = key_of({section_name, recorded.name});
        } else {
            container.key = key_of({section_name});
        }
        container.rect = pixels(recorded.rect);
        const int container_index = add(std::move(container));

        int tab_list = -1;
        int menu = -1;
        const RecordedItem* last_widget = nullptr;
        std::vector<std::pair<int, const RecordedItem*>> fields; // by node index, related to their labels below
        std::map<std::string, int> occurrences;
        int state_texts = 0;
        for (const RecordedItem& item : recorder_.items) {
            if (item.section != section || item.in_tooltip)
                continue;
            // The message bar's drawn text is the message the notification already says.
            if (item.is_text && section == ItemSection::MessageBar)
                continue;
            if (!item.is_text) {
                if (item.is_window)
                    continue;
                // A control scrolled out of view comes without its label (ImGui skips the rest of a clipped
                // widget): it keeps the one it was last drawn with, so it stays what it is, with its action. (An
                // id drawn in full in this frame is that control, not a clipped one.)
                const RecordedItem* drawn = &item;
                if (item.label.empty()) {
                    const auto last = recorder_.known_labels.find(item.id);
                    if (labelled_ids_.contains(item.id) || last == recorder_.known_labels.end())
                        continue;
                    RecordedItem& known = clipped_.emplace_back(item);
                    known.label = last->second.first;
                    known.status = last->second.second;
                    drawn = &known;
                }
                Node node = widget_node(*drawn);
                int parent = container_index;
                if (item.in_menu) {
                    // A pop-up menu's items, inside the menu.
                    if (menu < 0)
                        menu = add({.key = key_of({scope, "menu"}),
                                    .role = Role::Menu,
                                    .parent = container_index,
                                    .id = "menu"});
                    node.role = Role::MenuItem;
                    parent = menu;
                    Rect& menu_rect = tree_.nodes[static_cast<std::size_t>(menu)].rect;
                    menu_rect = menu_rect.width == 0 ? node.rect : united(menu_rect, node.rect);
                }
                if (node.role == Role::PageTab) {
                    if (tab_list < 0)
                        tab_list = add({.key = key_of({section_name, "tabs"}),
                                        .role = Role::PageTabList,
                                        .parent = container_index,
                                        .id = "tabs"});
                    parent = tab_list;
                    Rect& list = tree_.nodes[static_cast<std::size_t>(tab_list)].rect;
                    list = list.width == 0 ? node.rect : united(list, node.rect);
                }
                node.parent = parent;
                const int index = add(std::move(node));
                if (item.is_field)
                    fields.emplace_back(index, drawn);
                last_widget = drawn;
                continue;
            }
            // A widget's own caption, decorations and symbols say nothing of their own.
            if (last_widget && visible_part(last_widget->label) == item.label && last_widget->rect.overlaps(item.rect))
                continue;
            if (!has_word(item.label))
                continue;
            // Its name holds the words only: a leading state dot or symbol is not read out.
            Node node{.role = Role::Label,
                      .parent = container_index,
                      .name = std::string(without_leading_decoration(item.label)),
                      .text = item.label};
            node.rect = pixels(item.rect);
            if (item.role == ItemRole::Heading) {
                node.role = Role::Heading;
                node.heading_level = item.heading_level;
            }
            if (item.role == ItemRole::StateText) {
                node.announced = true;
                node.key = key_of({scope, "state", std::to_string(state_texts++)});
            } else {
                node.key = key_of({scope, item.label, std::to_string(occurrences[item.label]++)});
            }
            add(std::move(node));
        }
        for (const auto& [index, item] : fields)
            relate_to_label(index, *item, container_index);
    }

    // A field is related to the label drawn with the text it declares: of equal ones in its section, the last one
    // drawn before it, else the first one after it.
    void relate_to_label(int field_index, const RecordedItem& item, int container_index) {
        if (item.field_label.empty())
            return;
        const auto labelled = [&](const Node& node) {
            return node.role == Role::Label && node.parent == container_index && node.text == item.field_label;
        };
        const Node* label = nullptr;
        for (int i = field_index - 1; i > container_index && !label; --i)
            if (labelled(tree_.nodes[static_cast<std::size_t>(i)]))
                label = &tree_.nodes[static_cast<std::size_t>(i)];
        for (std::size_t i = static_cast<std::size_t>(field_index) + 1; i < tree_.nodes.size() && !label; ++i)
            if (labelled(tree_.nodes[i]))
                label = &tree_.nodes[i];
        if (label)
            tree_.nodes[static_cast<std::size_t>(field_index)].labelled_by = label->key;
    }

    Node widget_node(const RecordedItem& item) const {
        const std::string_view visible = visible_part(item.label);
        Node node{.key = widget_key(item.id),
                  .role = Role::PushButton,
                  .description = std::string(without_leading_decoration(item.hint)),
                  .id = std::string(identifier(item.label)),
                  .rect = pixels(item.rect),
                  .focused = item.id == view_.focused,
                  .disabled = item.disabled,
                  .widget = item.id};
        if (!item.name.empty())
            node.name = item.name;
        else if (item.is_field && !item.field_label.empty())
            node.name = without_leading_decoration(item.field_label);
        else if (std::string_view words = without_leading_symbols(visible); !words.empty())
            node.name = words;
        else if (!item.hint.empty())
            node.name = std::string(without_leading_decoration(item.hint));
        else
            node.name = item.placeholder; // a field with no label of its own
        if (node.name == node.description)
            node.description.clear();
        if (item.is_field) {
            node.role = item.masked ? Role::PasswordText : Role::Text;
            node.text = item.masked ? std::string() : item.value;
            node.placeholder = item.placeholder;
            node.read_only_lines = item.read_only_lines;
            node.number = item.is_number;
            node.maximum = item.maximum;
        } else if (item.role == ItemRole::PageTab) {
            node.role = Role::PageTab;
            node.selected = item.selected;
        } else if (item.role == ItemRole::Choice) {
            node.role = Role::RadioButton;
            node.checked = item.selected;
        } else if (item.status.checkable) {
            node.role = Role::CheckBox;
            node.checked = item.status.checked;
        }
        return node;
    }

    static Rect united(const Rect& a, const Rect& b) {
        const int x = std::min(a.x, b.x), y = std::min(a.y, b.y);
        return {x, y, std::max(a.x + a.width, b.x + b.width) - x, std::max(a.y + a.height, b.y + b.height) - y};
    }

    const ItemRecorder& recorder_;
    const FrameView& view_;
    std::unordered_set<ImGuiID> labelled_ids_; // controls drawn with their label in this frame
    std::deque<RecordedItem> clipped_;         // controls scrolled out of view, with their last label
    Tree tree_;
};

} // namespace

std::string_view without_leading_decoration(std::string_view text) {
    // Symbols (arrows, shapes, dingbats, ⚙ ⬡ ℹ, emoji, variation selectors) and the spaces after them; a path's
    // "/" or a number is text and stays.
    const auto decorative = [](char32_t c) {
        return c == 0x2139 || (c >= 0x2190 && c <= 0x2BFF) || (c >= 0xFE00 && c <= 0xFE0F) || c >= 0x1F000;
    };
    std::size_t at = 0;
    while (at < text.size()) {
        const Utf8Char c = decode_utf8(text, at);
        if (!decorative(c.code) && !(c.code == U' ' && at > 0))
            break;
        at += c.length;
    }
    return text.substr(at);
}

std::string_view without_leading_symbols(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Char c = decode_utf8(text, at);
        if (is_word_character(c.code))
            return text.substr(at);
        at += c.length;
    }
    return {};
}

Tree build_tree(const ItemRecorder& recorder, const FrameView& view) {
    return Builder(recorder, view).build();
}

void PageHistory::keep_left_page(Tree& tree) {
    // The page: the container of the frame's "page" part; what follows it down to the frame's next part is its own.
    std::size_t page = 0;
    while (page < tree.nodes.size() && !(tree.nodes[page].parent == 0 && tree.nodes[page].id == "page"))
        ++page;
    if (page == tree.nodes.size())
        return; // a frame without a page (closing): nothing to keep apart
    std::size_t end = page + 1;
    while (end < tree.nodes.size() && tree.nodes[end].parent != 0)
        ++end;
    const std::uint64_t shown_key = tree.nodes[page].key;
    if (!shown_.empty() && shown_.front().key != shown_key)
        left_ = std::move(shown_);
    shown_.assign(tree.nodes.begin() + static_cast<std::ptrdiff_t>(page),
                  tree.nodes.begin() + static_cast<std::ptrdiff_t>(end));
    const int offset = static_cast<int>(page);
    for (Node& node : shown_)
        node.parent = node.parent >= offset ? node.parent - offset : -1;
    if (left_.empty() || left_.front().key == shown_key)
        return;
    const int base = static_cast<int>(tree.nodes.size());
    for (const Node& kept : left_) {
        Node& node = tree.nodes.emplace_back(kept);
        node.parent = kept.parent < 0 ? 0 : base + kept.parent;
        node.hidden = true;
        node.focused = false;
        node.rect = {};
    }
}

} // namespace a11y
