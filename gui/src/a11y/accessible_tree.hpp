#pragma once

// What the window shows, as a tree of accessible objects: built by the interface thread from each frame and handed
// to the accessibility module, which publishes it over AT-SPI. Plain data, shared by the program and the module.
#include <cstdint>
#include <string>
#include <vector>

namespace a11y {

enum class Role : std::uint8_t {
    Frame,
    Panel,
    PageTabList,
    PageTab,
    PushButton,
    CheckBox,
    RadioButton,
    Text,
    PasswordText,
    Label,
    Heading,
    Notification, // a message in the message bar; `urgent` when it tells of a failure
    Dialog,       // a modal question over the window
    Menu,
    MenuItem,
};

// Pixels, from the window's top-left corner.
struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

struct Node {
    std::uint64_t key = 0; // the same object from frame to frame
    Role role = Role::Label;
    int parent = -1; // index in Tree::nodes; parents come before their children
    std::string name;
    std::string description;
    std::string text;        // a label's or a field's text; empty for a masked field
    std::string placeholder; // a field's hint: what it shows while empty, not its value nor its description
    std::string id;          // a stable identifier for automation tools
    Rect rect;
    int heading_level = 0;
    bool number = false;          // a field holding a whole number from 0 to `maximum`
    bool read_only_lines = false; // a field showing lines that cannot be edited (a log)
    std::uint64_t maximum = 0;
    bool checked = false;  // check box, choice
    bool selected = false; // page tab
    bool focused = false;
    bool disabled = false;         // drawn greyed: it does nothing now
    bool announced = false;        // a state text whose changes are announced
    bool urgent = false;           // a message telling of a failure (a success is not)
    bool hidden = false;           // of the page shown before the current one: kept, not showing, not acting
    std::uint32_t widget = 0;      // the widget's id, for actions; 0 for texts and containers
    std::uint64_t labelled_by = 0; // key of the label naming a field
};

struct Tree {
    std::vector<Node> nodes;
    int window_x = 0, window_y = 0; // the window's position on screen, in pixels
    bool window_active = false;     // the window has the keyboard
};

// What an assistive tool asked for, carried out by the interface thread in the next frame.
struct Request {
    enum class Kind : std::uint8_t { Activate, SetText } kind = Kind::Activate;
    std::uint32_t widget = 0;
    std::string text;
};

// The module's side, living on its own thread. Called from the interface thread only.
class Bridge {
public:
    virtual ~Bridge() = default;
    // The newest tree; the module takes it on its own thread, older ones unread are dropped.
    virtual void publish(Tree tree) = 0;
    // The requests made since the last call, oldest first.
    virtual std::vector<Request> take_requests() = 0;
    // Holds the module's thread still (for code that may call into ATK from the interface thread) until resume.
    virtual void pause() = 0;
    virtual void resume() = 0;
    // Leaves the accessibility bus; waits at most about a second.
    virtual void shutdown() = 0;
};

// The module's entry point: starts its thread and the ATK bridge for an application of that name; `wake` is
// called from the module's thread when requests are waiting. Null when the bridge cannot start.
using StartFunction = Bridge* (*)(const char* application_name, void (*wake)(void*), void* wake_data);
constexpr const char* kStartSymbol = "vexora_panel_a11y_start";

} // namespace a11y
