#pragma once

#include "a11y/accessible_tree.hpp"
#include "record/item_recorder.hpp"

namespace a11y {

// How the frame lies on screen (the look is laid out in the window's pixels).
struct FrameView {
    int window_x = 0, window_y = 0; // the window's client area on screen, in pixels
    int width = 0, height = 0;      // its size in pixels
    bool active = false;            // it has the keyboard
    ImGuiID focused = 0;            // the widget keyboard navigation is on
    const char* window_name = "Vexora Driver";
};

// The accessible tree of what the frame recorded: the frame holding the top bar (with its page tabs), the page,
// the footer and the message bar, each with its texts and widgets in the order drawn.
Tree build_tree(const ItemRecorder& recorder, const FrameView& view);

// The page shown before the current one stays in the tree, hidden (not showing, without a place on screen, not
// acting), as a notebook keeps its hidden pages: a screen reader that looks at where the focus came from after a
// page change finds that control still in its place under its page, and so says which page the focus entered.
class PageHistory {
public:
    // Adds the page left last to the frame of `tree`, unless `tree` shows that page.
    void keep_left_page(Tree& tree);

private:
    std::vector<Node> shown_; // the page of the last tree: its container first, parents as indexes in this list
    std::vector<Node> left_;  // the page shown before it, the same way
};

// A widget's name for assistive technologies: the visible text without the symbols before its first word.
std::string_view without_leading_symbols(std::string_view text);
// A text's name and a hover text for assistive technologies: without the decorative symbols (state dots, ⚙, ℹ,
// emoji) it starts with, which a screen reader would read out; punctuation, digits and a path's "/" stay.
std::string_view without_leading_decoration(std::string_view text);

} // namespace a11y
